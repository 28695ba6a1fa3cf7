"""Launcher of the VNet CIDR command: ``python -m xv.arm.vnet_cidr_ops yaml_file_path [--delete] [--dry_run]``."""
from xv.arm._vnet_cidr_ops import main

if __name__ == "__main__":
    main()
