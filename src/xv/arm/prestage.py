"""Launcher of the Azure pre-staging: ``python -m xv.arm.prestage --yaml_file discovery.yaml``."""
from xv.arm._prestage import main

if __name__ == "__main__":
    main()
