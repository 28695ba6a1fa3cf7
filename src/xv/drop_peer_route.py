"""Launcher of the peering-route command: ``python -m xv.drop_peer_route --yaml_file discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.drop_peer_route``. It speaks through the controller client (built on requests): a CA
bundle setting that names no file ends it with one line, status 1, before any request."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._drop_peer_route", "xv.drop_peer_route", traceback=True, reads_ca_bundle=True)
