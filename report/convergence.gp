# Convergence report for the study's two tables.
#
#   gnuplot -c report/convergence.gp [FOLDER]
#
# FOLDER (default: the current folder) holds RK4.txt and HEUN.txt, rows of
# "n<TAB>y(4)<TAB>|error|<TAB>". Writes FOLDER/convergence.svg with two
# panels: the error against the step size h = 4 / n, and the error against
# the work, counted in slope evaluations (4 per RK4 step, 2 per Heun step).
# Prints each method's observed order of convergence, the least-squares
# slope of log(error) against log(h) over n = 10, 20, 40, ... (evenly spaced
# in log h) while the error is at least 1e-5 (a thousand times the tables'
# print step of 1e-8, so rounding to 8 decimals moves no fitted error by
# more than 0.05%); then the work each method needs to get below 1e-5.
#
# A table is read only if every byte fits the rows the study writes; the
# picture is written beside its final name and moved there only once it is
# complete. Needs gnuplot 5.2 or later and a POSIX shell for that move.

fit_first_n = 10
resolved_error_text = "1e-5"
eval "resolved_error = " . resolved_error_text
interval_length = 4.0

array method_name[2] = ["RK4", "HEUN"]
array method_title[2] = ["RK4", "Heun"]
array slope_evaluations_per_step[2] = [4, 2]

folder = (ARGC >= 1 && strlen(ARG1) > 0) ? ARG1 : "."
# gnuplot takes a data file name that starts with "<" for a command to run
# and one that starts with "$" for a datablock; "./" keeps the folder a
# folder.
special_start(name) = name[1:1] eq "<" || name[1:1] eq "$" || name[1:1] eq "|"
in_folder(name) = (special_start(folder) ? "./" : "") . folder . "/" . name

# The text of a refusal; each check prints it (to standard error, after any
# warning gnuplot gives for a missing file) and exits with status 1.
fail(message) = sprintf("convergence report: %s", message)

# The byte grammar of a table: rows "n<TAB>y<TAB>error<TAB>" ending in LF or
# CR LF, n a whole number without leading zeros, y a plain decimal number
# with an optional minus sign, error a plain decimal number. States: 0 row
# start, 1 in n, 2 y start, 3 after y's sign, 4 y's whole part, 5 after y's
# point, 6 y's fraction, 7 error start, 8 error's whole part, 9 after its
# point, 10 its fraction, 11 after the last tab, 12 after CR; -1 refused.
TAB = 9
LF = 10
CR = 13
POINT = 46
MINUS = 45
digit(b) = b >= 48 && b <= 57
next_state(s, b) = \
  s == 0 ? (b >= 49 && b <= 57 ? 1 : -1) : \
  s == 1 ? (digit(b) ? 1 : b == TAB ? 2 : -1) : \
  s == 2 ? (b == MINUS ? 3 : digit(b) ? 4 : -1) : \
  s == 3 ? (digit(b) ? 4 : -1) : \
  s == 4 ? (digit(b) ? 4 : b == POINT ? 5 : b == TAB ? 7 : -1) : \
  s == 5 ? (digit(b) ? 6 : -1) : \
  s == 6 ? (digit(b) ? 6 : b == TAB ? 7 : -1) : \
  s == 7 ? (digit(b) ? 8 : -1) : \
  s == 8 ? (digit(b) ? 8 : b == POINT ? 9 : b == TAB ? 11 : -1) : \
  s == 9 ? (digit(b) ? 10 : -1) : \
  s == 10 ? (digit(b) ? 10 : b == TAB ? 11 : -1) : \
  s == 11 ? (b == LF ? 0 : b == CR ? 12 : -1) : \
  s == 12 ? (b == LF ? 0 : -1) : -1

# Reads one byte: advances the state, reads n and checks that it counts the
# rows, and stops at the first fault (bad = 1: a byte out of place, bad = 2:
# the wrong n). rows counts the complete rows, column the bytes of the
# current one.
read_byte(b) = bad != 0 ? 0 : ( \
  column = column + 1, \
  new_state = next_state(state, b), \
  n_read = state == 0 ? b - 48 : (state == 1 && digit(b) ? n_read * 10 + b - 48 : n_read), \
  bad = new_state < 0 ? 1 : \
        (state <= 1 && n_read > rows + 1) || (state == 1 && b == TAB && n_read != rows + 1) ? 2 : 0, \
  rows = new_state == 0 && bad == 0 ? rows + 1 : rows, \
  column = new_state == 0 ? 0 : column, \
  state = new_state, \
  0)

power_of_two(m) = m > 0 && (m & (m - 1)) == 0
fit_row(n, error) = n >= fit_first_n && int(n) % fit_first_n == 0 && \
  power_of_two(int(n) / fit_first_n) && error >= resolved_error

array table_rows[2]
array order[2]
array intercept[2]
array fit_last_n[2]
array first_resolved_n[2]

