"""Fault tables run their many short worlds side by side, each on a Resource Manager stand-in of its
own: the SDK's retries wait real seconds in a command's process, so one world after another would
take minutes."""
import os
import subprocess
import sys

from fakes.arm import side_by_side, stand_ins

POOL = 5


def on_pool(points, check):
    """Runs check(fake, point) for every point, POOL at a time, each on a stand-in of its own; every
    failure is reported."""
    with stand_ins(min(POOL, len(points))) as fakes:
        failures = side_by_side(fakes, points, check)
    assert not failures, "\n".join(failures)


def run_module(name, *args, cwd, env, stdin=None):
    """python -m name args... in cwd, the test's environment plus env (None removes a variable);
    (status, stdout, stderr)."""
    full = {**os.environ, **env}
    full = {k: v for k, v in full.items() if v is not None}
    proc = subprocess.run([sys.executable, "-m", name, *map(str, args)], cwd=cwd, env=full, input=stdin,
                          capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr
