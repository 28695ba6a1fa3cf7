// xv.aws: the AWS operations of the migration (EC2 and S3), as class-level operations of `Aws`.
//
// Subnet association switches (whole table, per availability zone, implicit members of the main
// table), transit-gateway attachment static routes and propagations withdrawn into the revert map and
// restored from it, and the S3 store of account folders, run logs and the discovery YAML.
//
// Collaborators (Terraform, Common, SubnetZoneRecord, botocore's ClientError, os, tempfile) are looked
// up at every call so that tests can patch them; the only class state is `DryRun`.
#include "awsinput.hpp"
#include "folders.hpp"
#include "xvbridge.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE("xv.aws");

// ---------------------------------------------------------------------------------------------
// Collaborators and small helpers
// ---------------------------------------------------------------------------------------------

py::object terraform() { return xvb::attr_of("xv.terraform", "Terraform"); }
py::object common() { return xvb::attr_of("xv.sharedlib", "Common"); }
py::object os_() { return xvb::imp("os"); }
py::object os_path() { return os_().attr("path"); }

// The forward direction is chosen only by a revert flag that equals False.
bool is_forward(py::handle revert) { return py::reinterpret_borrow<py::object>(revert).equal(py::bool_(false)); }

// mapping.get(key, default) with any key.
py::object dget(py::handle d, py::handle key, py::object dflt = py::none()) { return d.attr("get")(key, dflt); }

bool contains(py::handle d, py::handle key) { return PySequence_Contains(d.ptr(), key.ptr()) == 1; }

