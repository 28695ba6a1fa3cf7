"""Launcher of the Azure staging: ``python -m xv.arm.stage yaml_file_path [--ctrl_user U] [--revert]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.stage``. It speaks through the Azure SDK and the controller client (built on
requests): a CA bundle setting that names no file ends it with one line, status 1, before any
request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._stage", "xv.arm.stage", reads_ca_bundle=True)
