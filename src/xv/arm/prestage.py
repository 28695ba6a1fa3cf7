"""Launcher of the Azure pre-staging: ``python -m xv.arm.prestage --yaml_file discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.prestage``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._prestage", "xv.arm.prestage")
