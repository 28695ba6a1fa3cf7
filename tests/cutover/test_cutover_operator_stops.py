"""The cut-over as an operator stops it: the password prompt of --ctrl_user meets the end of its input
(no terminal and nothing piped in, Ctrl-D), or Ctrl-C comes at the prompt or in the middle of the run.
Each ends with one line and no traceback (status 1 for no password, 130 for Ctrl-C), and what the run
recorded before each change lets --revert put everything back."""

import pytest

from cutover.conftest import DRIVER
from cutover.pool import assert_restored, on_pool, revert_until_done
from sidecmds.operator_session import TRACEBACK, Live, assert_interrupted, write_sigint_injector

PROMPT = "Quorvane Controller Password:"
OPTIONS = ("--rm_static_route", "--rm_propagated_route")
# What getpass itself says when it cannot keep a typed password from being echoed.
GETPASS_NOTICE = "Warning: Password input may be echoed."


def start(acc, *args, stdin="pipe", env=None):
    """The cut-over of the account with --ctrl_user and no password in the environment."""
    env = {**acc.env, "quorvane_controller_password": None, **(env or {})}
    return Live(["-c", DRIVER, "--yaml_file", acc.yaml, "--ctrl_user", "admin", *args], acc.run.cwd,
                env=env, stdin=stdin)


@pytest.mark.parametrize("stdin", ["closed", "devnull"])
def test_no_password_at_the_prompt_is_one_line_and_status_1(make_account, stdin):
    acc = make_account(n_vpcs=1, n_subnets=1)
    before, files_before = acc.snapshot(), acc.files()
    ended = start(acc, stdin=stdin).finish()
    assert ended.status == 1, ended.output
    assert ended.stdout.splitlines() == ["no password given"]
    assert TRACEBACK not in ended.output and "EOFError" not in ended.output
    # the command line's banner, getpass's notice and the prompt, ended by a line break
    assert ended.stderr.endswith(GETPASS_NOTICE + "\n" + PROMPT + "\n"), ended.stderr
    # nothing was asked of the controller, nothing changed
    assert acc.requests() == []
    assert acc.snapshot() == before and acc.files() == files_before
    assert not acc.revert_json().exists()


def test_ctrl_c_at_the_prompt_then_a_piped_password_runs(make_account):
    acc = make_account(n_vpcs=1, n_subnets=1)
    before, files_before = acc.snapshot(), acc.files()
    live = start(acc)
    live.wait_for(PROMPT)
    live.interrupt()
    assert_interrupted(live.finish())
    assert acc.requests() == []
    assert acc.snapshot() == before and acc.files() == files_before
    log = (acc.output / "log" / "xv.log").read_text()
    assert log.splitlines()[-1].endswith(" **Alert** interrupted")

    # the account lock went with the process; the password read from a pipe is used as typed
    live = start(acc)
    live.wait_for(PROMPT)
    live.type("typed-secret\n")
    ended = live.finish()
    assert ended.status == 0, ended.output
    logins = acc.requests("login")
    assert logins and logins[-1]["password"] == "typed-secret"
    for name in ("xv.log", "xv.alert.log"):
        assert "typed-secret" not in (acc.output / "log" / name).read_text()
    assert "typed-secret" not in ended.output


@pytest.fixture
def sigint_inject(tmp_path):
    return write_sigint_injector(tmp_path / "sigint-inject")


@pytest.mark.parametrize("phase", ["forward", "revert"])
def test_ctrl_c_after_any_aws_request_is_one_line_and_the_revert_restores(pooled_account, sigint_inject, tmp_path,
                                                                          phase):
    acc = pooled_account(0)
    args = OPTIONS if phase == "forward" else ("--revert",)
    if phase == "revert":
        assert acc.cutover(*OPTIONS).status == 0
    count = tmp_path / "count"
    r = acc.cutover(*args, env={**sigint_inject, "XV_COUNT_FILE": str(count)})
    assert r.status == 0, r.output
    total = int(count.read_text())

    def interrupted_after(i, n):
        acc = pooled_account(i)
        before, files_before = acc.snapshot(), acc.files()
        if phase == "revert":
            assert acc.cutover(*OPTIONS).status == 0
        r = acc.cutover(*args, env={**sigint_inject, "XV_SIGINT_AFTER": str(n)})
        where = f"Ctrl-C after request {n} of {total} ({phase})"
        assert_interrupted(r) if r.status == 130 else pytest.fail(f"{where}: {r.status}\n{r.output}")
        revert_until_done(acc)
        assert_restored(acc, before, files_before, where)

    # the first and the last request and every fifth between (the kill-point tests take every one;
    # here the run unwinds through its clean-ups, which must keep the record usable)
    points = sorted({1, total, *range(3, total, 5)})
    on_pool(points, interrupted_after)
