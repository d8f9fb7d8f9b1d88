// Includes only the arithmetic guard, to see what it refuses.
#include "methods/double_arithmetic.h"