bool ends_with(const std::string &s, const char *suffix) {
    std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Text after the last "/", or the whole text when it has none.
std::string last_segment(const std::string &path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// {"Name": name, "Values": [value]}
py::dict filter(const char *name, py::handle value) {
    py::list values;
    values.append(value);
    return py::dict("Name"_a = name, "Values"_a = values);
}

// A refused or failed association change: the subnet stays where it was, and the caller must not go
// on as if it had moved, so it is an ERROR in both directions.
void switch_failed(py::handle e) { log().error("  **Error** association change failed: " + S(e)); }

// Hands the revert record to the caller's keeper (Aws.RecordKeeper, when set) before a change, so
// that what the change undoes is stored whether or not the change then happens.
void keep_record(py::handle cls) {
    py::object keeper = py::getattr(cls, "RecordKeeper", py::none());
    if (!keeper.is_none()) keeper();
}

// ---------------------------------------------------------------------------------------------
// Discovery record: subnet resource names and implicit members of the main table
// ---------------------------------------------------------------------------------------------

// The VPC's map subnet id -> Terraform resource name; None after logging why it is missing.
py::object vpc_subnet_names(py::handle discovery, py::handle vpcId) {
    py::object all = dget(discovery, py::str("subnetResourceNames"));
    if (!xvb::truthy(all)) {
        log().error("  **Error** missing subnets info in discovery.json");
        return py::none();
    }
    py::object mine = dget(all, vpcId);
    if (!xvb::truthy(mine)) {
        log().error("  **Error** missing " + S(vpcId) + " subnets info in discovery.json");
        return py::none();
    }
    return mine;
}

// The resource name of a subnet, or None after logging that it is missing.
py::object subnet_name(py::handle names, py::handle subnetId) {
    py::object name = dget(names, subnetId);
    if (!xvb::truthy(name)) {
        log().error("   **Error** aws_subnet resource name not found for " + S(subnetId));
        return py::none();
    }
    return name;
}

// The records of the VPC's main table whose explicit_association equals False, in their order.
// A discovery record without the list reads as no implicit member.
py::list implicit_members(py::handle discovery, py::handle vpcId) {
    py::list out;
    py::object perVpc = dget(discovery, py::str("mainRtbSubnetZoneRecords"));
    if (perVpc.is_none()) return out;
    py::object records = dget(perVpc, vpcId);
    if (records.is_none()) return out;
    for (py::handle r : records) {
        if (dget(r, py::str("explicit_association")).equal(py::bool_(false))) out.append(r);
    }
    return out;
}

// An empty target map: the switch's header and the alert that nothing needs to move.
void note_empty_map(py::handle targetMap, const char *header, py::handle vpcId) {
    if (py::len(targetMap) != 0) return;
    log().info(header);
    log().alert("no subnet needs to be switched in " + S(vpcId));
}

// The VPC's subnet resource names when the switch records for Terraform, None when it does not;
// false after the error that says they are missing.
bool subnet_names_if(bool recording, py::handle vpcId, py::object &names, py::object discovery = py::object()) {
    names = py::none();
    if (!recording) return true;
    if (!discovery) discovery = terraform().attr("readDiscoveryInfo")();
    names = vpc_subnet_names(discovery, vpcId);
    return !names.is_none();
}

// ---------------------------------------------------------------------------------------------
// Association records handed to the Terraform writer
// ---------------------------------------------------------------------------------------------

std::string managed_rtb_ref(py::handle vpcId, py::handle key) {
    return "module." + S(vpcId) + ".aws_route_table_quorvane_managed[\"org_" + S(key) + "\"].id";
}

struct RecordContext {
    py::object region, regionAlias, vpcId, importResources;
};

py::dict subnet_association_record(const RecordContext &c, py::handle subnetId, py::handle target, py::handle key,
                                   py::handle name) {
    py::dict r;
    r["region"] = c.region;
    r["vpc_id"] = c.vpcId;
    r["rname"] = S(subnetId) + "_" + S(target);
    r["subnet_id_ref"] = "aws_subnet." + S(name) + ".id";
    r["route_table_id_ref"] = managed_rtb_ref(c.vpcId, key);
    r["subnet_id"] = subnetId;
    r["route_table_id"] = target;
    r["provider"] = "aws." + S(c.regionAlias);
    r["import_resources"] = c.importResources;
    return r;
}

py::dict main_association_record(const RecordContext &c, py::handle target, py::handle key) {
    py::dict r;
    r["region"] = c.region;
    r["rname"] = S(c.vpcId) + "_" + S(target);
    r["vpc_id"] = c.vpcId;
    r["route_table_id"] = target;
    r["route_table_id_ref"] = managed_rtb_ref(c.vpcId, key);
    r["provider"] = "aws." + S(c.regionAlias);
    r["import_resources"] = c.importResources;
    return r;
}

// Hands a subnet association to the Terraform writer. A subnet without a resource name has been
// reported as an error; no block is written for it, since it could only refer to a missing subnet.
void record_subnet_association(const RecordContext &c, py::handle names, py::handle subnetId, py::handle target,
                               py::handle key) {
    py::object name = subnet_name(names, subnetId);
    if (name.is_none()) return;
    terraform().attr("createSubnetAssociationTf")(subnet_association_record(c, subnetId, target, key, name));
}

void replace_association(py::handle ec2, py::handle target, py::handle assocId) {
    ec2.attr("replace_route_table_association")("RouteTableId"_a = target, "AssociationId"_a = assocId);
}

// ---------------------------------------------------------------------------------------------
// Whole-table association switch
// ---------------------------------------------------------------------------------------------

void updateSubnetAssociation(py::object cls, py::object revert, py::object ec2, py::object region,
                             py::object regionAlias, py::object vpcId, py::object targetMap, py::object assocsMap,
                             py::object YAML) {
    const bool forward = is_forward(revert);
    note_empty_map(targetMap, "- Switch subnet(s)", vpcId);
    RecordContext ctx{region, regionAlias, vpcId, YAML[py::str("import_resources")]};
    const bool importing = xvb::truthy(ctx.importResources);
    // The revert records nothing for Terraform, so it does not need the subnet names.
    py::object names;
    if (!subnet_names_if(importing && forward, vpcId, names)) return;
    for (py::handle rtb : targetMap) {
        py::object target = targetMap[rtb];
        log().info("- Switch subnet(s) from " + S(rtb) + " to " + S(target));
        if (!contains(assocsMap, rtb)) {
            log().alert(S(rtb) + " not found");
            continue;
        }
        py::object assocs = assocsMap[rtb];
        if (py::len(assocs) == 0) log().alert("no subnets associated with " + S(rtb));
        for (py::handle entry : assocs) {
            if (importing) {
                py::object assocId = entry[py::str("RouteTableAssociationId")];
                if (contains(entry, py::str("SubnetId"))) {
                    py::object sid = entry[py::str("SubnetId")];
                    log().info("  " + S(assocId) + " " + S(sid));
                    if (forward) record_subnet_association(ctx, names, sid, target, rtb);
                } else {
                    log().info("  " + S(assocId) + " Main");
                    if (forward) terraform().attr("createMainRtbAssociationTf")(main_association_record(ctx, target, rtb));
                }
            }
            if (dry_run(cls)) continue;
            xvb::guard([&] { replace_association(ec2, target, entry[py::str("RouteTableAssociationId")]); },
                       switch_failed);
        }
    }
}

void updateMainRtbAssociation(py::object /*cls*/, py::object ec2, py::object rtb, py::object azInfo) {
    for (py::handle sid : azInfo.attr("subnetIds")) {
        ec2.attr("associate_route_table")("RouteTableId"_a = rtb, "SubnetId"_a = sid);
    }
}

// ---------------------------------------------------------------------------------------------
// Zone-affine association switch
// ---------------------------------------------------------------------------------------------

// A target-map key: route-table id alone (main key) or route-table id, "_" and zone letter.
struct ZoneKey {
    py::object table, zone;  // zone is None for a main key
};

ZoneKey split_key(py::handle key) {
    py::list parts = py::str(key).attr("split")("_");
    return {parts[0], py::len(parts) > 1 ? py::object(parts[1]) : py::object(py::none())};
}

// Calls f(key, target, zone key, association entries of its table) for every key of the target map,
// in order; a key whose table the association map lacks is an alert and is passed over.
template <class F> void each_zone_key(py::handle targetMap, py::handle assocsMap, F &&f) {
    for (py::handle key : targetMap) {
        ZoneKey zk = split_key(key);
        if (!contains(assocsMap, zk.table)) {
            log().alert(S(key) + " not found");
            continue;
        }
        f(key, py::object(targetMap[key]), zk, py::object(assocsMap[zk.table]));
    }
}

using xva::zone_letter;

py::object discoverSubnetZoneRecord(py::object /*cls*/, py::object vpc, py::object sid) {
    py::object record = py::none();
    xvb::guard(
        [&] {
            py::list ids;
            ids.append(sid);
            for (py::handle subnet : vpc.attr("subnets").attr("filter")("SubnetIds"_a = ids)) {
                record = xvb::attr_of("xv.res.SubnetZoneRecord", "SubnetZoneRecord")(sid,
                                                                                      subnet.attr("availability_zone"));
                return;
            }
        },
        [](py::handle e) {
            log().error("**Error** " + S(e));
            xvb::print_traceback(e);
        });
    return record;
}

py::object updateSubnetAssociationWithAz(py::object cls, py::object revert, py::object ec2, py::object region,
                                         py::object regionAlias, py::object vpc, py::object targetMap,
                                         py::object assocsMap, py::object YAML) {
    const bool forward = is_forward(revert);
    py::object vpcId = vpc.attr("id");
    note_empty_map(targetMap, "- Switch subnet(s)", vpcId);
    RecordContext ctx{region, regionAlias, vpcId, YAML[py::str("import_resources")]};
    const bool recording = xvb::truthy(ctx.importResources) && forward;
    py::object names;
    if (!subnet_names_if(recording, vpcId, names)) return py::none();
    py::object mainKey = py::none();
    each_zone_key(targetMap, assocsMap, [&](py::handle key, py::object target, const ZoneKey &zk, py::object assocs) {
        if (zk.zone.is_none()) {
            log().info("- Switch main route table from " + S(zk.table) + " to " + S(target));
        } else {
            log().info("- Switch subnet(s) in AZ " + S(zk.zone) + " from " + S(zk.table) + " to " + S(target));
            if (py::len(assocs) == 0) log().alert("no subnets associated with " + S(zk.table));
        }
        for (py::handle entry : assocs) {
            const bool isSubnet = contains(entry, py::str("SubnetId"));
            if (zk.zone.is_none()) {
                if (isSubnet) continue;
                mainKey = py::reinterpret_borrow<py::object>(key);
            } else {
                if (!isSubnet) continue;
                py::object sid = entry[py::str("SubnetId")];
                py::object rec = cls.attr("discoverSubnetZoneRecord")(vpc, sid);
                if (rec.is_none()) {
                    // Not in this VPC, or the lookup failed and was logged: its zone is unknown.
                    log().alert("availability zone of " + S(sid) + " not found, " + S(sid) + " not switched");
                    continue;
                }
                if (!zone_letter(rec.attr("az")).equal(zk.zone)) continue;
            }
            if (recording) {
                if (isSubnet)
                    record_subnet_association(ctx, names, entry[py::str("SubnetId")], target, key);
                else
                    terraform().attr("createMainRtbAssociationTf")(main_association_record(ctx, target, key));
            }
            xvb::guard(
                [&] {
                    py::object assocId = entry[py::str("RouteTableAssociationId")];
                    log().info("  update " + S(assocId) + " to " + (isSubnet ? S(entry[py::str("SubnetId")]) : "Main"));
                    if (dry_run(cls)) return;
                    replace_association(ec2, target, assocId);
                },
                switch_failed);
        }
    });
    return mainKey;
}

py::object updateImplicitSubnetAssociation(py::object cls, py::object revert, py::object ec2, py::object region,
                                           py::object regionAlias, py::object vpc, py::object targetMap,
                                           py::object YAML, py::object mainRtb) {
    if (!is_forward(revert)) return py::none();
    py::object vpcId = vpc.attr("id");
    log().info("- Switch implicit association subnet(s)");
    if (py::len(targetMap) == 0) log().alert("no implicit association subnet needs to be switched in " + S(vpcId));
    py::object discovery = terraform().attr("readDiscoveryInfo")();
    py::list members = implicit_members(discovery, vpcId);
    RecordContext ctx{region, regionAlias, vpcId, YAML[py::str("import_resources")]};
    const bool importing = xvb::truthy(ctx.importResources);
    py::object names;
    if (!subnet_names_if(importing, vpcId, names, discovery)) return py::none();
    for (py::handle key : targetMap) {
        ZoneKey zk = split_key(key);
        if (!zk.table.equal(mainRtb) || zk.zone.is_none()) continue;
        py::object target = targetMap[key];
        for (py::handle member : members) {
            if (!zone_letter(member[py::str("az")]).equal(zk.zone)) continue;
            py::object sid = member[py::str("subnetId")];
            if (importing) record_subnet_association(ctx, names, sid, target, key);
            log().info("  " + S(sid) + " in AZ " + S(zk.zone) + " from main " + S(zk.table) + " to " + S(target));
            if (dry_run(cls)) continue;
            xvb::guard([&] { ec2.attr("associate_route_table")("RouteTableId"_a = target, "SubnetId"_a = sid); },
                       switch_failed);
        }
    }
    return py::none();
}

py::object revertSubnetAssociationWithAz(py::object cls, py::object ec2, py::object vpc, py::object targetMap,
                                         py::object assocsMap) {
    py::object vpcId = vpc.attr("id");
    note_empty_map(targetMap, "- Revert subnet(s) association", vpcId);
    py::set implicitIds;
    for (py::handle m : implicit_members(terraform().attr("readDiscoveryInfo")(), vpcId))
        implicitIds.add(m[py::str("subnetId")]);
    py::object mainKey = py::none();
    each_zone_key(targetMap, assocsMap, [&](py::handle key, py::object target, const ZoneKey &zk, py::object assocs) {
        log().info("- Switch subnet(s) from route table " + S(zk.table) + " to " + S(target));
        if (py::len(assocs) == 0) log().alert("no subnets associated with " + S(key));
        for (py::handle entry : assocs) {
            xvb::guard(
                [&] {
                    py::object assocId = entry[py::str("RouteTableAssociationId")];
                    if (contains(entry, py::str("SubnetId"))) {
                        py::object sid = entry[py::str("SubnetId")];
                        if (contains(implicitIds, sid)) {
                            // Back to being an implicit member of the main table.
                            log().info("  delete " + S(assocId) + " to " + S(sid));
                            if (dry_run(cls)) return;
                            ec2.attr("disassociate_route_table")("AssociationId"_a = assocId);
                            return;
                        }
                        log().info("  update " + S(assocId) + " to " + S(sid));
                    } else {
                        mainKey = py::reinterpret_borrow<py::object>(key);
                        log().info("  update " + S(assocId) + " Main");
                    }
                    if (dry_run(cls)) return;
                    replace_association(ec2, target, assocId);
                },
                switch_failed);
        }
    });
    return mainKey;
}

// ---------------------------------------------------------------------------------------------
// Transit-gateway attachment static routes and propagations
// ---------------------------------------------------------------------------------------------

// The VPC's available transit-gateway attachments, of one transit gateway or of any (tgwId None).
//
// One VPC's steps in one direction ask for them up to three times with the same filters, and nothing
// the cut-over does in between (routes, propagations, associations) changes them. So the last answer
// is kept in the class attribute `_attachmentRead` with what it was asked for: the same client and
// the same VPC object (a run lists its VPCs anew, so another run never matches), the same tgwId and
// the same direction (a revert never uses what a forward run read). The next VPC replaces it.
py::list attachments(py::handle cls, py::handle ec2, py::handle vpc, py::handle tgwId, const char *direction) {
    py::object kept = cls.attr("_attachmentRead");
    if (!kept.is_none() && py::object(kept[py::str("client")]).ptr() == ec2.ptr() &&
        py::object(kept[py::str("vpc")]).ptr() == vpc.ptr() &&
        py::object(kept[py::str("tgwId")]).equal(py::reinterpret_borrow<py::object>(tgwId)) &&
        py::object(kept[py::str("direction")]).equal(py::str(direction)))
        return py::list(kept[py::str("answer")]);
    py::list filters;
    filters.append(filter("vpc-id", vpc.attr("id")));
    filters.append(filter("state", py::str("available")));
    if (!tgwId.is_none()) filters.append(filter("transit-gateway-id", tgwId));
    py::object resp = ec2.attr("describe_transit_gateway_vpc_attachments")("Filters"_a = filters);
    py::list answer(resp[py::str("TransitGatewayVpcAttachments")]);
    cls.attr("_attachmentRead") = py::dict("client"_a = ec2, "vpc"_a = vpc, "tgwId"_a = tgwId,
                                           "direction"_a = direction, "answer"_a = py::list(answer));
    return answer;
}

// The available route tables of a transit gateway. The answer depends on the transit gateway and the
// account and region of the client alone, and the cut-over creates or deletes none, so it is asked
// once per client (one per account and region) and transit gateway, and kept for the run in the class
// attribute `_tgwRouteTables`: (id of the client, transit gateway) -> (client, answer). The client is
// kept with its answer, so its id cannot be taken by another client while the entry lives.
py::list tgw_route_tables(py::handle cls, py::handle ec2, py::handle tgw) {
    py::dict kept = cls.attr("_tgwRouteTables");
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(ec2.ptr())), tgw);
    if (kept.contains(key)) {
        py::tuple entry = kept[key];
        if (py::object(entry[0]).ptr() == ec2.ptr()) return py::list(entry[1]);
    }
    py::list filters;
    filters.append(filter("transit-gateway-id", tgw));
    filters.append(filter("state", py::str("available")));
    py::object resp = ec2.attr("describe_transit_gateway_route_tables")("Filters"_a = filters);
    py::list answer(resp[py::str("TransitGatewayRouteTables")]);
    kept[key] = py::make_tuple(ec2, py::list(answer));
    return answer;
}

