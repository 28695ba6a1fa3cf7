"""Stand-in for the platform's error types: the controller client's QuorvaneException."""


class QuorvaneException(Exception):
    """A controller request failed on every attempt; `message` holds the whole text."""

    def __init__(self, message=""):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return self.message
