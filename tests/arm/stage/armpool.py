"""Fault tables run their many short worlds side by side, each on a Resource Manager stand-in of its
own: the SDK's retries wait real seconds in a command's process, so one world after another would
take minutes."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from fakes.arm import ArmFake

POOL = 5


def on_pool(points, check):
    """Runs check(fake, point) for every point, POOL at a time, each on a fresh stand-in of its own;
    the first failure is raised."""
    fakes = [ArmFake().start() for _ in range(min(POOL, len(points)))]
    free = list(fakes)
    import threading
    lock = threading.Lock()

    def one(point):
        with lock:
            fake = free.pop()
        try:
            fake.reset()
            check(fake, point)
        finally:
            with lock:
                free.append(fake)

    try:
        with ThreadPoolExecutor(len(fakes)) as pool:
            for future in [pool.submit(one, p) for p in points]:
                future.result()
    finally:
        for fake in fakes:
            fake.stop()


def run_module(name, *args, cwd, env, stdin=None):
    """python -m name args... in cwd, the test's environment plus env (None removes a variable);
    (status, stdout, stderr)."""
    full = {**os.environ, **env}
    full = {k: v for k, v in full.items() if v is not None}
    proc = subprocess.run([sys.executable, "-m", name, *map(str, args)], cwd=cwd, env=full, input=stdin,
                          capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr
