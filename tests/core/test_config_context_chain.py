"""Configuration context (fresh process per scenario: it is a process singleton) and the gateway
CIDR validator chain."""
import ipaddress
import logging
import textwrap

import pytest


def run_py(run, src):
    result = run.code(textwrap.dedent(src))
    assert result.status == 0, result.output
    return result.stdout


def test_context_singleton_and_fallback(run):
    out = run_py(run, """
        from xv.core.ConfigContext import ConfigContext
        a = ConfigContext(); b = ConfigContext()
        assert a is b and ConfigContext.instance is a and ConfigContext.logger.name == "xv.core.ConfigContext"
        assert a.isDryRun() is False
        b.setDryRun(); b.setDryRun(); assert a.isDryRun() is True
        try:
            ConfigContext(1)
        except TypeError:
            print("args refused")
        y = {"config": {"g": "G", "k": "global", "lst": [1]}}
        a.setGlobalContext(y)
        a.setAccountContext({"k": "account", "a": "A"})
        vpc = {"k": None}
        a.setVpcContext(vpc)
        print(a.getVpcContext("k"), a.getVpcContext("a"), a.getVpcContext("g"), a.getAccountContext("k"), a.getGlobalContext("k"))
        y["config"]["new"] = 1; y["config"]["lst"].append(2); vpc["later"] = "seen"
        print(a.getVpcContext("lst"), a.getVpcContext("later"))
        for look in (a.getVpcContext, a.getAccountContext, a.getGlobalContext):
            try:
                look("new")
            except Exception as e:
                print(type(e).__name__, e)
        try:
            a.setVpcContext(None)
        except TypeError as e:
            print("TypeError", e)
        print(a.getVpcContext("later"))
    """)
    assert out.splitlines() == [
        "args refused",
        "None A G account global",
        "[1, 2] seen",
        "Exception **Fatal: key new not found in context**",
        "Exception **Fatal: key new not found in context**",
        "Exception **Fatal: key new not found in context**",
        "TypeError Argument 'vpc' has incorrect type (expected dict, got NoneType)",
        "seen",
    ]


def test_context_levels_not_set(run):
    out = run_py(run, """
        from xv.core.ConfigContext import ConfigContext
        c = ConfigContext()
        try:
            c.getVpcContext("x")
        except AttributeError:
            print("AttributeError")
        try:
            c.setGlobalContext({"config": None})
        except TypeError:
            print("TypeError", c._yaml)
    """)
    assert out.splitlines() == ["AttributeError", "TypeError {'config': None}"]


@pytest.fixture
def context():
    from xv.core.ConfigContext import ConfigContext
    ctx = ConfigContext()
    ctx.setGlobalContext({"config": {}})
    ctx.setAccountContext({})
    return ctx


@pytest.fixture
def chain():
    from xv.core.QrvnCidrChecker import QrvnCidrValidation
    return QrvnCidrValidation.getQrvnCidrChecker()


def errors(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "xv.core.QrvnCidrChecker" and r.levelno == logging.ERROR]


def net(text):
    return ipaddress.ip_network(text)


def test_chain_shape():
    from xv.core import QrvnCidrChecker as q
    head = q.QrvnCidrValidation.getQrvnCidrChecker()
    assert head is q.QrvnCidrValidation.getQrvnCidrChecker() and isinstance(head, q.QrvnCidrChecker)
    assert head._next_validator is q.QrvnCidrValidation._QRVN_CIDR_LIST_VALIDATOR
    assert q.QrvnCidrValidation._QRVN_CIDR_LIST_VALIDATOR._next_validator is None
    for abstract in (q.Validator, q.AbstractValidator):
        with pytest.raises(TypeError):
            abstract()
    other = q.QrvnCidrListValidator()
    assert q.QrvnCidrChecker().set_next(validator=other) is other


EMPTY = object()


@pytest.mark.parametrize("vpc,request_cidr,expected", [
    ({"qrvn_cidr": "10.0.0.0/16", "add_vpc_cidr": False}, "10.0.1.0/24",
     ["  **Error** existing subnet cidr 10.0.1.0/24 overlaps qrvn_cidr 10.0.0.0/16"]),
    ({"qrvn_cidr": "10.0.0.0/16", "add_vpc_cidr": 0}, "10.0.1.0/24",
     ["  **Error** existing subnet cidr 10.0.1.0/24 overlaps qrvn_cidr 10.0.0.0/16"]),
    ({"qrvn_cidr": "10.0.0.0/16", "add_vpc_cidr": True}, "10.0.1.0/24", []),
    ({"qrvn_cidr": "10.0.0.0/16", "add_vpc_cidr": None}, "10.0.1.0/24", []),
    ({"qrvn_cidr": "10.0.0.0/24", "add_vpc_cidr": False}, "10.0.1.0/24", []),
    ({"qrvn_cidr": "fd00::/64", "add_vpc_cidr": False}, "10.0.1.0/24", []),
    ({"qrvn_cidr": None, "qrvn_cidrs": ["10.0.0.0/24", "192.168.0.0/16", "10.0.1.0/25"]}, "10.0.0.0/23",
     ["  **Error** existing subnet cidr 10.0.0.0/23 overlaps qrvn_cidr 10.0.0.0/24",
      "  **Error** existing subnet cidr 10.0.0.0/23 overlaps qrvn_cidr 10.0.1.0/25"]),
    ({"qrvn_cidr": None, "qrvn_cidrs": []}, "10.0.0.0/23", []),
    ({"qrvn_cidr": None, "qrvn_cidrs": None}, "10.0.0.0/23", []),
])
def test_validate(context, chain, caplog, vpc, request_cidr, expected):
    caplog.set_level(logging.DEBUG)
    context.setVpcContext(vpc)
    assert chain.validate(net(request_cidr)) is None
    assert errors(caplog) == expected


def test_validate_failures(context, chain, caplog):
    context.setVpcContext({"qrvn_cidr": None})
    with pytest.raises(Exception, match=r"\*\*Fatal: key qrvn_cidrs not found in context\*\*"):
        chain.validate(net("10.0.0.0/24"))
    context.setVpcContext({"qrvn_cidr": "10.0.0.1/24", "add_vpc_cidr": True})
    with pytest.raises(ValueError):
        chain.validate(subnet_cidr_ipaddr=net("10.0.0.0/24"))
    assert errors(caplog) == []


def test_overlap_ends_command_with_40(run):
    """Under the logging configuration the overlap reaches the exit-status handler."""
    result = run.code(textwrap.dedent("""
        import ipaddress, logging.config, sys
        from xv.logsetup import logging_config
        from xv.core.ProcessExitStatus import ProcessExitStatus
        from xv.core.ConfigContext import ConfigContext
        from xv.core.QrvnCidrChecker import QrvnCidrValidation
        for h in logging_config["handlers"].values():
            if "filename" in h:
                h["filename"] = h["filename"].split("/")[-1]
        logging.config.dictConfig(logging_config)
        c = ConfigContext()
        c.setGlobalContext({"config": {"add_vpc_cidr": False}})
        c.setAccountContext({"qrvn_cidr": "10.0.0.0/16"})
        c.setVpcContext({})
        QrvnCidrValidation.getQrvnCidrChecker().validate(ipaddress.ip_network("10.0.3.0/24"))
        sys.exit(ProcessExitStatus().getStatus())
    """))
    assert result.status == 40, result.output
    assert "existing subnet cidr 10.0.3.0/24 overlaps qrvn_cidr 10.0.0.0/16" in result.output