// Drops the kept reads: the next attachment and route-table reads ask the service.
void forgetReads(py::object cls) {
    cls.attr("_attachmentRead") = py::none();
    cls.attr("_tgwRouteTables") = py::dict();
}

// Calls f(attachment id, its transit gateway, route-table id) for every available route table of the
// transit gateway of each of the VPC's attachments.
template <class F>
void each_attachment_table(py::handle cls, py::handle ec2, py::handle vpc, py::handle tgwId, const char *direction,
                           F &&f) {
    for (py::handle att : attachments(cls, ec2, vpc, tgwId, direction)) {
        py::object attId = att[py::str("TransitGatewayAttachmentId")];
        py::object tgw = att[py::str("TransitGatewayId")];
        for (py::handle rtb : tgw_route_tables(cls, ec2, tgw)) f(attId, tgw, rtb[py::str("TransitGatewayRouteTableId")]);
    }
}

// initialKey + "-" + attachment id + "-" + route-table id
std::string static_key(py::handle initialKey, py::handle attId, py::handle rtbId) {
    return S(initialKey) + "-" + S(attId) + "-" + S(rtbId);
}

py::object getTgwId(py::object /*cls*/, py::object ec2) {
    py::list gws(ec2.attr("describe_transit_gateways")()[py::str("TransitGateways")]);
    if (py::len(gws) == 0) return py::none();
    return gws[0][py::str("TransitGatewayId")];
}

py::object getTgwAttachementSubnets(py::object cls, py::object ec2, py::object vpc, py::object tgwId) {
    py::list atts = attachments(cls, ec2, vpc, tgwId, "forward");
    if (py::len(atts) == 0) return py::list();
    return atts[0][py::str("SubnetIds")];
}

// Every CIDR of `routes` is recorded under `key` (once) and the record handed to the keeper before
// the first route is deleted: a kill or a failed delete then leaves a record that names every route
// this call may have deleted. A route to a prefix list has no CIDR to record and stays in place.
void storeAndDeleteTgwRoute(py::object cls, py::object tgwRtbInfo, py::object key, py::object ec2,
                            py::object tgwRtbId, py::object routes) {
    py::list cidrs;
    for (py::handle route : routes) {
        py::object cidr = dget(route, py::str("DestinationCidrBlock"));
        if (cidr.is_none()) {
            log().alert("static route to prefix list " + S(dget(route, py::str("PrefixListId"))) + " in " + S(tgwRtbId) +
                       " left in place");
            continue;
        }
        cidrs.append(cidr);
        py::object recorded = tgwRtbInfo.attr("setdefault")(key, py::list());
        if (!contains(recorded, cidr)) recorded.attr("append")(cidr);
    }
    if (py::len(cidrs) == 0) return;
    keep_record(cls);
    for (py::handle cidr : cidrs) {
        log().info("  delete route " + S(cidr));
        ec2.attr("delete_transit_gateway_route")("TransitGatewayRouteTableId"_a = tgwRtbId,
                                                 "DestinationCidrBlock"_a = cidr);
    }
}

void deleteTgwAttachementStaticRoute(py::object cls, py::object tgwRtbInfo, py::object initialKey, py::object ec2,
                                     py::object vpc, py::object tgwId) {
    each_attachment_table(cls, ec2, vpc, tgwId, "forward", [&](py::handle attId, py::handle tgw, py::handle rtbId) {
        py::list filters;
        filters.append(filter("attachment.transit-gateway-attachment-id", attId));
        filters.append(filter("type", py::str("static")));
        py::object routes = ec2.attr("search_transit_gateway_routes")("TransitGatewayRouteTableId"_a = rtbId,
                                                                      "Filters"_a = filters)[py::str("Routes")];
        if (py::len(routes) == 0) return;
        log().info("- Delete static route(s) for " + S(attId) + " from " + S(tgw) + "/" + S(rtbId));
        std::string key = static_key(initialKey, attId, rtbId);
        if (dry_run(cls)) return;
        cls.attr("storeAndDeleteTgwRoute")(tgwRtbInfo, key, ec2, rtbId, routes);
    });
}

// The static routes through attachment `attId` in a transit-gateway route table, as CIDRs. An extra
// read of the idempotent revert (SearchTransitGatewayRoutes, once per recorded table): a route put
// back by an earlier try is passed over instead of refused.
py::set static_routes_in_place(py::handle ec2, py::handle rtbId, py::handle attId) {
    py::list filters;
    filters.append(filter("attachment.transit-gateway-attachment-id", attId));
    filters.append(filter("type", py::str("static")));
    py::set found;
    py::object answer = ec2.attr("search_transit_gateway_routes")("TransitGatewayRouteTableId"_a = rtbId,
                                                                  "Filters"_a = filters);
    for (py::handle r : py::list(answer[py::str("Routes")])) {
        py::object cidr = dget(r, py::str("DestinationCidrBlock"));
        if (!cidr.is_none()) found.add(cidr);
    }
    return found;
}

