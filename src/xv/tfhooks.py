"""Launcher of the account-folder hooks: ``python -m xv.tfhooks --pre_destroy discovery.yaml``."""
from xv._tfhooks import main

if __name__ == "__main__":
    main()
