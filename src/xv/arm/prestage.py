"""Launcher of the Azure pre-staging: ``python -m xv.arm.prestage --yaml_file discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.prestage``. It speaks through the Azure SDK (built on requests): a CA bundle
setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._prestage", "xv.arm.prestage", reads_ca_bundle=True)