void restoreTgwAttachementStaticRoute(py::object cls, py::object tgwRtbInfo, py::object initialKey, py::object ec2,
                                      py::object vpc, py::object tgwId) {
    each_attachment_table(cls, ec2, vpc, tgwId, "revert", [&](py::handle attId, py::handle tgw, py::handle rtbId) {
        py::str key(static_key(initialKey, attId, rtbId));
        if (!contains(tgwRtbInfo, key)) return;
        log().info("- Restore static route(s) for " + S(attId) + " into " + S(tgw) + "/" + S(rtbId));
        py::set in_place = static_routes_in_place(ec2, rtbId, attId);
        for (py::handle cidr : tgwRtbInfo[key]) {
            if (contains(in_place, cidr)) {
                log().info("  route " + S(cidr) + " is in place already");
                continue;
            }
            log().info("  add route " + S(cidr));
            if (dry_run(cls)) continue;
            xvb::on_client_error(
                [&] {
                    ec2.attr("create_transit_gateway_route")("DestinationCidrBlock"_a = cidr,
                                                             "TransitGatewayRouteTableId"_a = rtbId,
                                                             "TransitGatewayAttachmentId"_a = attId);
                },
                [](py::handle e) { log().error("  **Alert** " + S(e)); });
        }
    });
}

void mgmtTgwAttachmentStaticRoute(py::object cls, py::object revert, py::object tgwRtbInfo, py::object initialKey,
                                  py::object ec2, py::object vpc, py::object tgwId) {
    const char *op = is_forward(revert) ? "deleteTgwAttachementStaticRoute" : "restoreTgwAttachementStaticRoute";
    cls.attr(op)(tgwRtbInfo, initialKey, ec2, vpc, tgwId);
}