set datafile separator "\t"
do for [m = 1:2] {
  file = in_folder(method_name[m] . ".txt")
  state = 0
  rows = 0
  column = 0
  bad = 0
  n_read = 0
  undefine STATS_*
  stats file binary format="%uchar" using (read_byte($1)) nooutput
  if (!exists("STATS_records")) {
    print fail(sprintf("cannot read %s, or it is empty", file))
    exit status 1
  }
  if (bad == 1) {
    print fail(sprintf("%s is not a result table: row %d is not \"n<TAB>y<TAB>error<TAB>\" (byte %d of the row)", file, rows + 1, column))
    exit status 1
  }
  if (bad == 2) {
    print fail(sprintf("%s is not a result table: row %d does not start with n = %d", file, rows + 1, rows + 1))
    exit status 1
  }
  if (state != 0) {
    print fail(sprintf("%s is cut off: row %d is incomplete", file, rows + 1))
    exit status 1
  }
  table_rows[m] = rows

  stats file using (fit_row($1, $3) ? 1 : 0) nooutput
  if (STATS_sum < 3) {
    print fail(sprintf("%s has fewer than 3 rows with n = %d, %d, %d, ... and error >= %s to fit", file, fit_first_n, 2 * fit_first_n, 4 * fit_first_n, resolved_error_text))
    exit status 1
  }
  stats file using (fit_row($1, $3) ? log(interval_length / $1) : NaN):(log($3)) nooutput
  order[m] = STATS_slope
  intercept[m] = STATS_intercept
  fit_last_n[m] = int(interval_length / exp(STATS_min_x) + 0.5)

  stats file using ($3 < resolved_error ? $1 : 1e300) nooutput
  first_resolved_n[m] = STATS_min < 1e300 ? int(STATS_min) : 0
}

# From here on the folder is the current one, so the picture's names are
# fixed texts and no part of the folder's name reaches the shell.
cd folder
picture = "convergence.svg"
partial = "convergence.svg.incomplete"
shell_ok(command) = system("(" . command . ") 2>/dev/null && echo ok") eq "ok"
if (shell_ok("test -d " . picture)) {
  print fail(sprintf("cannot write %s: a directory of that name is in %s", picture, folder))
  exit status 1
}
if (!shell_ok("rm -f " . partial . " && : > " . partial)) {
  print fail(sprintf("cannot write %s in %s", picture, folder))
  exit status 1
}

set terminal svg size 1400,650 dynamic enhanced font "sans,13"
set output partial
set multiplot layout 1,2 title "Convergence on y' = 4 e^{0.8 x} - 0.5 y,  y(0) = 2:  error at x = 4"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set grid
set ylabel "absolute error |y_{exact}(4) - y_n|"

# Left: error against step size, with reference lines a decade below each
# fit, drawn over the step sizes of their method's table.
set title "Error against step size"
set xlabel "step size h = 4 / n"
set key top left box opaque
rk4_h_min = interval_length / table_rows[1]
heun_h_min = interval_length / table_rows[2]
slope4(h) = h >= rk4_h_min && h <= interval_length ? exp(intercept[1]) / 10 * h**4 : NaN
slope2(h) = h >= heun_h_min && h <= interval_length ? exp(intercept[2]) / 10 * h**2 : NaN
set xrange [heun_h_min / 2 : interval_length * 2]
set samples 500
plot "RK4.txt" using (interval_length / $1):3 with linespoints pointtype 7 pointsize 0.4 linecolor 1 title sprintf("RK4 (observed order %.2f)", order[1]), \
     "HEUN.txt" using (interval_length / $1):3 with linespoints pointtype 5 pointsize 0.3 linecolor 2 title sprintf("Heun (observed order %.2f)", order[2]), \
     slope4(x) with lines dashtype 2 linecolor "gray30" title "slope 4", \
     slope2(x) with lines dashtype 3 linecolor "gray30" title "slope 2"

# Right: error against work. The legend on the left serves both panels;
# a circle marks where each method first gets below the resolved error.
set title sprintf("Error against work (dotted: error %s)", resolved_error_text)
set xlabel "slope evaluations = rhs calls (4 n for RK4, 2 n for Heun)"
unset key
set autoscale x
set arrow 1 from graph 0, first resolved_error to graph 1, first resolved_error nohead dashtype 3 linecolor "gray30"
do for [m = 1:2] {
  if (first_resolved_n[m] > 0) {
    set label m sprintf("%d", slope_evaluations_per_step[m] * first_resolved_n[m]) \
      at first slope_evaluations_per_step[m] * first_resolved_n[m], first resolved_error \
      point pointtype 6 pointsize 1.5 linecolor m offset 1, 1
  }
}
plot "RK4.txt" using (slope_evaluations_per_step[1] * $1):3 with linespoints pointtype 7 pointsize 0.4 linecolor 1, \
     "HEUN.txt" using (slope_evaluations_per_step[2] * $1):3 with linespoints pointtype 5 pointsize 0.3 linecolor 2
unset multiplot
unset output

# A full disk cuts the picture off without an error from gnuplot: only a
# picture that ends as every SVG does, with its closing tag, is moved onto
# its name.
if (!shell_ok("tail -n 3 " . partial . " | grep -qx '</svg>' && mv -f " . partial . " " . picture)) {
  dummy = system("rm -f " . partial)
  print fail(sprintf("could not write %s completely in %s (is the disk full?)", picture, folder))
  exit status 1
}

set print "-"
do for [m = 1:2] {
  print sprintf("%s observed order: %.2f (fit over n = %d to %d, doubling)", method_name[m], order[m], fit_first_n, fit_last_n[m])
}
do for [m = 1:2] {
  if (first_resolved_n[m] > 0) {
    print sprintf("%s reaches an error below %s at n = %d: %d slope evaluations", method_name[m], resolved_error_text, first_resolved_n[m], slope_evaluations_per_step[m] * first_resolved_n[m])
  } else {
    print sprintf("%s does not reach an error below %s within its %d rows", method_name[m], resolved_error_text, table_rows[m])
  }
}
