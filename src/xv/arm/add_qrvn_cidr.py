"""Launcher of the single-VNet CIDR command: ``python -m xv.arm.add_qrvn_cidr subscriptionId vnetName cidr [--delete]``."""
from xv.arm._add_qrvn_cidr import main

if __name__ == "__main__":
    main()