// Propagations are recorded per attachment: key + "-" + attachment id, stored through the keeper
// before the first is disabled. An attachment without propagations is passed over. A revert
// re-enables what was recorded for the attachment, or under the plain VPC key (the layout of older
// records), and passes over a propagation that is enabled already.
void mgmtTgwAttachementPropagatedRoute(py::object cls, py::object revert, py::object tgwRtbInfo, py::object key,
                                       py::object ec2, py::object vpc, py::object tgwId) {
    const bool forward = is_forward(revert);
    for (py::handle att : attachments(cls, ec2, vpc, tgwId, forward ? "forward" : "revert")) {
        py::object attId = att[py::str("TransitGatewayAttachmentId")];
        py::str attKey(S(key) + "-" + S(attId));
        auto propagation = [&](const char *request, py::handle record) {
            if (dry_run(cls)) return;
            xvb::on_client_error(
                [&] {
                    ec2.attr(request)("TransitGatewayRouteTableId"_a = record[py::str("TransitGatewayRouteTableId")],
                                      "TransitGatewayAttachmentId"_a = attId);
                },
                [](py::handle e) { log().error("  **Alert** " + S(e)); });
        };
        auto propagations = [&]() -> py::object {
            return ec2.attr("get_transit_gateway_attachment_propagations")(
                "TransitGatewayAttachmentId"_a = attId)[py::str("TransitGatewayAttachmentPropagations")];
        };
        if (forward) {
            py::object records = propagations();
            if (py::len(records) == 0) continue;
            tgwRtbInfo[attKey] = records;
            keep_record(cls);
            for (py::handle record : records) {
                log().info("- Disable route table propogation for " + S(record[py::str("TransitGatewayRouteTableId")]));
                propagation("disable_transit_gateway_route_table_propagation", record);
            }
        } else {
            py::object recorded = contains(tgwRtbInfo, attKey) ? py::object(tgwRtbInfo[attKey]) : dget(tgwRtbInfo, key);
            if (recorded.is_none()) continue;
            // An extra read of the idempotent revert (GetTransitGatewayAttachmentPropagations, once per
            // attachment with a record): the route tables the attachment propagates to already.
            py::set enabled;
            for (py::handle p : propagations())
                if (dget(p, py::str("State")).equal(py::str("enabled"))) enabled.add(p[py::str("TransitGatewayRouteTableId")]);
            for (py::handle record : recorded) {
                if (!dget(record, py::str("State")).equal(py::str("enabled"))) continue;
                py::object rtbId = record[py::str("TransitGatewayRouteTableId")];
                if (contains(enabled, rtbId)) {
                    log().info("- Route table propogation for " + S(rtbId) + " is enabled already");
                    continue;
                }
                log().info("- Enable route table propogation for " + S(rtbId));
                propagation("enable_transit_gateway_route_table_propagation", record);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// S3 store access and bucket set-up
// ---------------------------------------------------------------------------------------------

// (account id, region, role name) of the store, exactly three values.
py::tuple bucket_info(py::handle yamlObj) {
    py::tuple info(common().attr("getS3BucketInfo")(yamlObj));
    if (py::len(info) != 3)
        xvb::raise(PyExc_ValueError, "S3 store settings must hold 3 values (account, region, role), got " +
                                         std::to_string(py::len(info)));
    return info;
}

py::object getS3Client(py::object /*cls*/, py::object accountNo, py::object s3RoleName, py::object s3Region) {
    std::string arn = "arn:aws:iam::" + S(accountNo) + ":role/" + S(s3RoleName);
    py::object creds = common().attr("get_temp_creds_for_account")(arn);
    return common().attr("get_s3_resource_handler")(s3Region, creds).attr("meta").attr("client");
}

py::object getS3Access(py::object cls, py::object yamlObj) {
    py::tuple info = bucket_info(yamlObj);
    for (py::handle v : info)
        if (v.is_none()) return py::none();
    return cls.attr("getS3Client")(info[0], info[2], info[1]);
}

// Logs a failed bucket request: the summary at `level`, then the error's text at ERROR.
void bucket_failure(int level, const std::string &summary, py::handle e) {
    log().log(level, summary);
    log().error("  " + S(e));
}

bool isBucketExist(py::object /*cls*/, py::object s3, py::object bucket, py::object accountId) {
    return xvb::on_client_error([&] { s3.attr("head_bucket")("Bucket"_a = bucket, "ExpectedBucketOwner"_a = accountId); },
                           [&](py::handle e) {
                               py::object err = dget(e.attr("response"), py::str("Error"), py::dict());
                               log().info("  S3 bucket " + S(bucket) + " " + S(dget(err, py::str("Message"))));
                           });
}

// Writes one setting of the store bucket: request(Bucket, <param>=value, ExpectedBucketOwner). Logs
// "  <done> S3 bucket ..." on success, "  failed to <what> S3 bucket ..." and the error otherwise.
bool put_bucket_setting(py::handle s3, py::handle bucket, py::handle account, const char *request, const char *param,
                        py::object value, const std::string &what, const std::string &done) {
    const std::string where = " S3 bucket " + S(bucket) + " in " + S(account);
    py::dict args("Bucket"_a = bucket, "ExpectedBucketOwner"_a = account);
    args[param] = value;
    bool ok = xvb::on_client_error([&] { s3.attr(request)(**args); },
                              [&](py::handle e) { bucket_failure(xvb::INFO, "  failed to " + what + where, e); });
    if (ok) log().info("  " + done + where);
    return ok;
}

bool blockPublicAccess(py::object /*cls*/, py::object s3, py::object bucket, py::object account) {
    py::dict config("BlockPublicAcls"_a = true, "IgnorePublicAcls"_a = true, "BlockPublicPolicy"_a = true,
                    "RestrictPublicBuckets"_a = true);
    return put_bucket_setting(s3, bucket, account, "put_public_access_block", "PublicAccessBlockConfiguration", config,
                              "block public access for", "blocked public access to");
}

bool enableBucketVersioning(py::object /*cls*/, py::object s3, py::object bucket, py::object account) {
    return put_bucket_setting(s3, bucket, account, "put_bucket_versioning", "VersioningConfiguration",
                              py::dict("MFADelete"_a = "Disabled", "Status"_a = "Enabled"), "enable versioning for",
                              "enabled versioning for");
}

// An existing store bucket must already have versioning on and every public access blocked.
bool check_existing_bucket(py::handle s3, py::handle bucket, py::handle account) {
    const std::string where = S(bucket) + " in " + S(account);
    py::object versioning;
    if (!xvb::on_client_error(
            [&] { versioning = s3.attr("get_bucket_versioning")("Bucket"_a = bucket, "ExpectedBucketOwner"_a = account); },
            [&](py::handle e) { bucket_failure(xvb::WARNING, "  failed to check versioning for S3 bucket " + where, e); }))
        return false;
    if (!dget(versioning, py::str("Status")).equal(py::str("Enabled"))) {
        log().alert("versioning disabled for S3 bucket " + where);
        return false;
    }
    const std::string open = "  **Alert** S3 bucket " + where + " is NOT fully disabled for public access";
    py::object block;
    if (!xvb::on_client_error(
            [&] { block = s3.attr("get_public_access_block")("Bucket"_a = bucket, "ExpectedBucketOwner"_a = account); },
            [&](py::handle e) { bucket_failure(xvb::WARNING, open, e); }))
        return false;
    py::object flags = block[py::str("PublicAccessBlockConfiguration")];
    for (py::handle name : flags) {
        if (!py::object(flags[name]).is(py::bool_(true))) {
            log().warning(open);
            return false;
        }
    }
    return true;
}

bool createBucketIfneeded(py::object cls, py::object yamlObj) {
    py::object bucket = common().attr("getS3BucketName")(yamlObj);
    log().info("- Check if S3 bucket " + S(bucket) + " exists");
    py::tuple info = bucket_info(yamlObj);
    py::object account = info[0], region = info[1], role = info[2];
    if (bucket.is_none() || account.is_none() || region.is_none() || role.is_none()) return true;
    py::object s3 = cls.attr("getS3Access")(yamlObj);
    if (xvb::truthy(cls.attr("isBucketExist")(s3, bucket, account))) {
        log().info("  found S3 bucket " + S(bucket) + " in account " + S(account));
        return check_existing_bucket(s3, bucket, account);
    }
    bool created = xvb::on_client_error(
        [&] {
            if (region.equal(py::str("us-east-1")))
                s3.attr("create_bucket")("Bucket"_a = bucket);
            else
                s3.attr("create_bucket")("Bucket"_a = bucket,
                                         "CreateBucketConfiguration"_a = py::dict("LocationConstraint"_a = region));
        },
        [&](py::handle e) {
            bucket_failure(xvb::INFO, "  failed to create S3 bucket " + S(bucket) + " in " + S(account), e);
        });
    if (!created) return false;
    log().info("  created S3 bucket " + S(bucket) + " in account " + S(account));
    bool blocked = xvb::truthy(cls.attr("blockPublicAccess")(s3, bucket, account));
    bool versioned = xvb::truthy(cls.attr("enableBucketVersioning")(s3, bucket, account));
    return blocked && versioned;
}

// ---------------------------------------------------------------------------------------------
// S3 store transfers
// ---------------------------------------------------------------------------------------------

// Only the store's own bucket is read or written: the account id goes with every transfer.
py::dict owner_args(py::handle owner) {
    py::dict extra;
    if (!owner.is_none()) extra["ExpectedBucketOwner"] = owner;
    return extra;
}

// What a transfer works with: the store's bucket, its client and its account id.
struct Store {
    py::object bucket, s3, owner;
};

// The store of the YAML, or nothing after the warning that says what is missing. `announce` runs
// once the bucket name is known, before the role is assumed.
std::optional<Store> open_store(py::handle cls, py::handle yamlObj, const char *noBucket, const char *noAccess,
                                const std::function<void(py::handle)> &announce = nullptr) {
    py::object bucket = common().attr("getS3BucketName")(yamlObj);
    if (bucket.is_none()) {
        log().alert(noBucket);
        return std::nullopt;
    }
    if (announce) announce(bucket);
    py::object s3 = cls.attr("getS3Access")(yamlObj);
    if (s3.is_none()) {
        log().alert(noAccess);
        return std::nullopt;
    }
    return Store{bucket, s3, bucket_info(yamlObj)[0]};
}

// The listing of listAllFiles: a lazy iterator of (Key, LastModified), one page held at a time.
// Instance state: bucket, prefix, contains, s3, owner, page (entries), pos, token, started, done.
py::object make_listing_class(py::module_ &m) {
    auto c = xvb::Class::define(m, "_S3Listing").doc(
        "A lazy iterator of (key, last modified) over a bucket's objects, one listing page held at a time.");
    c.method("__init__", [](py::object self, py::object bucket, py::object prefix, py::object containsText,
                            py::object s3, py::object owner) {
        self.attr("bucket") = bucket;
        self.attr("prefix") = prefix;
        self.attr("contains") = containsText;
        self.attr("s3") = s3;
        self.attr("owner") = owner;
        self.attr("page") = py::list();
        self.attr("pos") = 0;
        self.attr("token") = py::none();
        self.attr("started") = false;
        self.attr("done") = false;
    }, "Keeps what to list; nothing is asked of S3 before the first item is taken.");
    c.method("__iter__", [](py::object self) { return self; }, "Returns the listing itself.");
    c.method("__next__", [](py::object self) -> py::object {
        while (true) {
            if (xvb::truthy(self.attr("done"))) throw py::stop_iteration();
            py::list page = self.attr("page");
            size_t pos = self.attr("pos").cast<size_t>();
            while (pos < py::len(page)) {
                py::handle entry = page[pos++];
                self.attr("pos") = pos;
                py::object key = entry[py::str("Key")];
                if (contains(key, self.attr("contains"))) return py::make_tuple(key, entry[py::str("LastModified")]);
            }
            // The previous page is used up: fetch the next one, if there is one.
            if (xvb::truthy(self.attr("started")) && self.attr("token").is_none()) {
                self.attr("done") = true;
                continue;
            }
            py::object s3 = self.attr("s3");
            if (s3.is_none()) {
                log().alert("failed to listAllFiles - no access to S3.");
                self.attr("done") = true;
                continue;
            }
            py::dict args("Bucket"_a = self.attr("bucket"), "Prefix"_a = self.attr("prefix"));
            if (!self.attr("token").is_none()) args["ContinuationToken"] = self.attr("token");
            py::object owner = self.attr("owner");
            if (!owner.is_none()) args["ExpectedBucketOwner"] = owner;
            self.attr("started") = true;
            py::object resp = s3.attr("list_objects_v2")(**args);
            self.attr("page") = py::list(dget(resp, py::str("Contents"), py::list()));
            self.attr("pos") = 0;
            self.attr("token") = dget(resp, py::str("NextContinuationToken"));
        }
    }, "Returns the next (key, last modified) whose key holds the text, fetching the next page when one is used up.");
    return c.cls;
}

py::object listAllFiles(py::object /*cls*/, py::object bucket, py::object prefix, py::object containsText, py::object s3,
                        py::object owner) {
    return xvb::attr_of("xv.aws", "_S3Listing")(bucket, prefix, containsText, s3, owner);
}

// The errors of a store transfer that stop that one file, not the run: a refusal of the service or a
// failure of the AWS client (botocore's errors, and boto3's own), and a local file that cannot be read
// or written.
py::tuple transfer_errors() {
    py::object botocore = xvb::imp("botocore.exceptions");
    return py::make_tuple(botocore.attr("ClientError"), botocore.attr("BotoCoreError"),
                          xvb::attr_of("boto3.exceptions", "Boto3Error"), xvb::builtin("OSError"));
}

// The error of a failed transfer on one line, the process's known secrets masked.
std::string transfer_failure(py::handle e) {
    return xvb::mask_known(std::string(py::str(py::type::handle_of(e).attr("__name__"))) + ": " + xvb::one_line(e));
}

// The tool's own files in an account folder all have names that begin with ".xv-": the lock
// (xvb::LOCK_FILE), the note of the script appends, the temporary files of the atomic writes
// (xvb::TEMP_PREFIX) and the private folders of a download. They belong to the run that writes them:
// the upload never sends one (see hidden) and the download never takes one from the store.
constexpr const char *OWN_PREFIX = ".xv-";
constexpr bool begins_with(const char *text, const char *start) {
    return *start == '\0' || (*text == *start && begins_with(text + 1, start + 1));
}
static_assert(begins_with(xvb::LOCK_FILE, OWN_PREFIX) && begins_with(xvb::TEMP_PREFIX, OWN_PREFIX),
              "the lock and the temporary files are among the tool's own files");

bool own_name(const std::string &name) { return begins_with(name.c_str(), OWN_PREFIX); }

// A name the upload leaves out, file or folder: the tool's own files, and every other name that begins
// with "." (Terraform's ".terraform" folder, say).
bool hidden(const std::string &name) { return own_name(name) || name.rfind('.', 0) == 0; }

// What stands at `local` when it is no regular file ("a symbolic link", "a FIFO", "a folder", ...), or
// "" for a regular file and for a path that cannot be looked at (opening it then says why).
std::string not_regular(const std::string &local) {
    py::object st;
    if (!xvb::guard_only(xvb::builtin("OSError"), [&] { st = os_().attr("lstat")(local); }, [](py::handle) {}))
        return "";
    py::object mode = st.attr("st_mode");
    return xvb::truthy(xvb::imp("stat").attr("S_ISREG")(mode)) ? "" : xvb::file_kind(mode);
}

// A file of the account folder that is no regular file is left out of the store with one line, and the
// run's status stays: a link would carry the file it points at, wherever that lies, into the store,
// and a FIFO, device or socket holds nothing of the account (reading one could block the run for ever).
void not_uploaded(const std::string &local, const std::string &what) {
    log().alert(local + " is " + what + ", not uploaded");
}

// Opens a file of the account folder for its upload: only a regular file, never through a link at its
// place and never blocking. O_NONBLOCK lets a FIFO without a writer open at once, and fstat refuses it
// before anything reads it; the upload then reads this open file, so nothing swapped in at the path
// after the check is sent. None, with `what` set to what stands there, for anything but a regular file;
// a path that cannot be opened (gone, no permission) raises OSError.
py::object open_for_upload(const std::string &local, std::string &what) {
    py::object os = os_();
    int flags = (os.attr("O_RDONLY") | os.attr("O_NONBLOCK") | os.attr("O_NOFOLLOW")).cast<int>();
    if (py::hasattr(os, "O_CLOEXEC")) flags |= os.attr("O_CLOEXEC").cast<int>();
    py::object fd;
    try {
        fd = os.attr("open")(local, flags);
    } catch (py::error_already_set &e) {
        // O_NOFOLLOW refuses a link at the path itself with ELOOP; any other refusal is the caller's
        if (!e.matches(PyExc_OSError) || !e.value().attr("errno").equal(xvb::imp("errno").attr("ELOOP"))) throw;
        what = "a symbolic link";
        return py::none();
    }
    try {
        py::object mode = os.attr("fstat")(fd).attr("st_mode");
        if (!xvb::truthy(xvb::imp("stat").attr("S_ISREG")(mode))) {
            what = xvb::file_kind(mode);
            os.attr("close")(fd);
            return py::none();
        }
        os.attr("set_blocking")(fd, true);
        return xvb::builtin("open")(fd, "rb");
    } catch (...) {
        xvb::guard_only(xvb::builtin("OSError"), [&] { os.attr("close")(fd); }, [](py::handle) {});
        throw;
    }
}

// Uploads one file to the store from the file opened here (see open_for_upload); a failure is one
// ERROR line naming the file and the key, and the caller goes on with the next file (the run then ends
// with status 40). A file that turned out no regular file is left out with one line.
void upload_one(const Store &store, const std::string &local, const std::string &key, py::handle extra) {
    std::string what;
    xvb::guard_only(
        transfer_errors(),
        [&] {
            py::object f = open_for_upload(local, what);
            if (f.is_none()) return;
            xvb::with_file(f, [&](const py::object &file) {
                store.s3.attr("upload_fileobj")(file, store.bucket, key, "ExtraArgs"_a = extra);
            });
        },
        [&](py::handle e) {
            log().error("  **Error** S3 upload of " + local + " to " + key + " failed: " + transfer_failure(e));
        });
    if (!what.empty()) not_uploaded(local, what);
}

void uploadAllFiles(py::object cls, py::object stage, py::object yamlObj, py::object absolutePath) {
    log().info("- Upload " + S(absolutePath) + " to S3");
    auto store = open_store(cls, yamlObj, "failed to read S3 bucket name for upload", "failed to upload - no access to S3.");
    if (!store) return;
    const std::string root = S(absolutePath);
    const std::string folderName = last_segment(root);
    const size_t cut = root.size() - folderName.size();
    py::dict extra = owner_args(store->owner);
    // Top-down walk; folders whose name begins with "." are pruned before they are entered.
    for (py::handle step : os_().attr("walk")(absolutePath)) {
        const std::string dir = S(step[py::int_(0)]);
        py::list subdirs = step[py::int_(1)];
        const std::string folderPrefix = "xv/" + dir.substr(std::min(cut, dir.size()));
        for (py::handle f : step[py::int_(2)]) {
            const std::string name = S(f);
            if (hidden(name) || ends_with(name, ".tfstate") || ends_with(name, ".backup")) continue;
            const std::string local = dir + "/" + name, key = folderPrefix + "/" + name;
            const std::string what = not_regular(local);
            if (!what.empty()) {
                not_uploaded(local, what);
                continue;
            }
            log().info("  " + local + " to " + key);
            if (dry_run(cls)) continue;
            upload_one(*store, local, key, extra);
        }
        py::list keep;
        for (py::handle d : subdirs)
            if (!hidden(S(d))) keep.append(d);
        subdirs.attr("clear")();
        subdirs.attr("extend")(keep);
    }
    // The run logs go up in a dry run too.
    const std::string output = S(yamlObj[py::str("terraform")][py::str("terraform_output")]);
    for (const char *logName : {"xv.log", "xv.alert.log"}) {
        const std::string local = output + "/log/" + logName;
        if (!xvb::truthy(os_path().attr("exists")(local))) continue;
        upload_one(*store, local, "xv/" + folderName + "/tmp/" + S(stage) + "-" + logName, extra);
    }
}

// A store key below an account's prefix, as the download reads it.
struct KeyPath {
    std::string relative;  // the key without the prefix
    std::string local;     // its place below the account folder: its segments without empty and "." ones
    std::string refused;   // why its name can never be a path of the account folder, or ""
    std::string own;       // the first segment that is a name of the tool's own files, or ""
    bool marker() const { return relative.empty() || relative.back() == '/'; }  // a folder marker, not a file
};

// The key as segments and what its name says. A name is refused (one ERROR, whatever stands in the
// folder) when it holds a character no name taken from input may hold (xvb::forbidden_character: the
// controls, NUL among them, the line separators, the bidirectional marks), a backslash (a folder
// separator elsewhere), starts with "/", has a ".." segment, or ends with a "." segment (a folder).
KeyPath key_path(const std::string &key, const std::string &prefix) {
    KeyPath kp;
    kp.relative = key.substr(std::min(prefix.size(), key.size()));
    const std::string &rel = kp.relative;
    bool dotdot = false;
    std::string last;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        last = rel.substr(start, end - start);
        dotdot = dotdot || last == "..";
        if (!last.empty() && last != ".") {
            if (kp.own.empty() && own_name(last)) kp.own = last;
            kp.local += (kp.local.empty() ? "" : "/") + last;
        }
        start = end + 1;
    }
    if (const long bad = xvb::forbidden_character(rel); bad >= 0) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(bad));
        kp.refused = std::string("its path holds the character ") + code + ", which no name in an account folder may hold";
    } else if (rel.find('\\') != std::string::npos) {
        kp.refused = "its path holds a backslash";
    } else if (!rel.empty() && rel[0] == '/') {
        kp.refused = "its path starts with /";
    } else if (dotdot) {
        kp.refused = "its path has a .. segment";
    } else if (!kp.marker() && last == ".") {
        kp.refused = "its path ends with a . segment, which names a folder";
    }
    return kp;
}

// A key that is not downloaded: logged with the key and why, at the level its cause calls for.
void skip_key(bool is_error, py::handle key, const std::string &why) {
    const std::string line = "S3 key " + xvb::repr(key) + " skipped: " + why;
    if (is_error)
        log().error("  **Error** " + line);
    else
        log().alert(line);
}

// Skips a key whose name refuses it, with its one line, and says whether it did. A refused name is an
// ERROR: what the store holds there cannot be brought back. A name of the tool's own files is one
// alert and the run's status stays: such a file belongs to the run that writes it (the lock it holds,
// the note of its appends), its store copy was never the tool's to send, and nothing of the account is
// lost by leaving it there.
bool skipped_by_name(const KeyPath &kp, py::handle key) {
    if (!kp.refused.empty()) {
        skip_key(true, key, kp.refused);
        return true;
    }
    if (!kp.own.empty()) {
        skip_key(false, key, kp.own + " is a name of the files this tool keeps for itself; the store's copy is never used");
        return true;
    }
    return false;
}

// Why a store key's local path cannot hold a file, or "": no part of it may be longer than a file
// name may be.
std::string too_long_reason(const std::string &relative) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end - start > xvb::FILE_NAME_MAX)
            return "its path has a part longer than a file name may be (" + std::to_string(xvb::FILE_NAME_MAX) + " bytes)";
        start = end + 1;
    }
    return "";
}

