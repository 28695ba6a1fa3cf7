"""Stand-in for the AWS discovery library: the class ``SurveyLib``.

The account-folder hooks load it with their module and call nothing of it; the Azure discovery
library ``xv.arm.surveylib.SurveyLib`` derives from it and inherits ``list_subnets``, which the
Azure staging library calls with a VNet model and whose result it ignores. What this stand-in does
not do: any discovery at all.
"""


class SurveyLib:
    """The AWS discovery library; a namespace of class-level operations."""

    @classmethod
    def list_subnets(cls, vnet):
        """Accepts a VNet model and does nothing."""
        return None
