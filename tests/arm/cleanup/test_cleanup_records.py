"""The cleanup's record of removals to finish (<account>/tmp/cleanup-record.json) as a rerun reads it:
checked whole before the first change, a damaged one refused with one line naming the file and kept
as it is; what the current code writes passes; a temporary file left by a run killed inside the record
write is gone after the next run."""
import copy
import json
import signal

import pytest

import azure_cleanup_world as cw
import azure_world as aw
from armclean_helpers import LAUNCHER, assert_clean_output, changes

S1, S2 = "00000000-0000-0000-0000-000000000001", aw.SUB2
RECORD = "azure-app/tmp/cleanup-record.json"


def peering_map(peering_id, remote_vnet_id):
    return {"id": peering_id, "name": peering_id.rsplit("/", 1)[1], "allow_virtual_network_access": True,
            "allow_forwarded_traffic": False, "allow_gateway_transit": False, "use_remote_gateways": True,
            "remote_virtual_network": {"id": remote_vnet_id}}


def whole_record(app):
    """A record of the app1 world in the form the command writes: the pair p1 / hub-to-app1 and the
    public IP of app1's gateway."""
    pair = {"localSubscriptionId": S1, "localRgName": "rg-app", "localVnetName": "app1", "localPeeringName": "p1",
            "localPeering": peering_map(f"{app.app}/virtualNetworkPeerings/p1", app.hub),
            "remoteSubscriptionId": S2, "remoteRgName": "rg-hub", "remoteVnetName": "hub",
            "remotePeeringName": "hub-to-app1",
            "remotePeering": peering_map(f"{app.hub}/virtualNetworkPeerings/hub-to-app1", app.app),
            "removeRemoteLock": True}
    ip = f"/subscriptions/{S1}/resourceGroups/rg-ip/providers/Microsoft.Network/publicIPAddresses/app1-ergw-ip"
    return {"peerings": [pair], "publicIps": [{"gatewayId": app.gateway, "publicIpId": ip, "vnetName": "app1"}]}


def damage(record, case):
    """The record altered as `case` says; returns the value to store."""
    pair, ip = record["peerings"][0], record["publicIps"][0]
    if case == "top level a list":
        return [pair]
    if case == "peerings a mapping":
        record["peerings"] = {"p1": pair}
    elif case == "peerings misspelt":
        record["peering"] = record.pop("peerings")
    elif case == "publicIps missing":
        del record["publicIps"]
    elif case == "unknown kind":
        record["routeTables"] = []
    elif case == "entry a string":
        record["peerings"] = ["p1"]
    elif case == "entry missing a key":
        del pair["remoteRgName"]
    elif case == "entry with an unknown key":
        pair["removeRemoteLok"] = True
    elif case == "subscription id a number":
        pair["remoteSubscriptionId"] = 2
    elif case == "peering map a list":
        pair["localPeering"] = [pair["localPeering"]]
    elif case == "peering id of a VNet":
        pair["localPeering"]["id"] = pair["localPeering"]["remote_virtual_network"]["id"]
    elif case == "name that leaves its path":
        pair["remotePeeringName"] = "../hub-to-app1"
    elif case == "lock switch a text":
        pair["removeRemoteLock"] = "yes"
    elif case == "public IP id of a gateway":
        ip["publicIpId"] = ip["gatewayId"]
    elif case == "public IP entry without gateway":
        del ip["gatewayId"]
    elif case == "pair joining a VNet to itself":
        pair.update(remoteSubscriptionId=S1, remoteRgName="rg-app", remoteVnetName="app1")
    elif case == "pair of a subscription the YAML does not list":
        # the hub account's record: its local end is the hub's
        local = {k[len("local"):]: pair[k] for k in list(pair) if k.startswith("local")}
        for k in local:
            pair["local" + k], pair["remote" + k] = pair["remote" + k], local[k]
    elif case == "public IP of a subscription the YAML does not list":
        for key in ("gatewayId", "publicIpId"):
            ip[key] = ip[key].replace(S1, S2)
    elif case == "public IP alone in another subscription":
        ip["publicIpId"] = ip["publicIpId"].replace(S1, S2)
    elif case == "peering name percent-encoded":
        pair["localPeeringName"] = "p%31"
    elif case == "resource group percent-encoded":
        pair["remoteRgName"] = "rg%2Dhub"
    elif case == "VNet name of 81 characters":
        pair["localVnetName"] = "a" * 81
    elif case == "public IP name percent-encoded":
        ip["publicIpId"] = ip["publicIpId"].replace("app1-ergw-ip", "app1-ergw%2Dip")
    return record


