"""Subnet records and the subnets of a VPC: Terraform blocks, import and undo lines, naming."""
import copy
import io
import logging
from types import SimpleNamespace

import boto3
import hcl2
import pytest
from moto import mock_aws

from xv.route import Route
from xv.routingtable import RoutingTable
from xv.routingtables import RoutingTables
from xv.subnet import Subnet
from xv.subnets import Subnets
from fakes.hcl import hcl_text

REGION = {"region": "us-east-1", "alias": "spoke_us_east_1"}

EXAMPLE = (
    'resource "aws_subnet" "vpc-1-private-1" {\n'
    '  vpc_id = "vpc-1"\n'
    '  cidr_block = "10.0.1.0/24"\n'
    '  availability_zone = "us-east-1a"\n'
    '  tags = {\n'
    '    "Name" = "web"\n'
    '  }\n'
    '  provider = aws.spoke_us_east_1\n'
    '}\n'
    '\n')


def sdk_subnet(**over):
    """What the record reads of boto3's EC2 subnet resource."""
    fields = dict(subnet_id="subnet-1", map_public_ip_on_launch=False, availability_zone="us-east-1a",
                  cidr_block="10.0.1.0/24", vpc_id="vpc-1", tags=[{"Key": "Name", "Value": "web"}],
                  assign_ipv6_address_on_creation=False, customer_owned_ipv4_pool=None,
                  enable_dns64=False, ipv6_cidr_block_association_set=[], ipv6_native=False,
                  map_customer_owned_ip_on_launch=False, outpost_arn=None,
                  private_dns_name_options_on_launch={"HostnameType": "ip-name",
                                                      "EnableResourceNameDnsARecord": False,
                                                      "EnableResourceNameDnsAAAARecord": False})
    fields.update(over)
    return SimpleNamespace(**fields)


def block(subnet, ident=0):
    out = io.StringIO()
    subnet.toHcl(out, ident)
    return out.getvalue()


def named(name="vpc-1-private-1", **over):
    s = Subnet(sdk_subnet(**over), REGION)
    s.setResourceName(name)
    return s


def test_example_block_byte_for_byte_and_valid_hcl():
    text = block(named())
    assert text == EXAMPLE
    parsed = hcl2.loads(text)
    body = parsed["resource"][0]['"aws_subnet"']['"vpc-1-private-1"']
    assert hcl_text(body["vpc_id"]) == "vpc-1" and body["tags"] == {'"Name"': '"web"'}


def test_record_fields_in_order_and_deepcopy():
    s = Subnet(sdk_subnet(tags=None), REGION)
    assert list(vars(s)) == [
        "subnet_id", "map_public_ip_on_launch", "availability_zone", "cidr_block", "vpc_id", "tags",
        "tagKeyList", "assign_ipv6_address_on_creation", "customer_owned_ipv4_pool", "enable_dns64",
        "ipv6_cidr_block_association_set", "ipv6_native", "map_customer_owned_ip_on_launch",
        "outpost_arn", "private_dns_name_options_on_launch", "isPublic", "resourceName", "tfRegion"]
    assert (s.tags, s.tagKeyList, s.isPublic, s.resourceName, s.tfRegion) == ([], [], False, "", "spoke_us_east_1")
    twin = copy.deepcopy(s)
    twin.tags.append({"Key": "k", "Value": "v"})
    assert s.tags == [] and twin.getId() == "subnet-1"
    with pytest.raises(KeyError):
        Subnet(sdk_subnet(), {"region": "us-east-1"})


