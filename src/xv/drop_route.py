"""Launcher of the route-drop command: ``python -m xv.drop_route accountId role region vpc_id cidrs``.

The command returns normally; the process then ends with the status of ProcessExitStatus, so an
error logged on the system's logger is not reported as success.

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.drop_route``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._drop_route", "xv.drop_route", exit_with_status=True, traceback=True)
