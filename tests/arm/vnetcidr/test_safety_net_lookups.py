"""The checks vnet_cidr_ops makes of its own, beyond the change itself, never fail a run: the search
for hub connections of a VNet without a hub peering (one Resource Graph query per subscription, and
the listings of the hubs it names) and the sync check of an unchanged VNet's peerings. When their
lookup is refused or left unanswered, one alert line says what was not checked and the run ends as it
would without them. A fault the VNet's own listing shows (a hub peering not connected, a peering end
out of sync) that cannot be put right stays an ERROR (40)."""
import pytest

from arm.vnetcidr.cidrworld import NEW, disconnect_hub_peering, lines_of

GRAPH = ("POST", "*/Microsoft.ResourceGraph/resources")


def refused(arm):
    return [arm.Error(403, "AuthorizationFailed", "the client may not read this")]


def dropped(arm):
    # the SDK sends a dropped request three more times
    return [arm.Drop()] * 4


def problem_lines(output):
    return lines_of(output, "**Alert**", "**Error**", "Traceback")


@pytest.mark.parametrize("cidr", [NEW, "10.1.0.0/16"], ids=["widened", "already-there"])
@pytest.mark.parametrize("where, answers", [
    (GRAPH, refused),
    (GRAPH, dropped),
    # the query names hub1's group; the listing of that group's hubs is refused
    (("GET", "*/resourceGroups/rg-hub/providers/Microsoft.Network/virtualHubs"), refused),
    # the connections of hub1 (connected to vnet-b only) are refused
    (("GET", "*/virtualHubs/hub1/hubVirtualNetworkConnections"), refused),
], ids=["query-refused", "query-dropped", "hubs-refused", "connections-refused"])
def test_a_failed_hub_lookup_is_one_alert_and_the_run_ends_as_without_it(make_world, where, answers, cidr):
    world = make_world(hub=False, hub_b=True)
    arm = world.arm
    method, glob = where
    arm.on(method, glob, *answers(arm))
    before = arm.snapshot()

    r = world.cidr_ops(world.cidr_yaml({"vnet-a": cidr}))

    assert r.status == 0, r.output
    problems = problem_lines(r.output)
    assert len(problems) == 1, r.output
    assert "**Alert** vnet vnet-a has no hub peering; virtual HUB connections to it not checked" in problems[0]
    if cidr == NEW:
        assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]
        assert world.remote_space(world.b, "b-to-a") == ["10.1.0.0/16", NEW]
        assert world.writes() == [("PUT", "vnet-a"), ("PUT", "b-to-a")]
    else:
        assert world.writes() == [] and arm.snapshot() == before
    world.assert_no_secret(r)


def test_one_refused_query_serves_every_vnet_of_the_subscription(make_world):
    """Neither VNet has a hub peering: the one query of the subscription is refused and not sent again;
    each VNet gets its alert line."""
    world = make_world(hub=False)
    world.arm.on(*GRAPH, *refused(world.arm))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW, "vnet-b": "10.8.0.0/16"}))
    assert r.status == 0, r.output
    queries = [c for c in world.arm.calls if c.method == "POST" and c.path.lower().endswith("/resources")]
    assert len(queries) == 1
    problems = problem_lines(r.output)
    assert len(problems) == 2, r.output
    assert "vnet vnet-a has no hub peering" in problems[0] and "vnet vnet-b has no hub peering" in problems[1]
    assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]
    assert world.prefixes(world.b) == ["10.2.0.0/16", "10.8.0.0/16"]


def test_a_hub_peering_shown_broken_whose_connection_cannot_be_looked_up_is_an_error(make_world):
    """Not the safety net: the listing shows vnet-a's hub peering disconnected, and the lookup of its
    connection (no hub named in the YAML: through the Resource Graph) is refused."""
    world = make_world(hub=True)
    disconnect_hub_peering(world)
    world.arm.on(*GRAPH, *refused(world.arm))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": "10.1.0.0/16"}))
    assert r.status == 40, r.output
    assert lines_of(r.output, "**Error**") and not lines_of(r.output, "**Alert**"), r.output
    assert "Traceback" not in r.output
    assert world.writes() == []


def peering_sync_level(world, vnet, name, level):
    doc = world.arm.get(vnet["id"])
    for p in doc["properties"]["virtualNetworkPeerings"]:
        if p["name"] == name:
            p["properties"]["peeringSyncLevel"] = level
    world.arm.seed(vnet["id"], doc)


@pytest.mark.parametrize("local_level, status", [("FullyInSync", 0), ("RemoteNotInSync", 40)])
def test_the_sync_check_of_an_unchanged_vnet(make_world, local_level, status):
    """vnet-a already holds the CIDR; the remote end of its peering cannot be listed. In sync as far as
    the listing shows: one alert, status 0. Its own end out of sync: a fault left, ERROR, 40."""
    world = make_world(hub=False)
    peering_sync_level(world, world.a, "a-to-b", local_level)
    world.arm.on("GET", "*/virtualNetworks/vnet-b/virtualNetworkPeerings", *refused(world.arm))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": "10.1.0.0/16"}))
    assert r.status == status, r.output
    assert "Traceback" not in r.output
    assert world.writes() == []
    if status == 0:
        problems = problem_lines(r.output)
        assert len(problems) == 1, r.output
        assert "**Alert** peering a-to-b of vnet vnet-a not checked for sync" in problems[0]
        assert "AuthorizationFailed" in problems[0] or "may not read" in problems[0]
    else:
        assert lines_of(r.output, "**Error**") and not lines_of(r.output, "**Alert**"), r.output
