"""Launcher of the endpoint-route command:
``python -m xv.add_endpoint_route region role_arn vpc_endpoint_id route_table_id``.

The command returns normally; the process then ends with the status of ProcessExitStatus, so an
error logged on the system's logger is not reported as success.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.add_endpoint_route``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._add_endpoint_route", "xv.add_endpoint_route", exit_with_status=True, traceback=True)
