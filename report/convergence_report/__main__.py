"""The command: python3 -m convergence_report, and the convergence_report
that pip installs."""


def run():
    """Runs the command: the termination signals first, then the rest."""
    from . import termination

    termination.end_at_once()
    from .cli import main

    main()


if __name__ == "__main__":
    run()
