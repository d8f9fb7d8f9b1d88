@echo off
rem The convergence report, run by the Python on PATH (it needs numpy and
rem matplotlib: python -m pip install numpy matplotlib).
python "%~dp0convergence_report.py" %*
