"""How the report ends on SIGINT, SIGTERM or SIGHUP: at once and quietly,
except while it writes the picture, when the signal waits until the
temporary file is gone. As the first process of a PID namespace (PID 1 in a
container without an init), where the kernel drops a signal whose action
is the default, it ends with the status a shell reports instead, 128 + N.
A signal ignored when the report started stays ignored."""

import os
import signal

TERMINATION_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                            if hasattr(signal, name))


def end_as_shells_report(number, _frame=None):
    os._exit(128 + number)


def end_as_reader_gone():
    """Ends the report as a reader that has gone ends GNU tools: quietly,
    by SIGPIPE, which a shell reports as status 141 (as PID 1, or where
    there is no SIGPIPE, with that status)."""
    number = getattr(signal, "SIGPIPE", 13)
    if hasattr(signal, "SIGPIPE") and os.getpid() != 1:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # Python starts with it ignored
        signal.raise_signal(signal.SIGPIPE)
    end_as_shells_report(number)


def end_at_once():
    """From now on a termination signal ends the report where it is (even
    in the middle of an import): no traceback, no cleanup to cut short."""
    ending = end_as_shells_report if os.getpid() == 1 else signal.SIG_DFL
    for number in TERMINATION_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, ending)


class Held:
    """A context in which termination signals wait: the first one to come
    ends the report once the context is left, cleanup done. Holding it,
    rather than raising from a handler, means that no cleanup can be cut
    short."""

    def __init__(self):
        self.came = None

    def _hold(self, number, _frame):
        self.came = self.came or number

    def __enter__(self):
        self._previous = {number: signal.getsignal(number) for number in TERMINATION_SIGNALS}
        for number, handler in self._previous.items():
            if handler is not signal.SIG_IGN:
                signal.signal(number, self._hold)
        return self

    def __exit__(self, *_):
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        if self.came is not None:
            signal.raise_signal(self.came)
            end_as_shells_report(self.came)  # still here: PID 1, or a handler of the caller's
        return False
