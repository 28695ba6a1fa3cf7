"""The peering-route command killed (SIGKILL) right after any one of its AWS requests leaves a
record from which --revert, run at most twice, puts every peering route back in both VPCs."""

KILLED = -9


def test_forward_run_killed_after_each_aws_request(stop_points):
    total = stop_points.total()
    for n in range(1, total + 1):
        world = stop_points.fresh()
        before = world.tables()
        r = stop_points.command(XV_KILL_AFTER=str(n))
        assert r.status == KILLED, (n, r.output)
        stop_points.reverted(f"killed after request {n}")
        assert world.tables() == before, f"killed after request {n} of {total}"