def test_every_optional_line_in_table_order_and_indent():
    s = named("n", cidr_block=None, assign_ipv6_address_on_creation=True, customer_owned_ipv4_pool="pool-1",
              enable_dns64=True, ipv6_native=True,
              ipv6_cidr_block_association_set=[{"Ipv6CidrBlock": "2600::/64"}, {"Ipv6CidrBlock": "2601::/64"}],
              map_customer_owned_ip_on_launch=True, map_public_ip_on_launch=True,
              outpost_arn="arn:outpost", private_dns_name_options_on_launch={
                  "HostnameType": "resource-name", "EnableResourceNameDnsARecord": True,
                  "EnableResourceNameDnsAAAARecord": True},
              tags=[{"Key": "aws:cloudformation:stack", "Value": "x"}])
    lines = block(s, 4).split("\n")
    assert lines == [
        '    resource "aws_subnet" "n" {',
        '      vpc_id = "vpc-1"',
        '      availability_zone = "us-east-1a"',
        '      assign_ipv6_address_on_creation = true',
        '      customer_owned_ipv4_pool = "pool-1"',
        '      enable_dns64 = true',
        '      ipv6_native = true',
        '      ipv6_cidr_block = "2600::/64"',
        '      map_customer_owned_ip_on_launch = true',
        '      map_public_ip_on_launch = true',
        '      outpost_arn = "arn:outpost"',
        '      enable_resource_name_dns_aaaa_record_on_launch = true',
        '      enable_resource_name_dns_a_record_on_launch = true',
        '      private_dns_hostname_type_on_launch = "resource-name"',
        '      tags = {',
        '      }',
        '      provider = aws.spoke_us_east_1',
        '    }',
        '',        # the empty line after the block carries no indentation
        '']
    hcl2.loads(block(s, 4))


@pytest.mark.parametrize("dns, expected", [
    ({"EnableResourceNameDnsARecord": "true", "EnableResourceNameDnsAAAARecord": 1}, []),   # not the boolean
    ({"HostnameType": "something-else"}, ['  private_dns_hostname_type_on_launch = "resource-name"']),
    (None, []),
])
def test_dns_option_lines(dns, expected):
    lines = block(named(private_dns_name_options_on_launch=dns)).split("\n")
    assert [l for l in lines if "dns" in l] == expected


def test_unset_flags_and_missing_association_list_read_as_false_and_empty():
    text = block(named(map_public_ip_on_launch=None, enable_dns64=None, ipv6_cidr_block_association_set=None))
    assert text == EXAMPLE


def test_quoted_values_are_escaped():
    value = 'C:\\dir ${var.x} %{if} 50% $x {y}\r'
    s = named('na"me', tags=[{"Key": 'say "hi"', "Value": value}, {"Key": "multi", "Value": "a\nb\tc"}])
    text = block(s)
    assert '    "say \\"hi\\"" = "C:\\\\dir $${var.x} %%{if} 50% $x {y}\\r"\n' in text
    assert '    "multi" = "a\\nb\\tc"\n' in text
    assert 'resource "aws_subnet" "na\\"me" {' in text
    parsed = hcl2.loads(text)
    tags = parsed["resource"][0]['"aws_subnet"']['"na\\"me"']["tags"]
    assert {hcl_text(k): hcl_text(v) for k, v in tags.items()} == {'say "hi"': value, "multi": "a\nb\tc"}


def test_additional_tags():
    s = named(tags=[{"Key": "Name", "Value": "web"}])
    extra = {"Key": "team", "Value": "net"}
    s.addAdditonalTags([{"Key": "Name", "Value": "other"}, extra, {"Key": "aws:x", "Value": "y"},
                        {"Key": "team", "Value": "again"}])
    assert s.tags[1] is extra
    assert [t["Key"] for t in s.tags] == ["Name", "team", "aws:x"]
    text = block(s)
    assert '"Name" = "web"' in text and '"team" = "net"' in text
    assert "aws:x" not in text and "other" not in text and "again" not in text
    hcl2.loads(text)


def test_import_and_undo_lines(caplog):
    s = named()
    out = io.StringIO()
    with caplog.at_level(logging.INFO, logger="res"):
        s.toTfImport(out, 8)
        s.toUndoTfImport(out, ident=8)
    assert out.getvalue() == ("terraform import aws_subnet.vpc-1-private-1 subnet-1\n"
                              "terraform state rm aws_subnet.vpc-1-private-1\n")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("res", logging.INFO, "  imported subnet: subnet-1")]


