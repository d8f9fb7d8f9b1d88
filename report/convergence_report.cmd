@echo off
rem The convergence report, run by the Python that the py launcher picks or,
rem without it, by the python on PATH (it needs numpy and matplotlib:
rem py -m pip install numpy matplotlib).
where py >nul 2>nul
if not errorlevel 1 (
  py -3 "%~dp0convergence_report.py" %*
) else (
  python "%~dp0convergence_report.py" %*
)
exit /b %errorlevel%