@pytest.mark.parametrize("case, why", [
    ("top level a list", "it must be a mapping, not list"),
    ("peerings a mapping", "peerings must be a list, not dict"),
    ("peerings misspelt", "it holds the unknown member 'peering'"),
    ("publicIps missing", "missing member publicIps"),
    ("unknown kind", "it holds the unknown member 'routeTables'"),
    ("entry a string", "peerings[0] must be a mapping, not str"),
    ("entry missing a key", "missing peerings[0].remoteRgName"),
    ("entry with an unknown key", "peerings[0] holds the unknown key 'removeRemoteLok'"),
    ("subscription id a number", "peerings[0].remoteSubscriptionId must be a GUID text, not 2"),
    ("peering map a list", "peerings[0].localPeering must be a mapping, not list"),
    ("peering id of a VNet", "is not the id of a virtualNetworkPeerings resource"),
    ("name that leaves its path", "peerings[0].remotePeeringName '../hub-to-app1'"),
    ("lock switch a text", "peerings[0].removeRemoteLock must be true or false, not str"),
    ("public IP id of a gateway", "publicIps[0].publicIpId"),
    ("public IP entry without gateway", "missing publicIps[0].gatewayId"),
    ("pair joining a VNet to itself", f"peerings[0] joins VNet app1 (rg-app in {S1}) to itself"),
    ("pair of a subscription the YAML does not list",
     f"peerings[0].localSubscriptionId '{S2}' is no subscription the YAML lists for this account ({S1})"),
    ("public IP of a subscription the YAML does not list",
     f"publicIps[0].gatewayId subscription '{S2}' is no subscription the YAML lists"),
    ("public IP alone in another subscription",
     f"publicIps[0].publicIpId subscription '{S2}' is no subscription the YAML lists"),
    ("peering name percent-encoded", "peerings[0].localPeeringName 'p%31' is no valid Azure resource name"),
    ("resource group percent-encoded",
     "peerings[0].remoteRgName 'rg%2Dhub' is no valid Azure resource group name"),
    ("VNet name of 81 characters", "peerings[0].localVnetName 'aaaa"),
    ("public IP name percent-encoded",
     "publicIps[0].publicIpId part 'app1-ergw%2Dip' is no valid Azure resource name"),
    ("not JSON", "it cannot be read: "),
])
def test_a_damaged_record_ends_the_run_before_any_change_and_stays(app, arm, cleanup, case, why):
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    path = cleanup.output / RECORD
    path.parent.mkdir(parents=True, exist_ok=True)
    text = "{\"peerings\": [" if case == "not JSON" else json.dumps(damage(whole_record(app), case), indent=2)
    path.write_text(text)
    r = cleanup()
    # the status of a run that logged an ERROR, as for any record the cleanup cannot use
    assert r.status == 40, r.output
    assert_clean_output(r, arm)
    errors = [line for line in r.stderr.splitlines() if "**Error**" in line]
    assert len(errors) == 1, errors
    assert f"cleanup record {path} cannot be used: " in errors[0] and why in errors[0], errors
    assert changes(arm) == []
    assert path.read_text() == text
    assert (cleanup.output / "azure-app/tmp/revert.json").exists()
    assert "- Delete" not in r.stderr


def test_the_whole_record_of_the_table_is_accepted(app, cleanup, monkeypatch, tmp_path):
    """The table's base record passes the check, so each case above fails for its one damage."""
    from xv.arm.teardownlib import CleanUp
    path = tmp_path / "cleanup-record.json"
    path.write_text(json.dumps(whole_record(app)))
    assert CleanUp.checkRecord(str(path), str(tmp_path)) is None
    assert CleanUp.checkRecord(str(path), str(tmp_path), (S1,)) is None
    old = copy.deepcopy(whole_record(app))
    del old["publicIps"][0]["vnetName"], old["peerings"][0]["removeRemoteLock"]  # as earlier runs wrote them
    path.write_text(json.dumps(old))
    assert CleanUp.checkRecord(str(path), str(tmp_path)) is None
    assert CleanUp.checkRecord(str(path), str(tmp_path), (S1,)) is None


