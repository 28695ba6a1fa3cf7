"""Stand-in for the AWS cut-over library: the AWS `TrafficCutover`.

The traffic cut-over command (``xv._traffic_cutover``) calls it, class-level, for what lies between
the YAML and the AWS operations: the spoke and transit gateway names when the YAML does not give
them, the VPC's CIDR record, the SNAT of the spoke gateway, and the map from each original route
table of a VPC to its staged copy.

Staged copies. Terraform normally creates the staged copy of every original route table before the
cut-over. This stand-in finds a staged copy by its tag ``STAGED_TAG`` (value: the original table's
id; with zone affinity a second tag ``ZONE_TAG`` holds the zone letter) and, in a forward run that is
not a dry run, creates a missing one with the original's routes, so that the command runs end to end
without Terraform. A copy it creates is marked as a staged copy only once it is complete: the table is
made with ``MAKING_TAG`` (the original's id), the routes are copied, and ``STAGED_TAG`` comes last. A
table that carries ``MAKING_TAG`` without ``STAGED_TAG`` is a copy a stopped run left half made: it is
neither an original nor a staged copy, and the next forward run finishes it (the routes it lacks,
then the tag) before it maps anything to it. A dry run maps a missing or half-made copy to a text
that names it (``DRY_RUN_COPY``), so that it shows every move the real run makes. Staged copies are
never deleted: a revert moves the subnets back and leaves them.

Zone affinity (a per-zone staged copy of every table) is read as the command reads it: from the
VPC's options (config, account and VPC levels, the narrowest one that gives it), which the command
hands over with ``discoverVpcCidr`` before it asks for the route-table map. A VPC whose options were
not handed over reads it from its own entry in the region entry.

What this stand-in does not do: no paging of EC2 listings, no copy of routes whose target is a
prefix list, a gateway load balancer endpoint or a carrier gateway, no controller-side check that the
spoke gateway exists before SNAT is set.
"""
import copy
import ipaddress
import json
import logging

STAGED_TAG = "xv:staged-copy-of"
ZONE_TAG = "xv:staged-zone"
# The tag of a staged copy this stand-in is still making (value: the original table's id).
MAKING_TAG = "xv:staging-copy-of"
# What a dry run maps a staged copy to that the real run would create: the original id and the zone.
DRY_RUN_COPY = "(new staged copy of {}{})"

# Route targets that a staged copy takes over from its original table.
_ROUTE_TARGETS = ("GatewayId", "NatGatewayId", "TransitGatewayId", "VpcPeeringConnectionId",
                  "NetworkInterfaceId", "EgressOnlyInternetGatewayId", "LocalGatewayId")


def _log():
    return logging.getLogger("xv.cutoverlib")


def _qv():
    from xv.quorvane import Quorvane
    return Quorvane


def _tags(resource):
    return {t["Key"]: t["Value"] for t in resource.get("Tags") or []}


def _live_associations(table):
    """The table's associations that are in force, as describe_route_tables lists them."""
    return [a for a in table.get("Associations") or []
            if (a.get("AssociationState") or {}).get("State", "associated") == "associated"]


def _zone_letter(az):
    return az[-1].upper()


