"""Launcher of the endpoint-route command:
``python -m xv.add_endpoint_route region role_arn vpc_endpoint_id route_table_id``.

The command returns normally; the process then ends with the status of ProcessExitStatus, so an
error logged on the system's logger is not reported as success.
"""
import sys

from xv._add_endpoint_route import main
from xv.core.ProcessExitStatus import ProcessExitStatus

if __name__ == "__main__":
    main()
    sys.exit(ProcessExitStatus().getStatus())
