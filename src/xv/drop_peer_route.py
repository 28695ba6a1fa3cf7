"""Launcher of the peering-route command: ``python -m xv.drop_peer_route --yaml_file discovery.yaml``.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.drop_peer_route``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._drop_peer_route", "xv.drop_peer_route", traceback=True)
