"""A cut-over or its revert killed (SIGKILL) right after any one of its AWS requests leaves a record
from which --revert, run at most twice, puts every association, route, transit-gateway route and
propagation back and the VPC files byte for byte."""
from cutover.pool import assert_restored, on_pool, revert_until_done

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9


def requests_of(acc, inject, tmp_path, *args):
    """The number of AWS requests a complete run of the command sends."""
    count = tmp_path / "count"
    r = acc.cutover(*args, env={**inject, "XV_COUNT_FILE": str(count)})
    assert r.status == 0, r.output
    return int(count.read_text())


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