// Why the file of a store key (`relative` below the account folder) cannot land at `local` as things
// are, or "": its place is the account's work folder (made or not), a folder stands there, or a file
// stands where one of its folders goes.
std::string blocked_reason(const std::string &relative, const std::string &local) {
    if (relative == xvb::WORK_FOLDER) return "its local path " + local + " is where the account's work folder goes";
    if (xvb::truthy(os_path().attr("isdir")(local))) return "its local path " + local + " is a folder";
    std::string blocker = xvb::first_non_folder(S(os_path().attr("dirname")(local)));
    if (!blocker.empty()) return blocker + " is a file where its folder goes";
    return "";
}

// A download never makes a folder or writes a file through a symbolic link of the account folder:
// the path is checked before anything is made and again once its folders are there. A key whose name
// refuses it is skipped with one line (see skipped_by_name); a key that cannot land (its path too long
// for a file name, a folder at its place, a file where its folder goes, or a local write that fails)
// is an ERROR and skipped; the caller goes on with the next key. The file lands at the key's path with
// its empty and "." segments dropped. A dry run makes nothing, and reports the keys a run would skip.
void downloadBucketObj(py::object cls, py::object bucket, py::object dest, py::object prefix, py::object key,
                       py::object s3, py::object owner) {
    const KeyPath kp = key_path(S(key), S(prefix));
    if (kp.marker() || skipped_by_name(kp, key)) return;
    const std::string base = S(dest);
    const std::string local = base + "/" + kp.local;
    std::string why = too_long_reason(kp.local);
    if (why.empty()) why = xvb::unsafe_path(base, local);
    if (why.empty()) why = blocked_reason(kp.local, local);
    if (!why.empty()) {
        skip_key(true, key, why);
        return;
    }
    if (dry_run(cls)) return;
    auto slash = kp.local.rfind('/');
    const std::string folder = slash == std::string::npos ? base : base + "/" + kp.local.substr(0, slash);
    if (!xvb::truthy(os_path().attr("isdir")(folder))) why = xvb::make_folder_inside(base, folder);
    if (why.empty()) why = xvb::unsafe_path(base, local);
    if (!why.empty()) {
        skip_key(true, key, why);
        return;
    }
    // what the file system still refuses as the file is written (a folder made there meanwhile, a
    // full disk, no permission) stops this key only
    xvb::guard_only(
        xvb::builtin("OSError"),
        [&] { s3.attr("download_file")(bucket, key, local, "ExtraArgs"_a = owner_args(owner)); },
        [&](py::handle e) { skip_key(true, key, "it cannot be written to " + local + ": " + transfer_failure(e)); });
}

