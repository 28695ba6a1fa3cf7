"""Every key of the example YAML files carries a comment an operator can act on: on the key's own line,
or on the comment lines directly above it (written no deeper than the key). A key repeated in a later
entry of a list means what it means in the first entry, so the first one carries the comment. A comment
that only names the key ("settings key module_name") does not count. The keys of a mapping that
holds names as keys (a VNet name to its CIDRs) are data, not settings."""
import re
from pathlib import Path

import pytest
import yaml

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
YAML_EXAMPLES = sorted(p.name for p in EXAMPLES.glob("*.yaml"))
# mappings whose keys are names given by the operator: (file, path of the mapping)
DATA_MAPPINGS = {("vnet_cidr_ops.yaml", ("vnet_cidr", "[]", "vnets"))}
# words a comment must hold besides the key's own name
MIN_WORDS = 3


def keys_of(node, path=()):
    """(path, key node) of every mapping key under `node`, in the file's order; a list entry adds "[]"."""
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            here = path + (key.value,)
            yield here, key
            yield from keys_of(value, here)
    elif isinstance(node, yaml.SequenceNode):
        for item in node.value:
            yield from keys_of(item, path + ("[]",))


def comment_of(lines, key):
    """The comment that explains the key at `key` (a key node): the text after its value on its own
    line, else the comment lines directly above it that start no deeper than the key; "" for none."""
    line = lines[key.start_mark.line]
    rest = line[key.end_mark.column:]
    found = re.search(r"(^|\s)#(.*)$", rest)
    if found:
        return found[2].strip()
    above = []
    for number in range(key.start_mark.line - 1, -1, -1):
        text = lines[number]
        stripped = text.lstrip()
        if not stripped.startswith("#") or len(text) - len(stripped) > key.start_mark.column:
            break
        above.insert(0, stripped[1:].strip())
    return " ".join(above)


def unexplained(name, text):
    """The keys of the example `name` (given as `text`) whose first appearance has no comment that
    says more than the key's name, as "path: comment"."""
    lines = text.splitlines()
    seen, missing = set(), []
    for path, key in keys_of(yaml.compose(text)):
        if (name, path[:-1]) in DATA_MAPPINGS or path in seen:
            continue
        seen.add(path)
        comment = comment_of(lines, key)
        words = [w for w in re.findall(r"[\w.\-/]+", comment) if w != key.value and w.lower() != "key"]
        if len(words) < MIN_WORDS:
            missing.append(f"{'.'.join(path)}: {comment!r}")
    return missing


@pytest.mark.parametrize("name", YAML_EXAMPLES)
def test_every_key_of_the_example_is_explained(name):
    text = (EXAMPLES / name).read_text()
    assert unexplained(name, text) == []


# A fault the check must see: a key without a comment, one whose only comment belongs to the key above
# (written deeper, as a continued comment), one whose comment merely names it, and a repeated key left
# bare in a first entry; what it must let pass: the comment above at the key's depth, a later entry.
CASES = {
    "no comment": ("a: 1          # the first value, default 1\nb: 2\n", ["b: ''"]),
    "continued comment of the key above": (
        "a: 1          # the first value, default 1\n"
        "              # and more about a\n"
        "b: 2\n", ["b: ''"]),
    "comment that only names the key": ("a: 1          # settings key a\n", ["a: 'settings key a'"]),
    "comment above at the key's depth": ("# the first value, default 1\na: 1\n", []),
    "a later entry of a list": ("items:        # the entries, default none\n"
                                "  - n: 1     # the entry's number, default 0\n"
                                "  - n: 2\n", []),
    "a first entry left bare": ("items:        # the entries, default none\n"
                                "  - n: 1\n"
                                "  - n: 2     # the entry's number, default 0\n", ["items.[].n: ''"]),
}


@pytest.mark.parametrize("case", CASES)
def test_the_check_finds_a_key_left_without_a_comment(case):
    text, missing = CASES[case]
    assert unexplained("sample.yaml", text) == missing


# ---- what the AWS example's comments say a switch takes, as the cut-over's check takes it ---------

# (key, level, value, a phrase of the key's comment in the example that says so, taken)
SAID = [
    ("enable_spoke_egress", "config", None, "null here is false", True),
    ("enable_spoke_egress", "vpc", 1, "true or false (1 or 0)", True),
    ("enable_spoke_egress", "vpc", 2, '2, "true", "yes" ... are refused', False),
    ("enable_spoke_egress", "vpc", "true", '2, "true", "yes" ... are refused', False),
    ("enable_spoke_egress", "account", "yes", '2, "true", "yes" ... are refused', False),
    ("customized_single_ip_snat", "config", None, "null here is false", True),
    ("customized_single_ip_snat", "vpc", None, "a VPC's null is refused", False),
    ("az_affinity", "config", None, "null here is false", True),
    ("import_resources", "config", None, "null is refused", False),
    ("max_hpe_performance", "vpc", "true", 'null or the text "true"', True),
    ("max_hpe_performance", "vpc", 1, '1 or "yes" are refused', False),
]


def aws_comment(key):
    """The comment of the AWS example's config key."""
    text = (EXAMPLES / "aws.yaml").read_text()
    lines = text.splitlines()
    for path, node in keys_of(yaml.compose(text)):
        if path == ("config", key):
            # the comment runs on over the lines below the key written as its continuation
            first = node.start_mark.line
            column = lines[first].index("#")
            said = [lines[first][column + 1:].strip()]
            for line in lines[first + 1:]:
                if len(line) <= column or line[:column].strip() or line[column] != "#":
                    break
                said.append(line[column + 1:].strip())
            return " ".join(said)
    raise AssertionError(f"config.{key} not in the example")


@pytest.mark.parametrize("key, level, value, phrase, taken", SAID, ids=[f"{r[1]}.{r[0]}={r[2]!r}" for r in SAID])
def test_the_example_says_what_the_check_takes(run, tmp_path, key, level, value, phrase, taken):
    assert phrase in aws_comment(key)
    data = yaml.safe_load((EXAMPLES / "aws.yaml").read_text())
    data["terraform"]["terraform_output"] = str(tmp_path / "out")
    data["quorvane"]["controller_ip"] = "127.0.0.1"
    account = data["account_info"][0]
    {"config": data["config"], "account": account, "vpc": account["regions"][0]["vpcs"][0]}[level][key] = value
    path = tmp_path / "aws.yaml"
    path.write_text(yaml.safe_dump(data))
    # no controller credential: a run whose input passes stops at the login, before any request
    r = run.module("xv.traffic_cutover", "--yaml_file", str(path), "--dry_run", timeout=120,
                   env={"quorvane_controller_user": None, "quorvane_controller_password": None})
    assert r.status == 1, r.output
    assert ("Missing Quorvane controller username" in r.output) == taken, r.output
    assert (f".{key} must be " in r.output) == (not taken), r.output
