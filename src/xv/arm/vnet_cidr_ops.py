"""Launcher of the VNet CIDR command: ``python -m xv.arm.vnet_cidr_ops yaml_file_path [--delete] [--dry_run]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.vnet_cidr_ops``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._vnet_cidr_ops", "xv.arm.vnet_cidr_ops")
