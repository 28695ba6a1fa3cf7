"""Launcher of the Elastic-IP quota command: ``python -m xv.quota_ops accountId region role eip``.

The command returns normally; the process then ends with the status of ProcessExitStatus, as the
other side commands do (this command logs to the console only, so its errors leave that status 0).
"""
import sys

from xv._quota_ops import main
from xv.core.ProcessExitStatus import ProcessExitStatus

if __name__ == "__main__":
    main()
    sys.exit(ProcessExitStatus().getStatus())
