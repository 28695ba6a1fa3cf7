"""Stand-in for the AWS discovery library: the class ``SurveyLib``.

The account-folder hooks load it with their module and call nothing of it. What this stand-in does
not do: any discovery at all.
"""


class SurveyLib:
    """The AWS discovery library; a namespace of class-level operations."""
