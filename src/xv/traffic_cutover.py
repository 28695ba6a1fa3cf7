"""Launcher of the AWS traffic cut-over: ``python -m xv.traffic_cutover --yaml_file discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.traffic_cutover``. It speaks through the controller client (built on requests): a CA
bundle setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._traffic_cutover", "xv.traffic_cutover", traceback=True, reads_ca_bundle=True)
