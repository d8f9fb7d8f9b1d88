"""python3 -m convergence_report: the command."""

from . import termination

termination.end_at_once()

from .cli import main  # noqa: E402  (after the signals are set up)

main()
