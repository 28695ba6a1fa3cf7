"""Launcher of the account-folder hooks: ``python -m xv.tfhooks --pre_destroy discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.tfhooks``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._tfhooks", "xv.tfhooks", traceback=True)
