"""Launcher of the peering-route command: ``python -m xv.drop_peer_route --yaml_file discovery.yaml``."""
from xv._drop_peer_route import main

if __name__ == "__main__":
    main()