// The local paths that other keys' paths lie below ("tmp" beside "tmp/revert.json"): they must be
// folders, so no key can be a file there.
std::set<std::string> folder_paths(const std::vector<std::string> &paths) {
    std::set<std::string> folders;
    for (const std::string &p : paths)
        for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) folders.insert(p.substr(0, at));
    return folders;
}

// The keys as Python shows them, joined for one line: 'a', 'b' and 'c'.
std::string shown_keys(const std::vector<py::object> &keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i)
        out += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + xvb::repr(keys[i]);
    return out;
}

void downloadAllFiles(py::object cls, py::object yamlObj, py::object target) {
    const std::string folderName = last_segment(S(target));
    auto store = open_store(cls, yamlObj, "failed to read S3 bucket name for download",
                            "failed to download - no access to S3.", [&](py::handle bucket) {
                                log().info("- Download S3 " + S(bucket) + "/xv/" + folderName + " to " + S(target));
                            });
    if (!store) return;
    auto &[bucket, s3, owner] = *store;
    // the account folder itself a link: every file would land wherever it points
    if (xvb::truthy(os_path().attr("islink")(target))) {
        log().error("  **Error** S3 download to " + S(target) + " skipped: it is a symbolic link");
        return;
    }
    py::str prefix("xv/" + folderName + "/");
    if (!xvb::truthy(os_path().attr("exists")(target))) os_().attr("makedirs")(target);
    // The keys whose file would land, by local path in listing order: keys that meet on one path
    // ("a/v.tf", "a/./v.tf", "a//v.tf") are one ERROR naming them all, and none of them is written,
    // so no key silently takes the place of another.
    std::vector<std::pair<py::object, std::string>> wanted;
    std::map<std::string, std::vector<py::object>> at_path;
    for (py::handle pair : cls.attr("listAllFiles")(bucket, prefix, "", s3, "owner"_a = owner)) {
        py::object key = py::reinterpret_borrow<py::object>(pair[py::int_(0)]);
        const std::string k = S(key);
        if (ends_with(k, ".log") || ends_with(k, ".tfstate") || ends_with(k, ".backup") || ends_with(k, "/")) continue;
        const KeyPath kp = key_path(k, S(prefix));
        if (kp.marker() || skipped_by_name(kp, key)) continue;
        wanted.emplace_back(key, kp.local);
        at_path[kp.local].push_back(key);
    }
    std::vector<std::string> paths;
    for (const auto &[path, keys] : at_path) paths.push_back(path);
    const std::set<std::string> folders = folder_paths(paths);
    for (const auto &[key, path] : wanted) {
        const std::vector<py::object> &same = at_path[path];
        if (same.size() > 1) {
            if (same.front().is(key))
                log().error("  **Error** S3 keys " + shown_keys(same) + " skipped: they would land on one file, " +
                            S(target) + "/" + path);
            continue;
        }
        log().info("  " + S(key));
        if (folders.count(path)) {
            skip_key(true, key, "other keys of the store lie below it, so its local path is a folder");
            continue;
        }
        cls.attr("downloadBucketObj")(bucket, target, prefix, key, s3, "owner"_a = owner);
    }
}

// Fetches the discovery YAML into DiscoveryYamlPath. The object lands in a private folder first and
// is then renamed into place, so a file or link planted at the path is replaced, never written through.
bool downloadS3Yaml(py::object cls, py::object bucketStr) {
    log().info("- Download YAML from S3");
    py::list fields = py::str(bucketStr).attr("split")(",");
    if (py::len(fields) != 4) {
        log().error("  s3_yaml_download should have 4 components - found " + std::to_string(py::len(fields)) +
                   " instead");
        return false;
    }
    py::object account = fields[0], role = fields[1], bucket = fields[2], spoke = fields[3];
    // a refused role or an unreachable store ends here with an error line, never a traceback
    py::object s3;
    if (!xvb::guard([&] { s3 = cls.attr("getS3Client")(account, role, "us-east-1"); },
                    [](py::handle) { log().error("  Access to S3 failed"); }))
        return false;
    const std::string key = "xv/" + S(spoke) + "/tmp/discovery.yaml";
    py::object target = cls.attr("DiscoveryYamlPath");
    py::object privateDir = xvb::attr_of("tempfile", "mkdtemp")(
        "prefix"_a = ".xv-yaml-", "dir"_a = os_path().attr("dirname")(os_path().attr("abspath")(target)));
    bool ok = false;
    try {
        py::object staged = os_path().attr("join")(privateDir, "discovery.yaml");
        ok = xvb::on_client_error(
            [&] {
                s3.attr("download_file")(bucket, key, staged, "ExtraArgs"_a = owner_args(account));
                os_().attr("replace")(staged, target);
            },
            [](py::handle e) { log().error(S(e)); });
    } catch (...) {
        xvb::attr_of("shutil", "rmtree")(privateDir, "ignore_errors"_a = true);
        throw;
    }
    xvb::attr_of("shutil", "rmtree")(privateDir, "ignore_errors"_a = true);
    return ok;
}

void deleteBucketObj(py::object cls, py::object yamlObj, py::object target, py::object filename) {
    log().info("- Delete " + S(filename) + " in S3");
    auto store = open_store(cls, yamlObj, "cannot access S3 bucket for upload", "failed to upload - no access to S3.");
    if (!store) return;
    auto &[bucket, s3, owner] = *store;
    const std::string key = "xv/" + last_segment(S(target)) + "/" + S(filename);
    if (dry_run(cls)) return;
    // a refusal goes to the caller: the cleanup stops the subscription on it, so that the store's copy
    // of a record never outlives the tables it would restore
    s3.attr("delete_object")("Bucket"_a = bucket, "Key"_a = key, **owner_args(owner));
}

// ---------------------------------------------------------------------------------------------
// Subnet deletion
// ---------------------------------------------------------------------------------------------

void deleteSubnet(py::object cls, py::object client, py::object subnetId) {
    log().info("- Delete " + S(subnetId));
    if (dry_run(cls)) return;
    client.attr("delete_subnet")("SubnetId"_a = subnetId);
}

}  // namespace

