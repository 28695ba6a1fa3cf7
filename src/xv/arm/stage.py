"""Launcher of the Azure staging: ``python -m xv.arm.stage yaml_file_path [--ctrl_user U] [--revert]``."""
from xv.arm._stage import main

if __name__ == "__main__":
    main()
