"""Launcher of the VNet CIDR command: ``python -m xv.arm.vnet_cidr_ops yaml_file_path [--delete] [--dry_run]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.vnet_cidr_ops``. It speaks through the Azure SDK (built on requests): a CA bundle
setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._vnet_cidr_ops", "xv.arm.vnet_cidr_ops", reads_ca_bundle=True)