PYBIND11_MODULE(aws, m) {
    m.doc() = "The AWS operations of the migration: subnet association switches, transit-gateway route withdrawal and restore, and the S3 store of account folders.";
    // Loading fails when a module the operations need cannot be loaded.
    for (const char *dep : {"xv.terraform", "xv.res.SubnetZoneRecord", "xv.sharedlib", "boto3", "botocore.exceptions",
                            "logging", "os", "shutil", "tempfile", "traceback"})
        xvb::imp(dep);

    make_listing_class(m);
    auto a = xvb::Class::define(m, "Aws").doc(
        "The AWS operations of the migration (EC2 and S3) as class-level operations; DryRun makes them log without changing anything.");
    a.set("DryRun", py::bool_(false));
    a.set("DiscoveryYamlPath", py::str("/tmp/discovery.yaml"));
    // Called (no arguments) before each transit-gateway change, once that change is in the revert
    // map: the cut-over stores its revert record there. None: nothing is called.
    a.set("RecordKeeper", py::none());
    // Reads kept for the run (see attachments and tgw_route_tables).
    a.set("_attachmentRead", py::none());
    a.set("_tgwRouteTables", py::dict());

    a.classmethod("setDryRun", &xvb::set_dry_run, "Turns dry-run on: later operations log what they would change and change nothing.");
    a.classmethod("updateSubnetAssociation", &updateSubnetAssociation, py::arg("revert"), py::arg("ec2_client"),
                  py::arg("region"), py::arg("regionAlias"), py::arg("vpcId"), py::arg("rtb_target_rtb_map"),
                  py::arg("rtb_assocs_map"), py::arg("YAML"),
                  "Moves every subnet associated with each route table of the map to its target table, recording the associations for Terraform when importing.");
    a.classmethod("updateMainRtbAssociation", &updateMainRtbAssociation, py::arg("ec2_client"), py::arg("rtb"),
                  py::arg("azInfo"),
                  "Associates each subnet of the zone group explicitly with the given route table.");

    a.classmethod("discoverSubnetZoneRecord", &discoverSubnetZoneRecord, py::arg("vpc"), py::arg("sid"),
                  "Returns the subnet's zone record (subnet id and availability zone) in the VPC, or None when it is not found.");
    a.classmethod("updateSubnetAssociationWithAz", &updateSubnetAssociationWithAz, py::arg("revert"),
                  py::arg("ec2_client"), py::arg("region"), py::arg("regionAlias"), py::arg("vpc"),
                  py::arg("rtb_target_rtb_map"), py::arg("rtb_assocs_map"), py::arg("YAML"),
                  "Moves the subnets of each route table and zone to their target table; returns the main table's key when the main association moved, else None.");
    a.classmethod("updateImplicitSubnetAssociation", &updateImplicitSubnetAssociation, py::arg("revert"),
                  py::arg("ec2_client"), py::arg("region"), py::arg("regionAlias"), py::arg("vpc"),
                  py::arg("rtb_target_rtb_map"), py::arg("YAML"), py::arg("mainRtb"),
                  "Associates the main table's implicit member subnets explicitly with the target table of their zone (forward only).");
    a.classmethod("revertSubnetAssociationWithAz", &revertSubnetAssociationWithAz, py::arg("ec2_client"),
                  py::arg("vpc"), py::arg("rtb_target_rtb_map"), py::arg("rtb_assocs_map"),
                  "Puts the subnets back on their original route tables (implicit members back to the main table); returns the main table's key when it moved, else None.");

    a.classmethod("forgetReads", &forgetReads, "Drops the attachment and route-table reads kept for the run, so the next reads ask the service.");
    a.classmethod("getTgwId", &getTgwId, py::arg("ec2_client"),
                  "Returns the id of the first transit gateway the client sees, or None when there is none.");
    a.classmethod("getTgwAttachementSubnets", &getTgwAttachementSubnets, py::arg("ec2_client"), py::arg("vpc"),
                  py::arg("tgwId"),
                  "Returns the subnet ids of the VPC's first available transit-gateway attachment, or an empty list.");
    a.classmethod("mgmtTgwAttachmentStaticRoute", &mgmtTgwAttachmentStaticRoute, py::arg("revert"),
                  py::arg("tgwRtbInfo"), py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"),
                  "Deletes the static routes through the VPC's attachments into the revert map, or restores them from it when reverting.");
    a.classmethod("deleteTgwAttachementStaticRoute", &deleteTgwAttachementStaticRoute, py::arg("tgwRtbInfo"),
                  py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"),
                  "Records and deletes the static routes through each of the VPC's attachments in every route table of its transit gateway.");
    a.classmethod("storeAndDeleteTgwRoute", &storeAndDeleteTgwRoute, py::arg("tgwRtbInfo"), py::arg("key"),
                  py::arg("ec2_client"), py::arg("tgwRtbId"), py::arg("routes"),
                  "Records the routes' CIDRs under the key, hands the record to the keeper, then deletes the routes from the table.");
    a.classmethod("restoreTgwAttachementStaticRoute", &restoreTgwAttachementStaticRoute, py::arg("tgwRtbInfo"),
                  py::arg("initialKey"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"),
                  "Adds back the recorded static routes of the VPC's attachments, passing over those already in place.");
    a.classmethod("mgmtTgwAttachementPropagatedRoute", &mgmtTgwAttachementPropagatedRoute, py::arg("revert"),
                  py::arg("tgwRtbInfo"), py::arg("key"), py::arg("ec2_client"), py::arg("vpc"), py::arg("tgwId"),
                  "Records and disables the route-table propagations of the VPC's attachments, or re-enables the recorded ones when reverting.");

    a.classmethod("getS3Client", &getS3Client, py::arg("accountNo"), py::arg("s3RoleName"), py::arg("s3Region"),
                  "Returns an S3 client of the account, through temporary credentials of the named role.");
    a.classmethod("getS3Access", &getS3Access, py::arg("yamlObj"),
                  "Returns the S3 client of the YAML's store, or None when its account, region or role is not set.");
    a.classmethod("createBucketIfneeded", &createBucketIfneeded, py::arg("yamlObj"),
                  "Creates the store bucket (private, versioned) when missing, or checks an existing one; True when it is fit for use.");
    a.classmethod("isBucketExist", &isBucketExist, py::arg("s3"), py::arg("bucket"), py::arg("accountId"),
                  "True when the bucket exists and belongs to the account; logs why not otherwise.");
    a.classmethod("blockPublicAccess", &blockPublicAccess, py::arg("s3"), py::arg("bucket"), py::arg("account"),
                  "Blocks every kind of public access to the bucket; True on success.");
    a.classmethod("enableBucketVersioning", &enableBucketVersioning, py::arg("s3"), py::arg("bucket"),
                  py::arg("account"), "Turns versioning on for the bucket; True on success.");

    a.classmethod("listAllFiles", &listAllFiles, py::arg("bucket"), py::arg("prefix") = "", py::arg("contains") = "",
                  py::arg("s3") = py::none(), py::arg("owner") = py::none(),
                  "Returns a lazy iterator of (key, last modified) for the bucket's objects under the prefix whose key holds the text.");
    a.classmethod("uploadAllFiles", &uploadAllFiles, py::arg("stage"), py::arg("yamlObj"), py::arg("absolutePath"),
                  "Uploads the regular files of the account folder (state, hidden and the tool's own files left out) and the run logs to the store.");
    a.classmethod("downloadAllFiles", &downloadAllFiles, py::arg("yamlObj"), py::arg("target_location"),
                  "Downloads the account folder from the store (logs, Terraform state and the tool's own files left out) into the target folder; keys that would land on one file are skipped.");
    a.classmethod("downloadBucketObj", &downloadBucketObj, py::arg("bucket"), py::arg("dest"), py::arg("prefix"),
                  py::arg("key"), py::arg("s3"), py::arg("owner") = py::none(),
                  "Downloads one store object below the destination folder; a key whose name is no path there, names a file of the tool's own, or would pass a symbolic link is skipped.");
    a.classmethod("downloadS3Yaml", &downloadS3Yaml, py::arg("bucketStr"),
                  "Fetches the discovery YAML named by \"account,role,bucket,spoke\" into DiscoveryYamlPath; True on success.");
    a.classmethod("deleteBucketObj", &deleteBucketObj, py::arg("yamlObj"), py::arg("target_location"),
                  py::arg("filename"), "Deletes one file of the account folder from the store.");

    a.classmethod("deleteSubnet", &deleteSubnet, py::arg("client"), py::arg("subnetId"), "Deletes the subnet.");
}
