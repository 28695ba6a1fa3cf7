"""How every command of xv starts and ends: the one routine each launcher (``python -m xv.<command>``)
calls with the command module it runs.

- The usage line of every command reads ``python -m xv.<command>``.
- Ctrl-C (KeyboardInterrupt) anywhere in a run, the loading of the command included, ends the
  process with the one line "interrupted" and status 130 (the shell's status of a process stopped by
  SIGINT), never a traceback. The commands never catch it: what they recorded before each change is
  on disk (every record is written atomically), so their revert or rerun goes on from there. The
  line goes to the run's log files too, when the command had opened them.
- SystemExit passes unchanged: the command's own status (1 for bad input, 40 once an error was
  logged, argparse's 2).
- An error of a cloud service or of the controller that no command handled (an AWS SDK, Azure SDK
  or controller-client error) ends the run with one ERROR line and status 40, as any logged error
  does: the place the command was working in (the account, region or subscription that its
  ``xvb::Place`` guards hold in ``PLACE``), the call when the error names it, and the error's text,
  masked and on one line. The console never shows its traceback.
- Any other error nothing foresaw ends the run with status 1. An Azure command prints one line
  naming it; an AWS command prints its traceback, as it always has. Either text has the process's
  known secrets (controller password, API token, session id, client secrets) masked in every form.
"""
import importlib
import signal
import sys

# The status of a run stopped by Ctrl-C: 128 + SIGINT, as a shell reports it.
INTERRUPTED = 130
# The status of a run stopped by an error nothing foresaw.
UNFORESEEN = 1
# The status of a run stopped by an error of a cloud service or of the controller: a logged error's.
CLOUD_ERROR = 40

# Where the command is working, outermost first: entries [text, open] that the commands' place
# guards (bridge/place.hpp) add and drop; an error that ends the run leaves its places here.
PLACE = []


def _masker():
    """The masking of the process's known secrets (in every form a service may echo them: plain,
    percent-encoded, JSON-escaped, repr, base64 ...) and the escaping of line breaks and of the
    controls a terminal would obey, from the native helpers; None when they cannot be loaded."""
    try:
        from xv.MultiCloudCoreLib import _mask_known, _one_log_line
    except Exception:
        return None
    return _mask_known, _one_log_line


def _shown_traceback(error, mask):
    """The error's traceback, masked, its lines kept and every other control shown escaped."""
    import traceback
    from xv.MultiCloudCoreLib import _shown_controls
    text = mask("".join(traceback.format_exception(type(error), error, error.__traceback__)))
    return _shown_controls(text).rstrip("\n")


def _log_files(level, text):
    """Adds one record to the log files the command set up (xv.log, and xv.alert.log for a WARNING
    or above), through their own formatters; nothing when the command opened none."""
    import logging
    record = logging.LogRecord("xv", level, __file__, 0, text, None, None)
    for handler in logging.getLogger("xv").handlers:
        if isinstance(handler, logging.FileHandler) and level >= handler.level:
            try:
                handler.handle(record)
            except Exception:
                pass


def _say(text):
    """One line on standard error, after what the command wrote on standard output."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except Exception:
        pass


def _interrupted():
    # a second Ctrl-C while the run ends would print a traceback after all
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import logging
    _say("interrupted")
    _log_files(logging.WARNING, "**Alert** interrupted")
    return INTERRUPTED


def _unforeseen(error, with_traceback):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import logging
    helpers = _masker()
    try:
        text = str(error)
    except Exception:
        text = "(its text cannot be shown)"
    name = type(error).__name__
    if helpers is None:
        # nothing can mask a secret it might hold: the error's type only
        _say("**Error** the run stopped on an unforeseen error: " + name)
        return UNFORESEEN
    mask, one_line = helpers
    line = one_line(mask("**Error** the run stopped on an unforeseen error: " + name + ": " + text))
    if with_traceback:
        _say(_shown_traceback(error, mask))
    else:
        _say(line)
    _log_files(logging.ERROR, line)
    return UNFORESEEN


def _cloud_kinds():
    """(exception classes, what they are) of the clients the process has loaded: the AWS SDK, the
    Azure SDK and the controller client (its own error, and a failed HTTP request of it)."""
    kinds = []
    botocore = sys.modules.get("botocore.exceptions")
    if botocore is not None:
        kinds.append(((botocore.ClientError, botocore.BotoCoreError), "AWS"))
    azure = sys.modules.get("azure.core.exceptions")
    if azure is not None:
        kinds.append(((azure.AzureError,), "Azure"))
    controller = []
    exceptions = sys.modules.get("xv.exceptions")
    if exceptions is not None:
        controller.append(exceptions.QuorvaneException)
    requests = sys.modules.get("requests.exceptions")
    if requests is not None:
        controller.append(requests.RequestException)
    if controller:
        kinds.append((tuple(controller), "controller"))
    return kinds


def _cloud_kind(error):
    """"AWS", "Azure" or "controller" for an error of that client, otherwise None."""
    for classes, kind in _cloud_kinds():
        if isinstance(error, classes):
            return kind
    return None


def _call_of(error):
    """The call an error names, or None: an AWS operation, or an Azure request's method and path."""
    name = getattr(error, "operation_name", None)
    if isinstance(name, str) and name:
        return name
    try:
        from urllib.parse import urlsplit
        request = error.response.request
        return str(request.method) + " " + urlsplit(str(request.url)).path
    except Exception:
        return None


def _place_text():
    return " ".join(str(text) for text, _ in PLACE)


def _cloud_error(error, kind):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import logging
    helpers = _masker()
    place = _place_text()
    call = _call_of(error)
    head = "**Error** " + (place + ": " if place else "")
    head += ("the " + kind + " call " + call + " failed" if call else "a " + kind + " error ended the run")
    if helpers is None:
        # nothing can mask a secret the text might hold: the error's type only
        _say(head + ": " + type(error).__name__)
        return CLOUD_ERROR
    mask, one_line = helpers
    try:
        text = str(error)
    except Exception:
        text = "(its text cannot be shown)"
    line = one_line(mask(head + ": " + type(error).__name__ + ": " + text))
    _say(line)
    _log_files(logging.ERROR, line)
    return CLOUD_ERROR


def launch(module, command, exit_with_status=False, traceback=False):
    """Runs ``main()`` of the command module `module` as ``python -m <command>``.

    `exit_with_status`: a main that returns leaves the process with ProcessExitStatus's status (the
    side commands), otherwise with 0. `traceback`: an unforeseen error prints its (masked) traceback
    (the AWS commands) rather than one line (the Azure commands).
    """
    sys.argv[0] = "python -m " + command
    status = 0
    try:
        try:
            importlib.import_module(module).main()
            if exit_with_status:
                from xv.core.ProcessExitStatus import ProcessExitStatus
                status = ProcessExitStatus().getStatus()
        finally:
            # the run is over: the log files are flushed and closed without a Ctrl-C cutting in
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:
        status = _interrupted()
    except SystemExit:
        raise
    except Exception as error:
        kind = _cloud_kind(error)
        status = _cloud_error(error, kind) if kind else _unforeseen(error, traceback)
    sys.exit(status)