def test_real_boto3_subnet_resource():
    with mock_aws():
        ec2 = boto3.resource("ec2", region_name="us-east-1")
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")
        sub = ec2.create_subnet(VpcId=vpc.id, CidrBlock="10.0.1.0/24", AvailabilityZone="us-east-1a")
        sub.create_tags(Tags=[{"Key": "Name", "Value": "web"}])
        sub.reload()
        s = Subnet(sub, REGION)
        s.setResourceName(f"{vpc.id}-private-1")
        text = block(s)
    parsed = hcl2.loads(text)
    body = parsed["resource"][0]['"aws_subnet"'][f'"{vpc.id}-private-1"']
    assert (body["vpc_id"], body["cidr_block"], body["tags"]) == (f'"{vpc.id}"', '"10.0.1.0/24"', {'"Name"': '"web"'})


# ---- the subnets of a VPC ---------------------------------------------------------------------

def vpc_tables():
    rtbs = RoutingTables("vpc-1")
    public = RoutingTable("rtb-pub")
    public.add(Route({"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": "igw-1"}))
    rtbs.add(public)
    rtbs.add(RoutingTable("rtb-main", main=True))
    rtbs.addSubnetRtbAssociation("subnet-a", "rtb-pub")
    rtbs.addSubnetRtbAssociation("subnet-c", "rtb-pub")
    return rtbs


def test_subnets_named_per_class_in_order_and_rendered_in_order():
    subnets = Subnets("vpc-1", vpc_tables())
    a, b, c = (Subnet(sdk_subnet(subnet_id=i, tags=None), REGION) for i in ("subnet-a", "subnet-b", "subnet-c"))
    for s in (a, b, c):
        subnets.add(s)
    assert [s.getResourceName() for s in (a, b, c)] == ["vpc-1-public-1", "vpc-1-private-1", "vpc-1-public-2"]
    assert [s.isPublic for s in (a, b, c)] == [True, False, True]
    assert (subnets.publicCount, subnets.privateCount) == (2, 1)
    assert list(vars(subnets)) == ["publicCount", "privateCount", "subnets", "routingTables", "vpcId"]
    assert subnets.getResourceNames() == {"subnet-a": "vpc-1-public-1", "subnet-b": "vpc-1-private-1",
                                          "subnet-c": "vpc-1-public-2"}
    out = io.StringIO()
    subnets.toTfImport(out)
    subnets.toUndoTfImport(out, 3)
    assert out.getvalue().splitlines() == [
        "terraform import aws_subnet.vpc-1-public-1 subnet-a",
        "terraform import aws_subnet.vpc-1-private-1 subnet-b",
        "terraform import aws_subnet.vpc-1-public-2 subnet-c",
        "terraform state rm aws_subnet.vpc-1-public-1",
        "terraform state rm aws_subnet.vpc-1-private-1",
        "terraform state rm aws_subnet.vpc-1-public-2"]
    out = io.StringIO()
    subnets.toHcl(out, 2)
    text = out.getvalue()
    assert text == "".join(block(s, 2) for s in (a, b, c))
    assert len(hcl2.loads(text)["resource"]) == 3


def test_subnet_added_twice_and_empty_collection():
    subnets = Subnets("vpc-1", vpc_tables())
    out = io.StringIO()
    subnets.toHcl(out)
    subnets.toTfImport(out)
    subnets.toUndoTfImport(out)
    assert out.getvalue() == "" and subnets.getResourceNames() == {}
    s = Subnet(sdk_subnet(subnet_id="subnet-b"), REGION)
    subnets.add(s)
    subnets.add(s)
    assert subnets.getResourceNames() == {"subnet-b": "vpc-1-private-2"}
    out = io.StringIO()
    subnets.toUndoTfImport(out)
    assert out.getvalue() == "terraform state rm aws_subnet.vpc-1-private-2\n" * 2


def test_failed_lookup_changes_nothing():
    rtbs = RoutingTables("vpc-1")                       # no main table: the lookup fails
    subnets = Subnets("vpc-1", rtbs)
    s = Subnet(sdk_subnet(), REGION)
    with pytest.raises(KeyError):
        subnets.add(s)
    assert (subnets.publicCount, subnets.privateCount, subnets.subnets, s.resourceName) == (0, 0, [], "")
