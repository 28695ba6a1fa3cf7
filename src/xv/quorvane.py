"""Stand-in for the AWS side's controller client: the same operations as the Azure side's client."""
from xv.arm.quorvane import Quorvane

__all__ = ["Quorvane"]
