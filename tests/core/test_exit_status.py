"""The exit-status singleton and the handler that raises it to 40."""
import logging
import textwrap

from xv.core.ErrorFlagHandler import ErrorFlagHandler
from xv.core.ProcessExitStatus import ProcessExitStatus


def test_singleton_shares_status_and_is_never_reset(run):
    code = textwrap.dedent("""
        from xv.core.ProcessExitStatus import ProcessExitStatus
        print(hasattr(ProcessExitStatus, "instance"))
        a = ProcessExitStatus()
        print(a.getStatus(), ProcessExitStatus.status)
        a.setStatus("anything")
        b = ProcessExitStatus()
        print(a is b, b.getStatus(), ProcessExitStatus.status)
    """)
    assert run.code(code).stdout.splitlines() == ["False", "0 0", "True anything 0"]


def test_handler_is_a_logging_handler_that_sets_forty(run):
    code = textwrap.dedent("""
        import logging
        from xv.core.ErrorFlagHandler import ErrorFlagHandler
        from xv.core.ProcessExitStatus import ProcessExitStatus
        handler = ErrorFlagHandler(level=logging.ERROR)
        print(isinstance(handler, logging.Handler), handler.level)
        handler.handle(logging.makeLogRecord({"levelno": logging.CRITICAL, "msg": "x"}))
        print(ProcessExitStatus().getStatus())
    """)
    assert run.code(code).stdout.splitlines() == ["True 40", "40"]


def test_classes_are_real_python_types():
    assert ErrorFlagHandler.__module__ == "xv.core.ErrorFlagHandler"
    assert issubclass(ErrorFlagHandler, logging.Handler)
    assert ProcessExitStatus.__mro__ == (ProcessExitStatus, object)
