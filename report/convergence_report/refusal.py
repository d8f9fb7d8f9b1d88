"""The one exception the report raises for what it cannot go on from."""


class Refusal(Exception):
    """A table, a picture or a library the report cannot go on with; its
    text is the message, naming the file and the reason."""
