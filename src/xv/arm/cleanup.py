"""Launcher of the Azure cleanup: ``python -m xv.arm.cleanup --yaml_file discovery.yaml [--dry_run]``."""
from xv.arm._cleanup import main

if __name__ == "__main__":
    main()
