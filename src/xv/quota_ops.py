"""Launcher of the Elastic-IP quota command: ``python -m xv.quota_ops accountId region role eip``.

The command returns normally; the process then ends with the status of ProcessExitStatus, as the
other side commands do (this command logs to the console only, so the errors of its quota steps
leave that status 0; a refused role ends it with 40 itself).

Started and ended by xv._launch: Ctrl-C is one line and status 130, the usage line reads
``python -m xv.quota_ops``."""

if __name__ == "__main__":
    from xv._launch import launch

    launch("xv._quota_ops", "xv.quota_ops", exit_with_status=True, traceback=True)
