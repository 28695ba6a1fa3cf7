"""A command run as an operator meets it: a process of its own session (no controlling terminal, so a
password prompt reads standard input and never the developer's terminal), its output collected while
it runs, so that a test can wait for a text and then press Ctrl-C (SIGINT to the process)."""
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import cutover_world  # noqa: E402

TRACEBACK = "Traceback (most recent call last)"


@dataclass
class Ended:
    status: int
    stdout: str
    stderr: str

    @property
    def output(self):
        return self.stdout + self.stderr


class Live:
    """Starts ``python <argv...>`` in `cwd`; `env` adds to the test's environment (None removes a
    variable); `stdin`: "pipe" (open until close_stdin), "closed" (end of input at once) or
    "devnull"."""

    def __init__(self, argv, cwd, env=None, stdin="pipe"):
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        source = subprocess.DEVNULL if stdin == "devnull" else subprocess.PIPE
        self.proc = subprocess.Popen([sys.executable, *map(str, argv)], cwd=cwd, env=full_env, stdin=source,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        if stdin == "closed":
            self.proc.stdin.close()
        self._chunks = {"out": [], "err": []}
        self._readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                         for stream, name in ((self.proc.stdout, "out"), (self.proc.stderr, "err"))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: os.read(stream.fileno(), 4096), b""):
            self._chunks[name].append(chunk)

    def _drained(self, timeout=120):
        """Waits until both readers have met the end of their pipe (the process has ended); the
        deadline is a safety net only: a pipe still open then (held by a process the command left
        behind) fails the test rather than hand it part of the output."""
        for reader in self._readers:
            reader.join(timeout)
            if reader.is_alive():
                raise AssertionError(f"output still open {timeout} s after the end:\n"
                                     f"{self.text('out')}{self.text('err')}")

    def text(self, name):
        return b"".join(self._chunks[name]).decode(errors="replace")

    def type(self, text):
        """Writes a line to the command's standard input and closes it."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()

    def wait_for(self, text, timeout=120):
        """Waits until `text` shows on standard output or error; fails when the process ends first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.text("out") + self.text("err"):
                return
            if self.proc.poll() is not None:
                self._drained()
                if text in self.text("out") + self.text("err"):
                    return
                raise AssertionError(f"ended ({self.proc.returncode}) before {text!r}:\n"
                                     f"{self.text('out')}{self.text('err')}")
            time.sleep(0.02)
        self.proc.kill()
        raise AssertionError(f"no {text!r} within {timeout} s:\n{self.text('out')}{self.text('err')}")

    def interrupt(self):
        """Ctrl-C: SIGINT to the command."""
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=120):
        """Waits for the end; the status and the whole output."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        self._drained()
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        return Ended(self.proc.returncode, self.text("out"), self.text("err"))


def assert_interrupted(ended):
    """One line for the interruption, status 130, no traceback."""
    assert ended.status == 130, ended.output
    assert ended.stderr.splitlines()[-1] == "interrupted", ended.output
    assert ended.output.count("interrupted") == 1, ended.output
    assert TRACEBACK not in ended.output and "KeyboardInterrupt" not in ended.output, ended.output


# Counts the command's AWS calls (cutover_world's injector) and presses Ctrl-C (SIGINT to the process)
# as the N-th answer comes in (XV_SIGINT_AFTER=N), through botocore's after-call event of every client:
# the interruption lands while botocore still handles that answer.
SIGINT_INJECTOR = cutover_world.INJECTOR + '''
import botocore.session

_create_client = botocore.session.Session.create_client
_sigint_after = int(os.environ.get("XV_SIGINT_AFTER") or 0)
_seen = [0]


def _after_call(**kwargs):
    _seen[0] += 1
    if _seen[0] == _sigint_after:
        os.kill(os.getpid(), signal.SIGINT)


def _client_that_interrupts(self, *args, **kwargs):
    client = _create_client(self, *args, **kwargs)
    client.meta.events.register("after-call", _after_call)
    return client


botocore.session.Session.create_client = _client_that_interrupts
'''


def write_sigint_injector(folder):
    """Writes SIGINT_INJECTOR as sitecustomize.py into `folder`; the environment that loads it into a
    command run (XV_SIGINT_AFTER and cutover_world's XV_* variables steer it)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(SIGINT_INJECTOR)
    return {"PYTHONPATH": str(folder)}
