"""Launcher of the AWS traffic cut-over: ``python -m xv.traffic_cutover --yaml_file discovery.yaml``."""
from xv._traffic_cutover import main

if __name__ == "__main__":
    main()
