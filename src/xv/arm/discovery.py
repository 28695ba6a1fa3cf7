"""Launcher of the Azure discovery: ``python -m xv.arm.discovery yaml_file_path [--s3backup] [-v]``."""
from xv.arm._discovery import main

if __name__ == "__main__":
    main()
