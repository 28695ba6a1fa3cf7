"""A cut-over or its revert killed (SIGKILL) right after any one of its AWS requests leaves a record
from which --revert, run at most twice, puts every association, route, transit-gateway route and
propagation back and the VPC files byte for byte."""
from cutover.pool import on_pool

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9


def requests_of(acc, inject, tmp_path, *args):
    """The number of AWS requests a complete run of the command sends."""
    count = tmp_path / "count"
    r = acc.cutover(*args, env={**inject, "XV_COUNT_FILE": str(count)})
    assert r.status == 0, r.output
    return int(count.read_text())


def revert_until_done(acc):
    """--revert, and once more when the first did not finish the record; the second must."""
    for _ in (1, 2):
        r = acc.cutover("--revert")
        if r.status == 0 and not acc.revert_json().exists():
            return
    raise AssertionError(f"two reverts did not finish: {r.status}\n{r.output}")


def assert_restored(acc, before, files_before, where):
    assert acc.snapshot() == before, where
    files_now = acc.files()
    for path, data in files_before.items():
        assert files_now.get(path) == data, (where, path)


def test_forward_run_killed_after_each_aws_request(pooled_account, inject, tmp_path):
    total = requests_of(pooled_account(0), inject, tmp_path, *OPTIONS)

    def killed_after(i, n):
        acc = pooled_account(i)
        before, files_before = acc.snapshot(), acc.files()
        r = acc.cutover(*OPTIONS, env={**inject, "XV_KILL_AFTER": str(n)})
        assert r.status == KILLED, (n, r.output)
        revert_until_done(acc)
        assert_restored(acc, before, files_before, f"killed after request {n} of {total}")

    on_pool(range(1, total + 1), killed_after)


def test_revert_killed_after_each_aws_request(pooled_account, inject, tmp_path):
    acc = pooled_account(0)
    assert acc.cutover(*OPTIONS).status == 0
    total = requests_of(acc, inject, tmp_path, "--revert")

    def killed_after(i, n):
        acc = pooled_account(i)
        before, files_before = acc.snapshot(), acc.files()
        assert acc.cutover(*OPTIONS).status == 0
        r = acc.cutover("--revert", env={**inject, "XV_KILL_AFTER": str(n)})
        assert r.status == KILLED, (n, r.output)
        revert_until_done(acc)
        assert_restored(acc, before, files_before, f"revert killed after request {n} of {total}")

    on_pool(range(1, total + 1), killed_after)
