"""Launcher of the Azure staging: ``python -m xv.arm.stage yaml_file_path [--ctrl_user U] [--revert]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.stage``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._stage", "xv.arm.stage")
