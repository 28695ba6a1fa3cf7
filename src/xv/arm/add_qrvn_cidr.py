"""Launcher of the single-VNet CIDR command: ``python -m xv.arm.add_qrvn_cidr subscriptionId vnetName cidr [--delete]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.add_qrvn_cidr``. It speaks through the Azure SDK (built on requests): a CA bundle
setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._add_qrvn_cidr", "xv.arm.add_qrvn_cidr", reads_ca_bundle=True)
