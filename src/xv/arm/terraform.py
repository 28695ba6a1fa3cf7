"""Stand-in for the Azure Terraform writer of the platform.

The cut-over library hands it one subnet-association record per switched subnet; the stand-in
keeps each call as (operation name, deep copy of the record) in ``Terraform.calls`` and writes no
file.
"""
import copy


class Terraform:
    """Class-level Azure Terraform writer."""

    calls = []

    @classmethod
    def createSubnetAssociationTf(cls, record):
        Terraform.calls.append(("createSubnetAssociationTf", copy.deepcopy(record)))