class TrafficCutover:
    """The AWS cut-over library; never instantiated, every operation is class-level."""

    DryRun = False
    # VPC id -> the VPC's option map, as the command last handed it over (discoverVpcCidr)
    _vpcOptions = {}

    @classmethod
    def setDryRun(cls):
        cls.DryRun = True

    # ---- gateway names -------------------------------------------------------------------------

    @classmethod
    def deduceGwNameWithSubnetCidr(cls, region, qrvn_cidr):
        """The spoke gateway's name from the region and the spoke subnet CIDR:
        "qrvn-" + region + "-" + the CIDR with "." and "/" written as "-"."""
        cidr = str(qrvn_cidr).split(",")[0].strip()
        return "qrvn-" + region + "-" + cidr.replace(".", "-").replace("/", "-")

    @classmethod
    def deduceTransitNameWithRegion(cls, region):
        """The transit gateway's name of a region: "qrvn-transit-" + region."""
        return "qrvn-transit-" + region

    # ---- VPC CIDRs -----------------------------------------------------------------------------

    @staticmethod
    def _listed_vpc(vpc):
        """What the VPC listing of the run already returned for an EC2 VPC resource (its
        describe_vpcs record, CIDR associations included), or None when the resource was not
        loaded from a listing. The run changes no VPC CIDR, so the listed record holds."""
        meta = getattr(vpc, "meta", None)
        data = getattr(meta, "data", None)
        if isinstance(data, dict) and data.get("VpcId") == vpc.id and "CidrBlockAssociationSet" in data:
            return data
        return None

    @classmethod
    def discoverVpcCidr(cls, ec2_client, vpc, YAML):
        """The VpcCidrRecord of a VPC: its associated CIDRs for SNAT, those of them that
        ``allow_vpc_cidrs`` admits, and whether it admits all of them. The CIDRs come from the VPC
        listing the resource was loaded from; only a VPC resource without them is described."""
        from xv.res.VpcCidrRecord import VpcCidrRecord
        cls._vpcOptions[vpc.id] = YAML
        answer = cls._listed_vpc(vpc)
        if answer is None:
            answer = ec2_client.describe_vpcs(VpcIds=[vpc.id])["Vpcs"][0]
        cidrs = [a["CidrBlock"] for a in answer.get("CidrBlockAssociationSet") or []
                 if (a.get("CidrBlockState") or {}).get("State", "associated") == "associated"]
        if not cidrs:
            cidrs = [answer["CidrBlock"]]
        allowed = [ipaddress.ip_network(str(n)) for n in YAML.get("allow_vpc_cidrs") or ["0.0.0.0/0"]]
        admitted = [c for c in cidrs
                    if any(ipaddress.ip_network(c).subnet_of(n) for n in allowed
                           if n.version == ipaddress.ip_network(c).version)]
        record = VpcCidrRecord()
        record.setVpcCidrs(admitted)
        record.setAllVpcCidrs(len(admitted) == len(cidrs))
        record.setVpcCidrsForSnat(list(cidrs))
        return record

    # ---- SNAT ----------------------------------------------------------------------------------

    @classmethod
    def getSpokeRecord(cls, api_endpoint_url, CID, spoke_gw_name):
        """The spoke gateway as a list of Spoke records (empty when the controller does not know
        it)."""
        from xv.res.SpokeRecord import Spoke
        answer = _qv().get_gateway_info(api_endpoint_url=api_endpoint_url, CID=CID, gw_name=spoke_gw_name)
        body = answer.json()
        if body.get("return") is not True:
            _log().warning("  **Alert** spoke gateway " + str(spoke_gw_name) + " not found: "
                           + str(body.get("reason")))
            return []
        results = body.get("results") or {}
        spoke = Spoke()
        spoke.gw_name = results.get("gw_name") or spoke_gw_name
        spoke.private_ip = results.get("private_ip") or ""
        spoke.transit_name = results.get("transit_gw_name") or results.get("transit_name") or ""
        return [spoke]

    @classmethod
    def _policies(cls, vpc, YAML, spoke, default_sources, single_ip):
        """The SNAT policy list of a spoke: a default policy per source, then the YAML's."""
        from xv.res.YamlSnatRule import YamlSnatRule
        policies = []
        for src in default_sources:
            if single_ip:
                policy = copy.deepcopy(YamlSnatRule.DEFAULT_SINGLE_IP_SNAT_POLICY)
            else:
                policy = YamlSnatRule.composeDefaultPolicy(src)
            policies.append(policy)
        policies.extend(YAML.get("snat_policies") or [])
        return [YamlSnatRule(p).returnSnatRule(spoke).getPolicyInDict() for p in policies]

    @classmethod
    def _configure(cls, vpc, YAML, api_ep_url, CID, gw_name, single_ip):
        api = api_ep_url + "api"
        kind = "single-IP SNAT with custom policies" if single_ip else "custom SNAT"
        _log().info("- Configure " + kind + " on " + str(gw_name))
        if cls.DryRun:
            return
        spokes = [s for s in cls.getSpokeRecord(api, CID, gw_name) if s.gw_name == gw_name]
        if not spokes:
            _log().error("  **Error** cannot configure SNAT: spoke " + str(gw_name) + " not found")
            return
        sources = [None] if single_ip else list(YAML.get("vpc_cidr_for_snat") or [])
        policies = cls._policies(vpc, YAML, spokes[0], sources, single_ip)
        _qv().enable_snat(api_endpoint_url=api, CID=CID, gw_name=gw_name, mode="customized_snat",
                          policy_list=json.dumps(policies))

    @classmethod
    def configureCustomSingleIpSnat(cls, vpc, YAML, api_ep_url, CID, gw_name):
        cls._configure(vpc, YAML, api_ep_url, CID, gw_name, True)

    @classmethod
    def configureCustomSnat(cls, vpc, YAML, api_ep_url, CID, gw_name):
        cls._configure(vpc, YAML, api_ep_url, CID, gw_name, False)

    @classmethod
    def _snat_switch(cls, text, operation, api_endpoint_url, CID, gw_name):
        """Logs `text` + the gateway and, unless in dry run, sends the controller's SNAT operation."""
        _log().info(text + str(gw_name))
        if not cls.DryRun:
            getattr(_qv(), operation)(api_endpoint_url=api_endpoint_url, CID=CID, gw_name=gw_name)

    @classmethod
    def enableSingleIPSnat(cls, api_endpoint_url, CID, gw_name):
        cls._snat_switch("- Enable single-IP SNAT on ", "enable_snat", api_endpoint_url, CID, gw_name)

    @classmethod
    def disableCustomSnat(cls, api_endpoint_url, CID, gw_name):
        cls._snat_switch("- Remove custom SNAT of ", "disable_snat", api_endpoint_url, CID, gw_name)

    @classmethod
    def disableSnat(cls, api_endpoint_url, CID, gw_name):
        cls._snat_switch("- Remove single-IP SNAT of ", "disable_snat", api_endpoint_url, CID, gw_name)

    # ---- route tables --------------------------------------------------------------------------

    @classmethod
    def _vpc_az_affinity(cls, vpc, region):
        """Whether the VPC asks for per-zone staged copies: ``az_affinity`` of its options, taken by
        truth as the command takes it."""
        options = cls._vpcOptions.get(vpc.id)
        if isinstance(options, dict):
            return bool(options.get("az_affinity"))
        for entry in (region.get("vpcs") or []) if isinstance(region, dict) else []:
            if isinstance(entry, dict) and entry.get("vpc_id") == vpc.id:
                return bool(entry.get("az_affinity"))
        return False

    @staticmethod
    def _copy_routes(ec2, original, table):
        """Copies to `table` every route of `original` that a staged copy takes over and `table` has
        no route for yet (the destinations a stopped copy already holds are passed over)."""
        held = {r.get(k) for r in table.get("Routes") or []
                for k in ("DestinationCidrBlock", "DestinationIpv6CidrBlock") if r.get(k)}
        new_id = table["RouteTableId"]
        for route in original.get("Routes") or []:
            if route.get("Origin") != "CreateRoute" or route.get("GatewayId") == "local":
                continue
            target = {k: route[k] for k in _ROUTE_TARGETS if route.get(k)}
            dest = {k: route[k] for k in ("DestinationCidrBlock", "DestinationIpv6CidrBlock") if route.get(k)}
            if not target or not dest or set(dest.values()) & held:
                continue
            try:
                ec2.create_route(RouteTableId=new_id, **dest, **target)
            except Exception as e:
                _log().warning("  **Alert** route " + str(dest) + " not copied to " + new_id + ": " + str(e))

    @classmethod
    def _complete_copy(cls, ec2, original, table, zone, made):
        """Copies the original's routes to the copy, then marks it as the original's staged copy."""
        cls._copy_routes(ec2, original, table)
        new_id = table["RouteTableId"]
        ec2.create_tags(Resources=[new_id], Tags=[{"Key": STAGED_TAG, "Value": original["RouteTableId"]}])
        _log().info("  " + made + " staged copy " + new_id + " of " + original["RouteTableId"]
                    + (" for AZ " + zone if zone else ""))
        return new_id

    @classmethod
    def _create_copy(cls, ec2, vpc, original, zone):
        name = _tags(original).get("Name") or original["RouteTableId"]
        tags = [{"Key": "Name", "Value": name + "-staged" + ("-" + zone if zone else "")},
                {"Key": MAKING_TAG, "Value": original["RouteTableId"]}]
        if zone:
            tags.append({"Key": ZONE_TAG, "Value": zone})
        table = ec2.create_route_table(
            VpcId=vpc.id, TagSpecifications=[{"ResourceType": "route-table", "Tags": tags}])["RouteTable"]
        return cls._complete_copy(ec2, original, table, zone, "created")

    @classmethod
    def discoverRoutingTable(cls, revert, vpc, rtb_target_rtb_map, rtb_assocs_map, region):
        """Fills the two maps of the association switches and returns the route tables the spoke
        is attached with. Forward: original table id (or id + "_" + zone letter) -> staged copy,
        original id -> its associations; returns the staged ids. Revert: staged id -> original,
        staged id -> its associations; returns the original ids."""
        ec2 = vpc.meta.client
        tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc.id]}])["RouteTables"]
        by_id = {t["RouteTableId"]: t for t in tables}
        staged = {}  # (original id, zone or None) -> staged id
        unfinished = {}  # (original id, zone or None) -> a copy a stopped run left half made
        originals = []
        for t in tables:
            tags = _tags(t)
            if STAGED_TAG in tags:
                staged[(tags[STAGED_TAG], tags.get(ZONE_TAG))] = t["RouteTableId"]
            elif MAKING_TAG in tags:
                unfinished.setdefault((tags[MAKING_TAG], tags.get(ZONE_TAG)), t)
            else:
                originals.append(t)
        result = []

        if revert is not False:
            for (orig, _zone), sid in staged.items():
                if orig not in by_id:
                    _log().warning("  **Alert** original route table " + orig + " of " + sid + " not found")
                    continue
                rtb_target_rtb_map[sid] = orig
                rtb_assocs_map[sid] = _live_associations(by_id[sid])
                if orig not in result:
                    result.append(orig)
            return result

        per_zone = cls._vpc_az_affinity(vpc, region)
        zones = []
        if per_zone:
            subnets = ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc.id]}])["Subnets"]
            zones = sorted({_zone_letter(s["AvailabilityZone"]) for s in subnets})

        def target(original, zone):
            key = (original["RouteTableId"], zone)
            if key not in staged:
                if cls.DryRun:
                    _log().info("  staged copy of " + original["RouteTableId"] + (" for AZ " + zone if zone else "")
                                + (" would be finished" if key in unfinished else " would be created"))
                    return DRY_RUN_COPY.format(original["RouteTableId"], " for AZ " + zone if zone else "")
                if key in unfinished:
                    staged[key] = cls._complete_copy(ec2, original, unfinished[key], zone, "finished")
                else:
                    staged[key] = cls._create_copy(ec2, vpc, original, zone)
            return staged[key]

        for t in originals:
            oid = t["RouteTableId"]
            is_main = any(a.get("Main") for a in t.get("Associations") or [])
            keys = []
            if not per_zone or is_main:
                keys.append((oid, None))
            keys += [(oid + "_" + z, z) for z in zones]
            for key, zone in keys:
                sid = target(t, zone)
                rtb_target_rtb_map[key] = sid
                if sid not in result:
                    result.append(sid)
            rtb_assocs_map[oid] = _live_associations(t)
        return result
