"""A staged copy the cut-over library makes counts as one only once it is complete. A forward run killed
(SIGKILL) at any point inside the making of a copy (the table created, a route copied, the tag set)
leaves no half-made table that a later run maps as it is: after the README's recovery (--revert, then the
forward run) the staged tables are as an uninterrupted run leaves them, one per original table with
every route of its original, and every subnet sits on the copy of its former table."""
import json

import cutover_world as w
from cutover.pool import on_pool, revert_until_done

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9


def tags(table):
    return {t["Key"]: t["Value"] for t in table.get("Tags") or []}


def routes(table):
    """The routes a staged copy takes over from its original: (destination, target) of those made by hand."""
    return sorted((r.get("DestinationCidrBlock"), r.get("GatewayId")) for r in table.get("Routes") or []
                  if r.get("Origin") == "CreateRoute")


def vpc_tables(acc, v):
    return acc.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["RouteTables"]


def without_staged_copies_of(acc, v):
    for table in w.staged_copies(acc.ec2, v["vpc_id"]).values():
        acc.ec2.delete_route_table(RouteTableId=table)


def assert_as_uninterrupted(acc, v, before, where):
    tables = {t["RouteTableId"]: t for t in vpc_tables(acc, v)}
    originals = {t["RouteTableId"]: t for t in before["route_tables"] if t["VpcId"] == v["vpc_id"]}
    copies = {tags(t)[w.STAGED_TAG]: t for t in tables.values() if w.STAGED_TAG in tags(t)}
    # no table beside the originals and one copy of each
    assert sorted(tables) == sorted([*originals, *(c["RouteTableId"] for c in copies.values())]), where
    assert sorted(copies) == sorted(originals), where
    assert len(tables) == 2 * len(originals), where
    for original, copy in copies.items():
        assert routes(copy) == routes(originals[original]), (where, original)
    assert routes(originals[v["app"]]), "the world's custom table has a route of its own to lose"
    for s in v["subnets"]:
        former = w.route_table_of_in(before, s)
        now = w.route_table_of(acc.ec2, s)
        assert now == copies[former]["RouteTableId"], (where, s)
        assert routes(tables[now]) == routes(originals[former]), (where, s)


def test_a_forward_run_killed_inside_a_staged_copy_is_recovered_with_complete_copies(pooled_account, inject,
                                                                                     tmp_path):
    # the requests answered before the first copy is made: those of a run whose first CreateRouteTable is refused
    acc = pooled_account(0, n_vpcs=1, n_subnets=4)
    v = acc.world["vpcs"][0]
    without_staged_copies_of(acc, v)
    count = tmp_path / "count"
    r = acc.cutover(*OPTIONS, env={**inject, "XV_COUNT_FILE": str(count),
                                   "XV_REFUSE": json.dumps({"CreateRouteTable": "UnauthorizedOperation"})})
    assert r.status == 40, r.output
    first = int(count.read_text()) + 1
    # each copy: the table, one request per route of its original, the tag
    made = sum(2 + len(routes(t)) for t in acc.ec2.describe_route_tables(RouteTableIds=[v["main"], v["app"]])[
        "RouteTables"])

    def killed_at(i, n):
        acc = pooled_account(i, n_vpcs=1, n_subnets=4)
        v = acc.world["vpcs"][0]
        without_staged_copies_of(acc, v)
        before = acc.snapshot()
        r = acc.cutover(*OPTIONS, env={**inject, "XV_KILL_AFTER": str(n)})
        assert r.status == KILLED, (n, r.output)
        revert_until_done(acc)
        r = acc.cutover(*OPTIONS)
        assert r.status == 0, (n, r.output)
        where = f"killed after request {n}, inside the copies {first}..{first + made - 1}"
        assert_as_uninterrupted(acc, v, before, where)

    on_pool(range(first, first + made), killed_at)


def test_a_dry_run_names_a_half_made_copy_it_would_finish(make_account, inject):
    """A table a stopped run left half made is neither an original nor a copy: a dry run says the real run
    finishes it, and maps nothing to it."""
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False)
    v = acc.world["vpcs"][0]
    half = acc.ec2.create_route_table(VpcId=v["vpc_id"], TagSpecifications=[{
        "ResourceType": "route-table", "Tags": [{"Key": "xv:staging-copy-of", "Value": v["app"]}]}])[
        "RouteTable"]["RouteTableId"]
    before = acc.snapshot()
    r = acc.cutover("--dry_run", *OPTIONS)
    assert r.status == 0, r.output
    assert acc.snapshot() == before
    assert f"  staged copy of {v['app']} would be finished" in r.output
    assert f"  staged copy of {v['main']} would be created" in r.output
    assert half not in r.output
