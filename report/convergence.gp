# Convergence report for the study's two tables.
#
#   gnuplot -c report/convergence.gp [FOLDER]
#
# FOLDER (default: the current folder) holds RK4.txt and HEUN.txt, rows of
# "n<TAB>y(4)<TAB>|error|<TAB>". Writes FOLDER/convergence.svg, the error
# against the step size h = 4 / n on log-log axes, and prints each method's
# observed order of convergence: the least-squares slope of log(error)
# against log(h) over the rows with n >= fit_min_n (h <= 0.4: past the
# methods' pre-asymptotic first rows) and error >= fit_min_error (a thousand
# times the tables' print step of 1e-8, so rounding to 8 decimals moves no
# fitted error by more than 0.05%).

fit_min_n = 10
fit_min_error = 1e-5
interval_length = 4.0

folder = (ARGC >= 1 && strlen(ARG1) > 0) ? ARG1 : "."
set datafile separator "\t"

# The text of a refusal; each check prints it (to standard error, after any
# warning gnuplot gives for a missing file) and exits with status 1.
fail(message) = sprintf("convergence report: %s", message)

# A table is usable when it has rows, every row is "n, y, error" with n
# counting up from 1 and a non-negative error, and enough rows fall in the
# fit range. Leaves the table's name in file, its row count in rows and the
# fit in STATS_slope and STATS_intercept.
table_check = "\
  undefine STATS_*; \
  file = folder.'/'.method.'.txt'; \
  stats file using (1) nooutput; \
  if (!exists('STATS_records') || STATS_records == 0) { \
    print fail(sprintf('cannot read %s, or it has no rows', file)); exit status 1 }; \
  if (STATS_blank > 0) { \
    print fail(sprintf('%s is not a result table: it has blank lines', file)); exit status 1 }; \
  rows = STATS_records + STATS_invalid; \
  undefine STATS_*; \
  stats file using ($1 == $0 + 1 && valid(2) && $3 >= 0 ? $1 : NaN) nooutput; \
  if (!exists('STATS_records') || STATS_records != rows) { \
    print fail(sprintf('%s is not a result table: expected rows \"n<TAB>y<TAB>error<TAB>\" with n = 1, 2, 3, ...', file)); \
    exit status 1 }; \
  undefine STATS_*; \
  stats file using ($1 >= fit_min_n && $3 >= fit_min_error ? log(interval_length / $1) : NaN):(log($3)) nooutput; \
  if (!exists('STATS_records') || STATS_records < 3) { \
    print fail(sprintf('%s has fewer than 3 rows with n >= %d and error >= %g to fit', file, fit_min_n, fit_min_error)); \
    exit status 1 }; \
  "

method = "RK4"
eval table_check
rk4_file = file
rk4_rows = rows
rk4_order = STATS_slope
rk4_intercept = STATS_intercept
rk4_first_n = int(interval_length / exp(STATS_max_x) + 0.5)
rk4_last_n = int(interval_length / exp(STATS_min_x) + 0.5)

method = "HEUN"
eval table_check
heun_file = file
heun_rows = rows
heun_order = STATS_slope
heun_intercept = STATS_intercept
heun_first_n = int(interval_length / exp(STATS_max_x) + 0.5)
heun_last_n = int(interval_length / exp(STATS_min_x) + 0.5)

set terminal svg size 900,650 dynamic enhanced font "sans,13"
set output folder."/convergence.svg"
set title "Convergence on y' = 4 e^{0.8 x} - 0.5 y,  y(0) = 2:  error at x = 4"
set xlabel "step size h = 4 / n"
set ylabel "absolute error |y_{exact}(4) - y_n|"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set grid
set key top left box opaque

# Reference lines a decade below each fit, so both stay visible, drawn over
# the step sizes of their method's table.
rk4_h_min = interval_length / rk4_rows
heun_h_min = interval_length / heun_rows
slope4(h) = h >= rk4_h_min && h <= interval_length ? exp(rk4_intercept) / 10 * h**4 : NaN
slope2(h) = h >= heun_h_min && h <= interval_length ? exp(heun_intercept) / 10 * h**2 : NaN
set xrange [heun_h_min / 2 : interval_length * 2]
set samples 500
plot rk4_file using (interval_length / $1):3 with linespoints pointtype 7 pointsize 0.4 title sprintf("RK4 (observed order %.2f)", rk4_order), \
     heun_file using (interval_length / $1):3 with linespoints pointtype 5 pointsize 0.3 title sprintf("Heun (observed order %.2f)", heun_order), \
     slope4(x) with lines dashtype 2 linecolor "gray30" title "slope 4", \
     slope2(x) with lines dashtype 3 linecolor "gray30" title "slope 2"
unset output

set print "-"
print sprintf("RK4 observed order: %.2f (fit over n = %d to %d)", rk4_order, rk4_first_n, rk4_last_n)
print sprintf("HEUN observed order: %.2f (fit over n = %d to %d)", heun_order, heun_first_n, heun_last_n)