@pytest.mark.parametrize("subscriptions, refused", [
    (None, False),  # not checked
    ((S1,), False),
    ((S1.upper(),), False),  # a subscription id is the same in either case
    ((S2, S1), False),
    ((S2,), True),  # the remote end's subscription alone does not make the pair the account's
    ((), True),
])
def test_the_account_subscriptions_a_record_is_checked_against(app, tmp_path, subscriptions, refused):
    from xv.arm.teardownlib import CleanUp
    path = tmp_path / "cleanup-record.json"
    path.write_text(json.dumps(whole_record(app)))
    if not refused:
        assert CleanUp.checkRecord(str(path), str(tmp_path), subscriptions) is None
        return
    with pytest.raises(ValueError, match=f"peerings\\[0\\].localSubscriptionId '{S1}' is no subscription"):
        CleanUp.checkRecord(str(path), str(tmp_path), subscriptions)


def test_a_record_written_by_the_cleanup_is_read_back_and_finished(app, arm, cleanup):
    """Both kinds of entry, as a run whose deletes failed leaves them, pass the check of the rerun: the
    public IP of app1's gateway, and the hub's end of a peering of the second app1 (rg-app2)."""
    cw.peer(arm, app.second, "p2", app.hub, "hub-to-app1b")
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    arm.on("DELETE", "*/publicipaddresses/app1-ergw-ip", arm.Error(409, "Conflict", "not now"))
    arm.on("DELETE", "*/virtualnetworkpeerings/hub-to-app1b", arm.Operation("Failed"))
    first = cleanup()
    assert first.status == 40, first.output
    record = json.loads((cleanup.output / RECORD).read_text())
    assert [p["remotePeeringName"] for p in record["peerings"]] == ["hub-to-app1b"]
    assert [p["publicIpId"].rsplit("/", 1)[1] for p in record["publicIps"]] == ["app1-ergw-ip"]

    again = cleanup()
    assert again.status == 0, again.output
    assert "- Finish removals recorded by an earlier run" in again.stderr
    assert not (cleanup.output / RECORD).exists()
    assert arm.get(f"{app.hub}/virtualNetworkPeerings/hub-to-app1b") is None
    assert arm.get(record["publicIps"][0]["publicIpId"]) is None


# The launcher, killed inside its first write of the cleanup record: the temporary file is written,
# the rename never happens.
KILLED_IN_RECORD_WRITE = r"""
import os, signal
rename = os.replace

def replace(src, dst, *args, **kwargs):
    if str(dst).endswith("cleanup-record.json"):
        os.kill(os.getpid(), signal.SIGKILL)
    return rename(src, dst, *args, **kwargs)

os.replace = replace
""" + LAUNCHER


def test_a_kill_inside_the_record_write_leaves_no_temporary_file_after_the_rerun(app, arm, cleanup, run):
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    folder = cleanup.output / "azure-app/tmp"
    killed = run.code(KILLED_IN_RECORD_WRITE, "--yaml_file", cleanup.yaml.name, env=cleanup.env())
    assert killed.status == -signal.SIGKILL, killed.output
    assert [p.name for p in folder.glob(".xv-*.tmp")], sorted(p.name for p in folder.iterdir())
    assert not (folder / "cleanup-record.json").exists()

    again = cleanup()
    assert again.status == 0, again.output
    assert not list(folder.glob(".xv-*.tmp")) and not (folder / "cleanup-record.json").exists()
    assert arm.get(f"{app.app}/virtualNetworkPeerings/p1") is None
    assert arm.get(f"{app.hub}/virtualNetworkPeerings/hub-to-app1") is None


def test_a_recorded_pair_that_cannot_be_finished_names_both_vnets_and_stays(app, arm, cleanup):
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    arm.on("DELETE", "*/virtualnetworkpeerings/hub-to-app1", arm.Operation("Failed"),
           arm.Error(409, "Conflict", "still refused"))
    first = cleanup()
    assert first.status == 40, first.output
    record = (cleanup.output / RECORD).read_text()
    again = cleanup()
    assert again.status == 40, again.output
    assert ("  **Error** recorded peering pair p1 of VNet app1 and hub-to-app1 of VNet hub not finished: deletion "
            "of peering hub-to-app1 of VNet hub failed: (Conflict) still refused") in again.stderr, again.output
    assert (cleanup.output / RECORD).read_text() == record
