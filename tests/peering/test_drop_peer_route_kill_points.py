"""The peering-route command killed (SIGKILL) right after any one of its AWS requests leaves a
record from which --revert, run at most twice, puts every peering route back in both VPCs."""
import shutil
import sys
from pathlib import Path

from fakes.controller import Answer
from peering.peerworld import ENV, REVERT_JSON, SPOKE_ACCOUNT, seed, write_yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import cutover_world  # noqa: E402

KILLED = -9


def test_forward_run_killed_after_each_aws_request(aws_server, controller, run, tmp_path):
    inject = cutover_world.write_injector(str(tmp_path / "inject"))
    out, yaml_file = tmp_path / "out", tmp_path / "input.yaml"
    record = out / SPOKE_ACCOUNT / "tmp" / REVERT_JSON

    def fresh():
        aws_server.reset()
        shutil.rmtree(out, ignore_errors=True)
        world = seed()
        controller.on("get_gateway_info", Answer.ok({"vpc_id": world.transit}))
        write_yaml(yaml_file, out, controller.host, world)
        return world

    def command(*args, **env):
        return run.module("xv.drop_peer_route", "--yaml_file", yaml_file, *args, env={**ENV, **inject, **env})

    fresh()
    count = tmp_path / "count"
    assert command(XV_COUNT_FILE=str(count)).status == 0
    total = int(count.read_text())
    for n in range(1, total + 1):
        world = fresh()
        before = world.tables()
        r = command(XV_KILL_AFTER=str(n))
        assert r.status == KILLED, (n, r.output)
        for _ in (1, 2):
            r = command("--revert")
            if r.status == 0 and not record.exists():
                break
        assert r.status == 0 and not record.exists(), (n, r.output)
        assert world.tables() == before, f"killed after request {n} of {total}"
