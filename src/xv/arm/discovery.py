"""Launcher of the Azure discovery: ``python -m xv.arm.discovery yaml_file_path [--s3backup] [-v]``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.arm.discovery``. It speaks through the Azure SDK (built on requests): a CA bundle
setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv.arm._discovery", "xv.arm.discovery", reads_ca_bundle=True)
