"""How every command of xv starts and ends: the one routine each launcher (``python -m xv.<command>``)
calls with the command module it runs.

- The usage line of every command reads ``python -m xv.<command>``.
- A command that speaks through a client built on ``requests`` (the controller client, the Azure
  SDK) says so to its launcher (``reads_ca_bundle``): once its options are read, a CA bundle setting
  (``REQUESTS_CA_BUNDLE``, else ``CURL_CA_BUNDLE``) that names nothing, or something other than a
  regular file (a FIFO, which would hold the run, a folder, a device), ends it with one line and status
  1, before any request. A command that speaks only to AWS never reads the setting.
- The secrets a command can know before it reads any input (``SECRET_VARIABLES``: the controller
  password variable, the AWS secret key and session token of the environment, the Azure client
  secrets of the commands' service principals) join the process's known secrets before its main
  runs, and everything the command writes to standard output and standard error (its refusal lines,
  argparse's errors, tracebacks, the console's log lines) passes the known-secret mask on its way:
  no line shows one of them, in any form masking knows, even one that quotes input the command
  refused before it read a secret itself.
- Ctrl-C (KeyboardInterrupt) anywhere in a run, the loading of the command included, ends the
  process with the one line "interrupted" and status 130 (the shell's status of a process stopped by
  SIGINT), never a traceback. The commands never catch it: what they recorded before each change is
  on disk (every record is written atomically), so their revert or rerun goes on from there. The
  line goes to the run's log files too, when the command had opened them.
- SystemExit passes unchanged: the command's own status (1 for bad input, 40 once an error was
  logged, argparse's 2).
- An error of a cloud client or of the controller client that no command handled (botocore's and
  boto3's, s3transfer's, azure-core's (azure-identity's and msal's come as its), requests' and
  urllib3's, the controller client's, and an OSError that requests or urllib3 raised themselves, such
  as an unusable CA bundle) ends the run with one ERROR line and status 40, as any logged error does:
  the place the command was working in (the account, region or subscription that its ``xvb::Place``
  guards hold in ``PLACE``), the call when the error names it, and the error's text, masked and on one
  line. The console never shows its traceback.
- Any other error nothing foresaw ends the run with status 1. An Azure command prints one line
  naming it; an AWS command prints its traceback, as it always has: its frames as Python shows them,
  the error's own text on one line. Either text has the process's known secrets (controller password,
  API token, session id, client secrets) masked in every form, and no text of it can start a line of
  its own.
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

# Whether the command running speaks through a client built on requests, and so reads its CA bundle
# setting: its options' parser (bridge/options.hpp) checks the setting when this is true.
READS_CA_BUNDLE = False


# The environment variables that hold a secret any command may meet before it reads its input: the
# controller password of the AWS commands, the AWS secret key and session token as botocore reads
# them from the environment (AWS_SECURITY_TOKEN is its older name of the token), and the client
# secrets of the Azure service principals the staging command and add_qrvn_cidr sign in with.
SECRET_VARIABLES = ("quorvane_controller_password", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                    "AWS_SECURITY_TOKEN", "AZURE_CLIENT_SECRET", "ARM_CLIENT_SECRET")


def _remember_environment_secrets():
    """Adds the value of each SECRET_VARIABLES variable that is set to the process's known secrets
    (``xv._secrets``, the store every module masks with); a short one keeps the short-secret rule."""
    import os
    from xv import remember_secret
    for name in SECRET_VARIABLES:
        remember_secret(os.environ.get(name))


class MaskedStream:
    """A console stream (standard output or error) whose every text passes the known-secret mask
    before the stream it stands for writes it; all else (flush, fileno, encoding, isatty ...) is that
    stream's. A write is masked whole: every writer here hands over whole lines or whole values. The
    log handlers that mask their own records (the logging set-up's) write to ``wrapped`` directly."""

    def __init__(self, stream, mask):
        self._stream = stream
        self._mask = mask

    @property
    def wrapped(self):
        """The stream this one writes to."""
        return self._stream

    def _masked(self, text):
        try:
            return self._mask(text)
        except Exception:
            # a text the mask cannot take as it is (lone surrogates of undecodable bytes, say): those
            # shown escaped, the rest masked
            return self._mask(text.encode("utf-8", "backslashreplace").decode("utf-8"))

    def write(self, text):
        self._stream.write(self._masked(text) if isinstance(text, str) and text else text)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _mask_console():
    """Puts standard output and standard error behind MaskedStream for the rest of the process (the
    interpreter's own last words, a SystemExit's text, included); nothing when the mask cannot be
    loaded."""
    helpers = _masker()
    if helpers is None:
        return
    mask = helpers[0]
    sys.stdout, sys.stderr = (MaskedStream(stream, mask) if stream is not None else None
                              for stream in (sys.stdout, sys.stderr))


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
    """The error's traceback as the logs show one: its frame lines kept, the text of each exception of
    it on one line, masked, and every other control shown escaped."""
    try:
        from xv.logsetup import shown_traceback
    except Exception:
        shown_traceback = None
    if shown_traceback is not None:
        return shown_traceback(error)
    # without the native formatter: the traceback's header and frames, then the error on one line
    import traceback
    from xv.MultiCloudCoreLib import _one_log_line
    frames = "".join(traceback.format_tb(error.__traceback__))
    lines = ["Traceback (most recent call last):"] + [_one_log_line(mask(line)) for line in frames.splitlines()]
    last = "".join(traceback.format_exception_only(type(error), error)).rstrip("\n")
    return "\n".join(lines + [_one_log_line(mask(last))])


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


def _classes(module_name, *names):
    """The exception classes of that name in a module the process has loaded (none when it has not:
    an error of a client never loaded cannot have happened)."""
    module = sys.modules.get(module_name)
    found = (getattr(module, name, None) for name in names) if module is not None else ()
    return tuple(cls for cls in found if isinstance(cls, type) and issubclass(cls, BaseException))


# The packages each client is made of, for an error that a transport raised (requests, urllib3) on
# behalf of one of them.
AWS_PACKAGES = ("botocore", "boto3", "s3transfer")
AZURE_PACKAGES = ("azure", "msal")
TRANSPORT_PACKAGES = ("requests", "urllib3")


def _packages_of(error):
    """The top-level package of each frame the error's traceback went through, innermost last."""
    packages = []
    tb = getattr(error, "__traceback__", None)
    while tb is not None:
        name = tb.tb_frame.f_globals.get("__name__")
        packages.append(name.split(".")[0] if isinstance(name, str) else "")
        tb = tb.tb_next
    return packages


def _request_url(error):
    """The URL of the request an error of requests names, or ""."""
    for holder in (getattr(error, "request", None), getattr(getattr(error, "response", None), "request", None)):
        url = getattr(holder, "url", None)
        if isinstance(url, str):
            return url
    return ""


def _transport_kind(error):
    """What a transport error (requests', urllib3's, or an OSError one of them raised) belongs to: the
    client whose frames it went through, or an Azure endpoint it was sent to; else the controller,
    whose client is the other one built on requests."""
    packages = _packages_of(error)
    if any(p in AZURE_PACKAGES for p in packages):
        return "Azure"
    if any(p in AWS_PACKAGES for p in packages):
        return "AWS"
    url = _request_url(error)
    if url:
        try:
            from xv.arm.res.ConfigContext import armAuthority, armEndpoint
            if any(url.startswith(base.rstrip("/") + "/") for base in (armEndpoint(), armAuthority())):
                return "Azure"
        except Exception:
            pass
    return "controller"


def _cloud_kind(error):
    """"AWS", "Azure" or "controller" for an error of that client, otherwise None."""
    if isinstance(error, _classes("botocore.exceptions", "ClientError", "BotoCoreError")
                  + _classes("boto3.exceptions", "Boto3Error")
                  + _classes("s3transfer.exceptions", "RetriesExceededError", "S3UploadFailedError",
                             "S3DownloadFailedError", "S3CopyFailedError", "TransferNotDoneError")):
        return "AWS"
    if isinstance(error, _classes("azure.core.exceptions", "AzureError") + _classes("msal.exceptions", "MsalError")):
        return "Azure"
    if isinstance(error, _classes("xv.exceptions", "QuorvaneException")):
        return "controller"
    transport = _classes("requests.exceptions", "RequestException") + _classes("urllib3.exceptions", "HTTPError")
    if isinstance(error, transport):
        return _transport_kind(error)
    # an OSError requests or urllib3 raised themselves (a CA bundle or client certificate that is not
    # there, say), not one of the command's own files
    if isinstance(error, OSError):
        packages = _packages_of(error)
        if packages and packages[-1] in TRANSPORT_PACKAGES:
            return _transport_kind(error)
    return None


def _errors_of(error):
    """The error and those it was raised from or while handling, outermost first."""
    seen = []
    while error is not None and all(error is not other for other in seen):
        seen.append(error)
        error = error.__cause__ or (None if error.__suppress_context__ else error.__context__)
    return seen


def _call_of(error):
    """The call an error names, or None: an AWS operation, or a request's method and path; that of the
    error, else of the error it came from (the PutObject behind boto3's S3UploadFailedError, say)."""
    from urllib.parse import urlsplit
    for each in _errors_of(error):
        name = getattr(each, "operation_name", None)
        if isinstance(name, str) and name:
            return name
        for holder in (getattr(getattr(each, "response", None), "request", None), getattr(each, "request", None)):
            try:
                method, url = holder.method, holder.url
            except Exception:
                continue
            if isinstance(method, str) and isinstance(url, str) and method and url:
                return method + " " + urlsplit(url).path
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
    article = "an" if kind[:1] in "AEIOU" else "a"
    head += ("the " + kind + " call " + call + " failed" if call else article + " " + kind + " error ended the run")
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


def launch(module, command, exit_with_status=False, traceback=False, reads_ca_bundle=False):
    """Runs ``main()`` of the command module `module` as ``python -m <command>``.

    `exit_with_status`: a main that returns leaves the process with ProcessExitStatus's status (the
    side commands), otherwise with 0. `traceback`: an unforeseen error prints its (masked) traceback
    (the AWS commands) rather than one line (the Azure commands). `reads_ca_bundle`: the command
    speaks through a client built on requests (the controller client, the Azure SDK), so a CA bundle
    setting that names no regular file ends it before any request.
    """
    global READS_CA_BUNDLE
    READS_CA_BUNDLE = bool(reads_ca_bundle)
    sys.argv[0] = "python -m " + command
    status = 0
    try:
        try:
            _remember_environment_secrets()
            _mask_console()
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
