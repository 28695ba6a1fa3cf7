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

    SCRIPT = ("import sys, time, logging\n"
              "sys.path.insert(0, sys.argv[2])\n"
              "from fakes.moto_patches import fill_gaps\n"
              "fill_gaps()\n"
              "logging.getLogger('werkzeug').setLevel(logging.ERROR)\n"
              "from moto.server import ThreadedMotoServer\n"
              "ThreadedMotoServer(ip_address='127.0.0.1', port=int(sys.argv[1]), verbose=False).start()\n"
              "while True:\n"
              "    time.sleep(3600)\n")

    def __init__(self):
        from fakes.moto_server import free_port
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._proc = None

    def start(self):
        import os
        import subprocess
        import sys
        import time

        import requests
        tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self._proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT, str(self.port), tests],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                requests.get(f"{self.url}/moto-api/", timeout=2)
                return
            except requests.RequestException:
                time.sleep(0.2)
        raise RuntimeError("moto server did not start")

    def reset(self):
        import requests
        requests.post(f"{self.url}/moto-api/reset", timeout=30).raise_for_status()

    def stop(self):
        if self._proc:
            self._proc.kill()
            self._proc.wait()
