"""Kill-point and fault tests run their many short worlds side by side, each on a moto server of its
own (the pool of tests/cutover/conftest.py)."""

POOL = 4


def on_pool(points, check):
    """Runs check(i, point) for every point, POOL at a time (i: the worker's server); the first
    failure is raised."""
    from concurrent.futures import ThreadPoolExecutor
    import queue

    free = queue.Queue()
    for i in range(POOL):
        free.put(i)

    def one(point):
        i = free.get()
        try:
            check(i, point)
        finally:
            free.put(i)

    with ThreadPoolExecutor(POOL) as pool:
        for future in [pool.submit(one, p) for p in points]:
            future.result()


def revert_until_done(acc):
    """--revert, and once more when the first did not finish the record; the second must."""
    for _ in (1, 2):
        r = acc.cutover("--revert")
        if r.status == 0 and not acc.revert_json().exists():
            return
    raise AssertionError(f"two reverts did not finish: {r.status}\n{r.output}")


def assert_restored(acc, before, files_before, where):
    """The AWS state and every file of the account folder as they were before the run."""
    assert acc.snapshot() == before, where
    files_now = acc.files()
    for path, data in files_before.items():
        assert files_now.get(path) == data, (where, path)


class MotoProcess:
    """moto's server in a process of its own (moto keeps its state per process, so servers that must
    not share it cannot be threads of one process), with the gap-fillers of fakes.moto_patches."""

    # the child binds a port the system picks (fakes.moto_server.MotoServer) and prints it: servers of
    # parallel test processes never race for a port
    SCRIPT = ("import sys, time, logging\n"
              "sys.path.insert(0, sys.argv[1])\n"
              "from fakes.moto_patches import fill_gaps\n"
              "fill_gaps()\n"
              "logging.getLogger('werkzeug').setLevel(logging.ERROR)\n"
              "from fakes.moto_server import MotoServer\n"
              "server = MotoServer()\n"
              "server.start()\n"
              "print(server.port, flush=True)\n"
              "while True:\n"
              "    time.sleep(3600)\n")

    def __init__(self):
        self.port = None
        self.url = None
        self._proc = None

    def start(self):
        import os
        import select
        import subprocess
        import sys

        tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self._proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT, tests], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self._proc.stdout], [], [], 60)
        line = self._proc.stdout.readline() if ready else ""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("moto server did not start")
        self.port = int(line)
        self.url = f"http://127.0.0.1:{self.port}"

    def reset(self):
        import requests
        requests.post(f"{self.url}/moto-api/reset", timeout=30).raise_for_status()

    def stop(self):
        if self._proc:
            self._proc.kill()
            self._proc.wait()
