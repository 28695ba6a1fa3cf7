"""Launcher of the route-drop command: ``python -m xv.drop_route accountId role region vpc_id cidrs``.

The command returns normally; the process then ends with the status of ProcessExitStatus, so an
error logged on the system's logger is not reported as success.
"""
import sys

from xv._drop_route import main
from xv.core.ProcessExitStatus import ProcessExitStatus

if __name__ == "__main__":
    main()
    sys.exit(ProcessExitStatus().getStatus())
