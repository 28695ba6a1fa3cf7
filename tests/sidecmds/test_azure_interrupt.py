"""Ctrl-C in the middle of an Azure command: the pre-staging is stopped while the Resource Manager
takes its time over the subnet's change. One line, status 130, no traceback; the rerun finishes the
job and its revert puts every subnet back."""
import threading

import yaml

from arm.stage.stageworld import SECRET_ENV, azure_yaml, state, table_of
from sidecmds.operator_session import Live, assert_interrupted


def test_ctrl_c_while_a_write_is_answered_then_rerun_and_revert(arm, tmp_path):
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    before = state(arm)
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(azure_yaml(arm, tmp_path / "out",
                                              [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])))
    env = {**arm.env(), SECRET_ENV: arm.SECRET}

    arrived, release = threading.Event(), threading.Event()

    def slow(call):
        arrived.set()
        release.wait(30)

    arm.on("PUT", "*/virtualNetworks/spoke1/subnets/app", arm.Hook(slow))
    live = Live(["-m", "xv.arm.prestage", "--yaml_file", path], tmp_path, env=env)
    assert arrived.wait(60), live.finish().output
    live.interrupt()
    ended = live.finish()
    release.set()
    assert_interrupted(ended)
    assert arm.SECRET not in ended.output

    again = Live(["-m", "xv.arm.prestage", "--yaml_file", path], tmp_path, env=env).finish()
    assert again.status == 0, again.output
    assert table_of(arm, vnet["id"] + "/subnets/app") == "spoke1-rt0"
    reverted = Live(["-m", "xv.arm.prestage", "--yaml_file", path, "--revert"], tmp_path, env=env).finish()
    assert reverted.status == 0, reverted.output
    assert state(arm) == before
