"""The one exception the report raises for what it cannot go on from."""


class Refusal(Exception):
    """A table, a picture or a library the report cannot go on with (numpy
    or matplotlib missing or broken, with what to install); its
    text is the message, naming the file and the reason. `path` is the file
    or folder refused, and `row` the table's row (from 1) at fault, each
    None where there is none."""

    def __init__(self, message, path=None, row=None):
        super().__init__(message)
        self.path = path
        self.row = row


def row_refusal(path, row, reason):
    """The refusal of row `row` (from 1) of the table at `path` for `reason`."""
    return Refusal(f"{path}, row {row}: {reason}", path, row)
