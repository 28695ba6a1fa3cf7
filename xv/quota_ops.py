"""Launcher of the Elastic-IP quota command: ``python -m xv.quota_ops accountId region role eip``.

The command returns normally; the process then ends with the status of ProcessExitStatus, so an
error logged on the system's logger is not reported as success.
"""
import sys

from xv._quota_ops import main
from xv.core.ProcessExitStatus import ProcessExitStatus

if __name__ == "__main__":
    main()
    sys.exit(ProcessExitStatus().getStatus())
