// xv.peerlinklib: the AWS VPC-peering library PeerlinkLib.
//
// It finds the active peerings of a spoke VPC other than those to its transit VPCs, deletes the
// routes that point at them in both peered VPCs, keeps what it deleted in the account's
// peer-route-revert.json and creates the routes again on revert. It can also delete the peerings
// themselves. Every operation is a classmethod working on class state (DryRun) and its arguments.
//
// The revert record is checked whole whenever it is read and before a restore creates anything:
// one that departs from the layout the removal writes is refused, never restored in part.
//
// Changing EC2 calls carry DryRun and sit in a guard: the dry-run approval "DryRunOperation" is
// silent, any other failure is logged at ERROR and the operation goes on with its next item. Reads
// are not guarded: their failures reach the caller.
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE("xv.peerlinklib");
constexpr const char *REVERT_JSON = "peer-route-revert.json";
constexpr const char *MAKER_TAG = "Quorvane-Created-Resource";
constexpr const char *ORG_RT_TAG = "Org_RT";

// ---- collaborators, looked up at call time ----------------------------------------------------

py::object Common() { return xvb::attr_of("xv.sharedlib", "Common"); }
py::object Quorvane() { return xvb::attr_of("xv.quorvane", "Quorvane"); }
py::object Globals() { return xvb::attr_of("xv.res.Globals", "Globals"); }
py::object AccountPeeringInfo() { return xvb::attr_of("xv.res.PeerVpcRecord", "AccountPeeringInfo"); }
py::object RoutingTables() { return xvb::attr_of("xv.routingtables", "RoutingTables"); }
py::object RoutingTable() { return xvb::attr_of("xv.routingtable", "RoutingTable"); }
py::object Route() { return xvb::attr_of("xv.route", "Route"); }

bool eq(py::handle a, py::handle b) { return a.equal(b); }

bool is_nonempty(py::handle o) { return !o.is_none() && xvb::truthy(o); }

using xvb::shown_value;

// ---- guarded EC2 changes ------------------------------------------------------------------------

// The service error code of a failed SDK call ("DryRunOperation", "RouteAlreadyExists"...), or ""
// when the failure carries no service answer (for example a lost connection).
std::string error_code(py::handle exc) {
    py::object response = py::getattr(exc, "response", py::none());
    if (!xvb::is_dict(response)) return "";
    py::object err = xvb::get(response, "Error");
    if (!xvb::is_dict(err)) return "";
    py::object code = xvb::get(err, "Code");
    return code.is_none() ? "" : S(code);
}

// Runs one changing EC2 call. The dry-run approval is silent; any other failure is passed to
// on_failure (code, exception). Returns true when the call went through or was approved.
template <class F, class H> bool guarded_change(F &&call, H &&on_failure) {
    bool ok = true;
    xvb::guard(std::forward<F>(call), [&](py::object e) {
        std::string code = error_code(e);
        if (code == "DryRunOperation") return;
        ok = on_failure(code, e);
    });
    return ok;
}

// ---- transit-gateway lookups --------------------------------------------------------------------

// The member at the end of `path` in a controller answer's JSON body, or None when a level on the
// way is not a mapping or lacks its key.
py::object answer_field(py::handle body, std::initializer_list<const char *> path) {
    py::object value = py::reinterpret_borrow<py::object>(body);
    for (const char *key : path) {
        if (!xvb::is_dict(value) || !xvb::has(value, key)) return py::none();
        value = value[py::str(key)];
    }
    return value;
}

// The VPC id the controller's answer about one transit gateway gives, or None with `why` saying
// what the answer lacks. A refusal ("return" false) gives its reason as `why`.
py::object transit_vpc_of(py::handle answer, std::string &why) {
    py::object body;
    if (!xvb::guard_only(xvb::builtin("ValueError"), [&] { body = answer.attr("json")(); },
                         [&](py::object) { why = "The answer is not JSON"; }))
        return py::none();
    py::object returned = answer_field(body, {"return"});
    if (eq(returned, py::bool_(false))) {
        why = S(answer_field(body, {"reason"}));
        return py::none();
    }
    if (!xvb::is_bool(returned)) {
        why = "The answer has no true or false \"return\"";
        return py::none();
    }
    // a VPC id that is not one would let the transit peering pass for a spoke's own peering
    py::object vpcId = answer_field(body, {"results", "vpc_id"});
    if (!xva::has_form(xva::VPC_ID, vpcId)) {
        why = vpcId.is_none() ? "The answer has no results.vpc_id"
                              : "The answer's results.vpc_id " + shown_value(vpcId) + " is not a VPC id";
        return py::none();
    }
    return vpcId;
}

// The VPC ids of the named transit gateways, in order. When a lookup is refused, or its answer
// lacks what is read, the first ERROR line is logged and false returned; the caller logs its own
// second line.
bool lookup_transit_vpcs(py::handle api_ep_url, py::handle CID, py::handle transitGwNames, py::list &ids) {
    std::string api = S(api_ep_url) + "api";
    for (py::handle gwName : transitGwNames) {
        py::object answer = Quorvane().attr("get_gateway_info")("api_endpoint_url"_a = api, "CID"_a = CID,
                                                                "gw_name"_a = gwName);
        std::string why;
        py::object vpcId = transit_vpc_of(answer, why);
        if (vpcId.is_none()) {
            log().error("  **Error** Failed to get transit gateway " + S(gwName) + " VPC info from controller. " + why);
            return false;
        }
        ids.append(vpcId);
    }
    return true;
}

// The entries of transitVpcIds that either side of a peering names, in order.
std::vector<py::object> transit_matches(py::handle transitVpcIds, py::handle accepterVpc, py::handle requesterVpc) {
    std::vector<py::object> found;
    for (py::handle t : transitVpcIds)
        if (eq(accepterVpc, t) || eq(requesterVpc, t)) found.push_back(py::reinterpret_borrow<py::object>(t));
    return found;
}

// One side of a peering as EC2 describes it.
struct Side {
    py::object vpc, region, owner;
    explicit Side(py::handle info) : vpc(info["VpcId"]), region(info["Region"]), owner(info["OwnerId"]) {}
    std::string triple() const { return S(owner) + "/" + S(region) + "/" + S(vpc); }
};

// ---- discovery ----------------------------------------------------------------------------------

py::object discover_peering_info(py::object /*cls*/, py::object ec2_client, py::object api_ep_url, py::object CID,
                                 py::object vpc, py::object transitGwNames) {
    log().info("- Discover Peering Info");
    py::list transitGwVpcIds;
    if (!lookup_transit_vpcs(api_ep_url, CID, transitGwNames, transitGwVpcIds)) {
        log().error("  **Error** Cannot verify peering info, failed to discover peering info");
        return py::none();
    }
    py::list peeringInfos;
    py::object peerings = ec2_client.attr("describe_vpc_peering_connections")()["VpcPeeringConnections"];
    if (py::len(peerings) == 0) {
        log().info("  no Peering found");
        return std::move(peeringInfos);
    }
    py::object vpcId = vpc.attr("id");
    for (py::handle pcx : peerings) {
        if (!eq(pcx["Status"]["Code"], py::str("active"))) continue;
        Side acc(pcx["AccepterVpcInfo"]), req(pcx["RequesterVpcInfo"]);
        py::object pcxId = pcx["VpcPeeringConnectionId"];
        if (!eq(acc.vpc, vpcId) && !eq(req.vpc, vpcId)) continue;
        std::vector<py::object> transit = transit_matches(transitGwVpcIds, acc.vpc, req.vpc);
        if (!transit.empty()) {
            bool accepterIsTransit = eq(acc.vpc, transit.front());
            log().info("  S" + req.triple() + (accepterIsTransit ? " (spoke) " : " (transit) ") + acc.triple() +
                       (accepterIsTransit ? " (transit) " : " (spoke) ") + S(pcxId) + " - skipped");
            continue;
        }
        const Side &local = eq(vpcId, acc.vpc) ? acc : req;
        const Side &remote = eq(vpcId, acc.vpc) ? req : acc;
        peeringInfos.append(AccountPeeringInfo()(pcxId, local.owner, vpcId, local.region, remote.owner, remote.vpc,
                                                 remote.region));
        log().info("  " + req.triple() + " " + acc.triple() + " " + S(pcxId));
    }
    return std::move(peeringInfos);
}

// ---- route tables ------------------------------------------------------------------------------

// The route tables of the spoke gateway's subnets are left alone: tagged by the maker and not
// marked as an organisation table ("Org_RT" with a value beginning "org_").
bool passed_over(py::handle rtb) {
    py::object tags = rtb.attr("tags");
    if (tags.is_none()) return false;
    bool maker = false, org = false;
    for (py::handle t : tags) {
        py::object key = xvb::get(t, "Key");
        if (eq(key, py::str(MAKER_TAG))) maker = true;
        if (eq(key, py::str(ORG_RT_TAG))) {
            py::object value = xvb::get(t, "Value");
            if (xvb::is_str(value) && xvb::truthy(value.attr("startswith")("org_"))) org = true;
        }
    }
    return maker && !org;
}

// The routes of one table, read again from EC2 by its id alone.
py::object table_routes(py::handle ec2_client, py::handle rtbId) {
    py::list ids;
    ids.append(rtbId);
    return ec2_client.attr("describe_route_tables")("RouteTableIds"_a = ids)["RouteTables"][py::int_(0)]["Routes"];
}

// The routes of a RoutingTable record in their order (a map of key to Route, or a list).
py::object recorded_routes(py::handle table) {
    py::object routes = table.attr("routes");
    return xvb::is_dict(routes) ? routes.attr("values")() : routes;
}

// ---- removal ------------------------------------------------------------------------------------

py::object discover_peering_from_route(py::object /*cls*/, py::object ec2_client, py::object vpc, py::object vpcYaml) {
    py::list retained;
    py::object cidrs = vpcYaml["retain_peering_cidrs"];
    for (py::handle rtb : vpc.attr("route_tables").attr("all")()) {
        if (passed_over(rtb)) continue;
        py::object rtbId = rtb.attr("id");
        for (py::handle route : table_routes(ec2_client, rtbId)) {
            py::object dest = xvb::get(route, "DestinationCidrBlock");
            py::object pcx = xvb::get(route, "VpcPeeringConnectionId");
            if (!is_nonempty(dest) || !is_nonempty(pcx) || !cidrs.contains(dest)) continue;
            log().info("  Retain route " + S(dest) + " to " + S(pcx) + " in " + S(rtbId));
            if (!retained.contains(pcx)) retained.append(pcx);
        }
    }
    return std::move(retained);
}

using TableRead = std::pair<py::object, py::object>;  // (route-table id, its routes as EC2 lists them)
using TablePlan = std::pair<py::object, py::list>;    // (RoutingTable, the routes to delete in order)

// Every table of the VPC but those passed over, read before the first route is deleted: a read that
// fails (a table gone between listing and reading, a throttled request) then ends the call with
// nothing deleted, never with routes deleted whose record is lost with the failure.
std::vector<TableRead> read_tables(py::handle ec2_client, py::handle vpc) {
    std::vector<TableRead> read;
    for (py::handle rtb : vpc.attr("route_tables").attr("all")()) {
        if (passed_over(rtb)) continue;
        py::object rtbId = rtb.attr("id");
        read.emplace_back(rtbId, table_routes(ec2_client, rtbId));
    }
    return read;
}

// The routes of one table that go to one of the peerings, recorded on a RoutingTable (added to
// `tables` when it holds any). A route without an IPv4 destination stays in place: the revert
// re-creates a route by its IPv4 destination only, so an IPv6 or prefix-list route could not be put back.
TablePlan plan_table(const TableRead &tableRead, py::handle pcxList, py::handle tables) {
    const py::object &rtbId = tableRead.first;
    py::object table = RoutingTable()(rtbId, py::list());
    py::list routes;
    for (py::handle entry : tableRead.second) {
        py::object pcx = xvb::get(entry, "VpcPeeringConnectionId");
        if (!is_nonempty(pcx) || !pcxList.contains(pcx)) continue;
        if (!is_nonempty(xvb::get(entry, "DestinationCidrBlock"))) {
            py::object dest = xvb::get(entry, "DestinationIpv6CidrBlock", xvb::get(entry, "DestinationPrefixListId"));
            log().warning("  **Alert** route " + S(dest) + " to " + S(pcx) + " in " + S(rtbId) +
                          " has no IPv4 destination, left in place");
            continue;
        }
        py::object route = Route()(entry, pcx);
        table.attr("add")(route);
        routes.append(route);
    }
    if (xvb::truthy(table.attr("count").attr("__gt__")(0))) tables.attr("add")(table);
    return {table, routes};
}

// Deletes the planned routes of one table; a refused delete is logged at ERROR and the next follows.
void delete_planned(py::handle cls, py::handle ec2_client, const TablePlan &plan) {
    py::object rtbId = plan.first.attr("id");
    for (py::handle route : plan.second) {
        guarded_change(
            [&] {
                ec2_client.attr("delete_route")("DestinationCidrBlock"_a = route.attr("dest"), "RouteTableId"_a = rtbId,
                                                 "DryRun"_a = dry_run(cls));
            },
            [&](const std::string &, py::object e) {
                log().error("**Error** " + S(e));
                return false;
            });
    }
}

py::object remove_peering_route_in_vpc(py::object cls, py::object ec2_client, py::object accId, py::object region,
                                       py::object vpc, py::object pcxList) {
    py::object vpcId = vpc.attr("id");
    py::object tables = RoutingTables()(vpcId);
    // Every route to delete is recorded, and the record handed to the caller's keeper, before the
    // first delete: a kill or a failure at any point then leaves a record of every deleted route.
    std::vector<TablePlan> planned;
    for (const TableRead &tableRead : read_tables(ec2_client, vpc)) planned.push_back(plan_table(tableRead, pcxList, tables));
    py::object routeMap = tables.attr("routeDict")();
    py::object onPlan = py::getattr(cls, "_onPlan", py::none());
    bool deleting = false;
    for (auto &plan : planned) deleting = deleting || py::len(plan.second) > 0;
    if (!onPlan.is_none() && deleting) onPlan(routeMap);

    bool header = false;
    for (auto &plan : planned) {
        delete_planned(cls, ec2_client, plan);
        const py::object &table = plan.first;
        if (!xvb::truthy(table.attr("count").attr("__gt__")(0))) continue;
        if (!header) {
            log().info("- Delete route(s) in " + S(accId) + "/" + S(region) + "/" + S(vpcId) + " peering " +
                       S(pcxList));
            header = true;
        }
        for (py::handle route : recorded_routes(table))
            log().info("  " + S(route.attr("dest")) + " to " + S(route.attr("target")) + " in " + S(table.attr("id")));
    }
    return routeMap;
}

// EC2 resource of an account and region through the account's default application role.
py::object default_role_resource(py::handle accountId, py::handle region) {
    py::object common = Common();
    py::object arn = common.attr("get_default_role_arn")(accountId);
    py::object creds = common.attr("get_temp_creds_for_account")(arn);
    return common.attr("get_ec2_resource_handler")(region, creds);
}

// Hands the revert record to the caller's keeper (PeerlinkLib.RecordKeeper, when set).
void keep_record(py::handle cls) {
    py::object keeper = py::getattr(cls, "RecordKeeper", py::none());
    if (!keeper.is_none()) keeper();
}

// One side of a peering: removePeeringRouteInVpc, whose planned route map is set on the record
// (with `setter`) and kept before its first delete.
py::object remove_side(py::handle cls, py::handle info, const char *setter, py::handle client, py::handle accId,
                       py::handle region, py::handle vpc, py::handle pcxList) {
    py::object onPlan = py::cpp_function([info, setter, cls](py::object routeMap) {
        info.attr(setter)(routeMap);
        keep_record(cls);
    });
    cls.attr("_onPlan") = onPlan;
    py::object routeMap;
    try {
        routeMap = cls.attr("removePeeringRouteInVpc")(client, accId, region, vpc, pcxList);
    } catch (...) {
        cls.attr("_onPlan") = py::none();
        throw;
    }
    cls.attr("_onPlan") = py::none();
    return routeMap;
}

void remove_peering_route(py::object cls, py::object local_ec2_resource, py::object vpc,
                          py::object accountPeeringInfoList, py::object vpcYaml) {
    py::object local_client = local_ec2_resource.attr("meta").attr("client");
    py::object retained = py::list();
    if (py::len(vpcYaml["retain_peering_cidrs"]) > 0)
        retained = cls.attr("discoverPeeringFromRoute")(local_client, vpc, vpcYaml);
    for (py::handle info : accountPeeringInfoList) {
        py::object pcxId = info.attr("getPcxId")();
        if (retained.contains(pcxId)) {
            log().info("  Retain peering " + S(pcxId));
            continue;
        }
        py::list pcxList;
        pcxList.append(pcxId);
        py::object localAcc = info.attr("getLocalAccountId")(), localRegion = info.attr("getLocalRegion")();
        info.attr("setLocalPeeringRoutingTables")(
            remove_side(cls, info, "setLocalPeeringRoutingTables", local_client, localAcc, localRegion, vpc, pcxList));

        // A peer VPC of the same account and region is reached with the local handles; a peer in
        // another account, or in another region of this account, through handles of its own.
        py::object remoteAcc = info.attr("getRemoteAccountId")(), remoteRegion = info.attr("getRemoteRegion")();
        py::object remote_resource = local_ec2_resource;
        if (!eq(remoteAcc, localAcc) || !eq(remoteRegion, localRegion))
            remote_resource = default_role_resource(remoteAcc, remoteRegion);
        py::object remote_client = remote_resource.attr("meta").attr("client");
        py::object remote_vpc = remote_resource.attr("Vpc")(info.attr("getRemoteVpcId")());
        info.attr("setRemotePeeringRoutingTables")(remove_side(cls, info, "setRemotePeeringRoutingTables", remote_client,
                                                               remoteAcc, remoteRegion, remote_vpc, pcxList));
    }
}

py::object discover_subnet_associations(py::object /*cls*/, py::object routingTables, py::object rtb,
                                        py::object attachmentSubnets) {
    bool main = false;
    long subnets = 0, nonAttachment = 0;
    for (py::handle assoc : rtb.attr("associations_attribute")) {
        try {
            if (assoc.contains("SubnetId")) {
                py::object subnet = assoc["SubnetId"];
                routingTables.attr("addSubnetRtbAssociation")(subnet, rtb.attr("id"));
                ++subnets;
                if (!attachmentSubnets.contains(subnet)) ++nonAttachment;
            } else {
                main = true;
            }
        } catch (py::error_already_set &e) {
            // an association that lacks what is read is passed over; the next one follows
            if (!e.matches(PyExc_KeyError)) throw;
        }
    }
    return py::make_tuple(main, subnets, nonAttachment);
}

// ---- deletion of peerings ----------------------------------------------------------------------

void delete_peering(py::object cls, py::object ec2_client, py::object api_ep_url, py::object CID,
                    py::object transitGwNames, py::object vpc, py::object vpcYaml) {
    py::object vpcId = vpc.attr("id");
    log().info("- Delete peering in " + S(vpcId));
    py::list transitGwVpcIds;
    if (!lookup_transit_vpcs(api_ep_url, CID, transitGwNames, transitGwVpcIds)) {
        log().error("  **Error** Cannot verify peering info, skip peering deletion");
        return;
    }
    py::object peerings = ec2_client.attr("describe_vpc_peering_connections")()["VpcPeeringConnections"];
    if (py::len(peerings) == 0) {
        log().info("  no Peering found");
        return;
    }
    py::object retain_peerings = py::len(vpcYaml["retain_peering_cidrs"]) > 0
                                     ? cls.attr("discoverPeeringFromRoute")(ec2_client, vpc, vpcYaml)
                                     : vpcYaml["retain_peerings"];
    for (py::handle pcx : peerings) {
        if (!eq(pcx["Status"]["Code"], py::str("active"))) continue;
        py::object accVpc = pcx["AccepterVpcInfo"]["VpcId"], reqVpc = pcx["RequesterVpcInfo"]["VpcId"];
        py::object pcxId = pcx["VpcPeeringConnectionId"];
        if (!eq(accVpc, vpcId) && !eq(reqVpc, vpcId)) continue;
        if (retain_peerings.contains(pcxId)) {
            log().info("  Retain peering " + S(pcxId));
            continue;
        }
        std::vector<py::object> transit = transit_matches(transitGwVpcIds, accVpc, reqVpc);
        if (!transit.empty()) {
            log().info("  Skip peering " + S(pcxId) + " between Spoke " + S(vpcId) + " and transit " +
                       S(transit.front()));
            continue;
        }
        guarded_change(
            [&] {
                log().error("  Delete peering " + S(pcxId));
                py::object answer = ec2_client.attr("delete_vpc_peering_connection")("DryRun"_a = dry_run(cls),
                                                                                     "VpcPeeringConnectionId"_a = pcxId);
                if (eq(xvb::get(answer, "Return"), py::bool_(false)))
                    log().error("   failed to delete peering " + S(pcxId));
            },
            [&](const std::string &, py::object e) {
                log().error("   **Error** " + S(e));
                return false;
            });
    }
}

// ---- restore ------------------------------------------------------------------------------------

py::object get_account_ec2_client_access(py::object /*cls*/, py::object accountId, py::object region) {
    return default_role_resource(accountId, region).attr("meta").attr("client");
}

// The EC2 client of an account and region from the restore's cache, set up on first use.
py::object cached_client(py::handle cls, py::handle store, py::handle accId, py::handle region) {
    py::tuple key = py::make_tuple(accId, region);
    if (store.contains(key)) return store[key];
    py::object client = cls.attr("getAccountEc2ClientAccess")(accId, region);
    store[key] = client;
    return client;
}

// True when the table already routes dest to the peering: such a route counts as restored.
bool route_in_place(py::handle client, py::handle rtbId, py::handle dest, py::handle target) {
    for (py::handle r : table_routes(client, rtbId))
        if (eq(xvb::get(r, "DestinationCidrBlock"), dest) && eq(xvb::get(r, "VpcPeeringConnectionId"), target))
            return true;
    return false;
}

py::object add_route_to_routing_tables(py::object cls, py::object accAccessStore, py::object accId, py::object region,
                                       py::object /*vpcId*/, py::object routingTables) {
    py::object client;
    bool reached = xvb::guard([&] { client = cached_client(cls, accAccessStore, accId, region); },
                              [&](py::object e) {
                                  log().error("  **Error** no EC2 access to " + S(accId) + "/" + S(region) +
                                              ": " + S(e));
                              });
    if (!reached) return py::bool_(true);

    bool errorDetected = false;
    for (auto item : routingTables.attr("items")()) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        py::object routes = xvb::is_dict(value) ? xvb::get(value, "routes") : py::none();
        if (routes.is_none()) continue;
        py::list pieces = name.attr("split")("_", 2);
        if (py::len(pieces) < 2) {
            log().error("  **Error** no route-table id in " + S(name) + ", its routes are not restored");
            errorDetected = true;
            continue;
        }
        py::object rtbId = pieces[1];
        for (py::handle route : routes.attr("values")()) {
            py::object dest = route["destination"], target = route["target"];
            log().info("  " + S(dest) + " to " + S(target) + " in " + S(rtbId));
            bool ok = guarded_change(
                [&] {
                    client.attr("create_route")("DestinationCidrBlock"_a = dest, "VpcPeeringConnectionId"_a = target,
                                                "RouteTableId"_a = rtbId, "DryRun"_a = dry_run(cls));
                },
                [&](const std::string &code, py::object e) {
                    // A repeated revert finds the routes that an earlier try created.
                    if (code == "RouteAlreadyExists") {
                        bool in_place = false;
                        xvb::guard([&] { in_place = route_in_place(client, rtbId, dest, target); },
                                   [](py::object) {});
                        if (in_place) {
                            log().info("    already in place");
                            return true;
                        }
                    }
                    log().error("  **Error** " + S(e));
                    return false;
                });
            if (!ok) errorDetected = true;
        }
    }
    return py::bool_(errorDetected);
}

// ---- the revert record's shape ------------------------------------------------------------------

constexpr const char *PCX_ID = R"(pcx-[0-9a-f]{8,17})";
constexpr const char *ACCOUNT_ID = R"([0-9]{12})";
constexpr const char *IPV4_CIDR = R"([0-9]{1,3}(\.[0-9]{1,3}){3}/[0-9]{1,2})";

// The seven texts of a peering record, with the form each must have.
struct RecordText {
    const char *name, *pattern, *what;
};
constexpr RecordText RECORD_TEXTS[] = {
    {"pcxId", PCX_ID, "a peering id"},
    {"localAccountId", ACCOUNT_ID, "an account id"},
    {"localRegion", xva::REGION, "a region"},
    {"localVpcId", xva::VPC_ID, "a VPC id"},
    {"remoteAccountId", ACCOUNT_ID, "an account id"},
    {"remoteRegion", xva::REGION, "a region"},
    {"remoteVpcId", xva::VPC_ID, "a VPC id"},
};

// An IPv4 network in CIDR notation, as EC2 gives a route's destination.
bool is_ipv4_cidr(py::handle value) {
    if (!xva::has_form(IPV4_CIDR, value)) return false;
    return xvb::guard([&] { xvb::attr_of("ipaddress", "IPv4Network")(value, "strict"_a = false); },
                      [](py::object) {});
}

// The route-table id in a route-table member's name: the text between its first and its second "_"
// (or after its only one); "" when the name holds no "_".
std::string table_id_in(py::handle name) {
    if (!xvb::is_str(name)) return "";
    py::list pieces = name.attr("split")("_", 2);
    return py::len(pieces) < 2 ? "" : S(pieces[1]);
}

// The problems below read "<where>: <what is wrong>", <where> leading from the entry to the part.
std::string not_a_mapping(const std::string &at, py::handle value) {
    return at + ": " + shown_value(value) + " is not a mapping";
}

// Why one route of a route table cannot be created again ("" when it can): a mapping whose
// "destination" is an IPv4 CIDR and whose "target" is the record's peering.
std::string route_problem(const std::string &at, py::handle route, py::handle pcxId) {
    if (!xvb::is_dict(route)) return not_a_mapping(at, route);
    for (const char *key : {"destination", "target"})
        if (!xvb::has(route, key)) return at + ": " + key + " is missing";
    py::object dest = route["destination"], target = route["target"];
    if (!is_ipv4_cidr(dest)) return at + ": destination " + shown_value(dest) + " is not an IPv4 CIDR";
    if (!eq(target, pcxId)) return at + ": target " + shown_value(target) + " is not the record's peering " + S(pcxId);
    return "";
}

// Why one side's route map cannot be restored whole ("" when it can). It is empty, or one
// collection whose route-table map names a route-table id in each member; a member's "routes",
// when given, is a mapping of routes.
std::string route_map_problem(const std::string &at, py::handle map, py::handle pcxId) {
    if (!xvb::is_dict(map)) return not_a_mapping(at, map);
    if (py::len(map) > 1)
        return at + ": " + std::to_string(py::len(map)) + " route-table collections, where a side has one";
    for (auto collection : py::reinterpret_borrow<py::dict>(map)) {
        std::string cat = at + " " + shown_value(collection.first);
        if (!xvb::is_dict(collection.second)) return not_a_mapping(cat, collection.second);
        for (auto table : py::reinterpret_borrow<py::dict>(collection.second)) {
            std::string tat = at + ", route table " + shown_value(table.first);
            if (!xva::has_form(xva::RTB_ID, py::str(table_id_in(table.first))))
                return tat + ": the name holds no route-table id";
            if (!xvb::is_dict(table.second)) return not_a_mapping(tat, table.second);
            // a table entry without routes (or with null) has nothing to restore
            py::object routes = xvb::get(table.second, "routes");
            if (routes.is_none()) continue;
            if (!xvb::is_dict(routes)) return not_a_mapping(tat + ", routes", routes);
            for (auto route : py::reinterpret_borrow<py::dict>(routes)) {
                std::string why = route_problem(tat + ", route " + shown_value(route.first), route.second, pcxId);
                if (!why.empty()) return why;
            }
        }
    }
    return "";
}

// Why one peering record cannot be restored whole ("" when it can): a mapping with the seven ids
// in their forms and the two route maps.
std::string record_problem(const std::string &at, py::handle rec) {
    if (!xvb::is_dict(rec)) return not_a_mapping(at, rec);
    for (const RecordText &t : RECORD_TEXTS) {
        if (!xvb::has(rec, t.name)) return at + ": " + t.name + " is missing";
        py::object value = rec[py::str(t.name)];
        if (!xva::has_form(t.pattern, value)) return at + ": " + t.name + " " + shown_value(value) + " is not " + t.what;
    }
    // no peering joins a VPC with itself: such a record would route a VPC's traffic into its own peering
    if (eq(rec["localVpcId"], rec["remoteVpcId"]))
        return at + ": remoteVpcId " + shown_value(rec["remoteVpcId"]) + " is its own localVpcId";
    for (const char *side : {"localRoutingTables", "remoteRoutingTables"}) {
        if (!xvb::has(rec, side)) return at + ": " + side + " is missing";
        std::string why = route_map_problem(at + ", " + side, rec[py::str(side)], rec["pcxId"]);
        if (!why.empty()) return why;
    }
    return "";
}

// Why a revert map cannot be restored whole ("" when it can): the one check of its shape, made on
// every read of the file and before a restore changes anything. A mapping of peering records; a
// member's name only leads to its record.
std::string revert_map_problem(py::handle map) {
    if (!xvb::is_dict(map)) return not_a_mapping("top level", map);
    for (auto item : py::reinterpret_borrow<py::dict>(map)) {
        std::string why = record_problem("entry " + shown_value(item.first), item.second);
        if (!why.empty()) return why;
    }
    return "";
}

// What a restore learns of one entry before it changes anything: why the whole record is refused
// (`refused`), or why this entry alone is passed over (`skipped`), both "" when it can be restored.
struct EntryCheck {
    std::string refused, skipped;
};

// The entry belongs to the account under revert (when one is named) and its peering joins the two
// recorded VPCs: otherwise the record is not this account's or not the removal's, and is refused
// whole. A peering that is gone, not active or cannot be read leaves only this entry unrestored.
EntryCheck check_entry(py::handle cls, py::handle store, py::handle key, py::handle rec, py::handle accountId) {
    EntryCheck c;
    const std::string at = "entry " + shown_value(key);
    py::object pcxId = rec["pcxId"];
    if (!accountId.is_none() && !eq(rec["localAccountId"], py::str(accountId))) {
        c.refused = at + ": localAccountId " + shown_value(rec["localAccountId"]) + " is not the account " +
                    S(accountId) + " under revert";
        return c;
    }
    xvb::guard(
        [&] {
            py::object client = cached_client(cls, store, rec["localAccountId"], rec["localRegion"]);
            py::list ids;
            ids.append(pcxId);
            py::object found = client.attr("describe_vpc_peering_connections")("VpcPeeringConnectionIds"_a = ids)
                                   ["VpcPeeringConnections"];
            if (py::len(found) == 0) {
                c.skipped = "not found";
                return;
            }
            py::object pcx = found[py::int_(0)];
            py::object code = pcx["Status"]["Code"];
            py::object a = pcx["AccepterVpcInfo"]["VpcId"], r = pcx["RequesterVpcInfo"]["VpcId"];
            py::object lv = rec["localVpcId"], rv = rec["remoteVpcId"];
            if (!((eq(a, lv) && eq(r, rv)) || (eq(a, rv) && eq(r, lv))))
                c.refused = at + ": peering " + S(pcxId) + " joins " + S(r) + " and " + S(a) + ", not " + S(lv) +
                            " and " + S(rv);
            else if (!eq(code, py::str("active")))
                c.skipped = "is " + S(code);
        },
        [&](py::object e) { c.skipped = "cannot be read: " + S(e); });
    return c;
}

// Restores the routes of every entry. The whole record is checked first (its shape, then each
// entry's account and peering) and a record that fails is refused before any route is created.
// `outcome`, when given, receives "refused" (why, or None) and "kept" (the keys of the entries not
// restored, in the record's order); without it a refusal is logged here.
py::object restore_peering_route(py::object cls, py::object revertInfo, py::object accountId, py::object outcome) {
    py::list kept;
    auto refuse = [&](const std::string &why) {
        if (outcome.is_none())
            log().error("  **Error** peering revert map refused, nothing restored: " + why);
        else
            outcome["refused"] = py::str(why);
        return py::bool_(true);
    };
    if (!outcome.is_none()) {
        outcome["refused"] = py::none();
        outcome["kept"] = kept;
    }
    std::string why = revert_map_problem(revertInfo);
    if (!why.empty()) return refuse(why);
    py::dict store;
    std::vector<EntryCheck> checks;
    for (auto item : revertInfo.attr("items")()) {
        checks.push_back(check_entry(cls, store, item[py::int_(0)], item[py::int_(1)], accountId));
        if (!checks.back().refused.empty()) return refuse(checks.back().refused);
    }
    bool errorDetected = false;
    size_t i = 0;
    for (auto item : revertInfo.attr("items")()) {
        const EntryCheck &c = checks[i++];
        py::object key = item[py::int_(0)], rec = item[py::int_(1)];
        py::object pcxId = rec["pcxId"];
        if (!c.skipped.empty()) {
            log().error("  **Error** peering " + S(pcxId) + " " + c.skipped + "; routes of " + S(key) + " not restored");
            errorDetected = true;
            kept.append(key);
            continue;
        }
        bool failed = false;
        for (const char *side : {"local", "remote"}) {
            std::string s(side);
            py::object region = rec[py::str(s + "Region")], acc = rec[py::str(s + "AccountId")],
                       vpcId = rec[py::str(s + "VpcId")];
            py::object map = rec[py::str(s + "RoutingTables")];
            if (py::len(map) == 0) continue;
            py::object first = map.attr("values")().attr("__iter__")().attr("__next__")();
            if (!xvb::truthy(first)) continue;
            log().info("- add route to " + S(acc) + "/" + S(region) + "/" + S(vpcId) +
                       " for peering " + S(pcxId));
            if (xvb::truthy(cls.attr("addRoute2RoutingTables")(store, acc, region, vpcId, first))) failed = true;
        }
        if (failed) {
            errorDetected = true;
            kept.append(key);
        }
    }
    return py::bool_(errorDetected);
}

// ---- revert file -------------------------------------------------------------------------------

py::object os_path() { return xvb::attr_of("os", "path"); }

// work folder + "/" + REVERT_JSON, the work folder asked of Globals at every call.
py::str revert_path(py::handle cls) {
    return py::str(S(Globals().attr("getTmpPath")()) + "/" + S(cls.attr("REVERT_JSON")));
}

py::object is_revert_info_exist(py::object cls) { return os_path().attr("exists")(revert_path(cls)); }

// Raises PermissionError when the revert file would lie outside the account folder or be written
// through a symbolic link (the account folder known to Globals).
void check_writable(py::handle path) {
    std::string base = S(Globals().attr("getAccountPath")());
    if (base.empty()) return;
    std::string why = xva::unsafe_path(base, S(path));
    if (!why.empty()) xvb::raise(PyExc_PermissionError, "refused to write " + S(path) + ": " + why);
}

void store_revert_info(py::object cls, py::object stInfo) {
    if (dry_run(cls)) return;
    py::object folder = Globals().attr("getTmpPath")();
    check_writable(folder);
    check_writable(revert_path(cls));
    xvb::attr_of("os", "makedirs")(folder, "exist_ok"_a = true);
    xvb::write_json_atomic(revert_path(cls), stInfo);
}

py::object read_revert_info(py::object cls) {
    py::str path = revert_path(cls);
    if (!xvb::truthy(os_path().attr("exists")(path))) return py::dict();
    py::object data = xvb::attr_of("json", "loads")(xvb::read_regular_text(path));
    std::string why = revert_map_problem(data);
    if (!why.empty()) xvb::raise(PyExc_ValueError, std::string(path) + ": " + why);
    return data;
}

void delete_revert_info(py::object cls) {
    py::str path = revert_path(cls);
    log().info("- Remove " + std::string(path));
    if (dry_run(cls)) return;
    check_writable(path);
    if (xvb::truthy(os_path().attr("exists")(path)))
        xvb::attr_of("os", "remove")(path);
    else
        log().warning("  " + std::string(path) + " NOT found");
}

}  // namespace

PYBIND11_MODULE(peerlinklib, m) {
    m.doc() = "The AWS VPC-peering library: peering discovery, removal and restore of peering routes.";
    xvb::Class::define(m, "PeerlinkLib")
        .doc("Finds a spoke VPC's peerings, takes their routes out of both VPCs and puts them back from the record.")
        .set("DryRun", py::bool_(false))
        .set("REVERT_JSON", py::str(REVERT_JSON))
        // Called (no arguments) before the routes of a peering's side are deleted, once they are on
        // the peering's record: the peering-route command stores its revert file there.
        .set("RecordKeeper", py::none())
        .set("_onPlan", py::none())
        .classmethod("setDryRun", &xvb::set_dry_run, "Turns dry run on: changing EC2 calls are sent with DryRun.")
        .classmethod("discoverPeeringInfo", &discover_peering_info, py::arg("ec2_client"), py::arg("api_ep_url"),
                     py::arg("CID"), py::arg("vpc"), py::arg("transitGwNames"),
                     "Returns the VPC's active peerings other than those to its transit VPCs (None when the "
                     "controller refuses the lookup).")
        .classmethod("deletePeering", &delete_peering, py::arg("ec2_client"), py::arg("api_ep_url"), py::arg("CID"),
                     py::arg("transitGwNames"), py::arg("vpc"), py::arg("vpcYaml"),
                     "Deletes the VPC's active peerings but those to its transit VPCs and those it is told to retain.")
        .classmethod("removePeeringRoute", &remove_peering_route, py::arg("local_ec2_resource"), py::arg("vpc"),
                     py::arg("accountPeeringInfoList"), py::arg("vpcYaml"),
                     "Deletes the routes to each listed peering in both peered VPCs, recording them on the peering.")
        .classmethod("removePeeringRouteInVpc", &remove_peering_route_in_vpc, py::arg("ec2_client"), py::arg("accId"),
                     py::arg("region"), py::arg("vpc"), py::arg("pcxList"),
                     "Deletes the routes to the given peerings in one VPC's route tables and returns them as a map.")
        .classmethod("discoverPeeringFromRoute", &discover_peering_from_route, py::arg("ec2_client"), py::arg("vpc"),
                     py::arg("vpcYaml"), "Returns the peerings that routes to the retained CIDRs go through.")
        .classmethod("discoverSubnetAssociations", &discover_subnet_associations, py::arg("routingTables"),
                     py::arg("rtb"), py::arg("attachmentSubnets"),
                     "Records a route table's subnet associations; returns (main table, subnets, subnets not of "
                     "the attachment).")
        .classmethod("getAccountEc2ClientAccess", &get_account_ec2_client_access, py::arg("accountId"),
                     py::arg("region"), "Returns an EC2 client of the account and region through its default role.")
        .classmethod("addRoute2RoutingTables", &add_route_to_routing_tables, py::arg("accAccessStore"),
                     py::arg("accId"), py::arg("region"), py::arg("vpcId"), py::arg("routingTables"),
                     "Creates the recorded routes again in their route tables; returns True when one failed.")
        .classmethod("restorePeeringRoute", &restore_peering_route, py::arg("revertInfo"),
                     py::arg("accountId") = py::none(), py::arg("outcome") = py::none(),
                     "Creates every recorded peering route again (a record that fails its checks: none); returns "
                     "True when one failed or was skipped.")
        .classmethod("isRevertInfoExist", &is_revert_info_exist,
                     "Tells whether the account's peer-route revert file exists.")
        .classmethod("storeRevertInfo", &store_revert_info, py::arg("stInfo"),
                     "Writes the account's peer-route revert file (not in dry run).")
        .classmethod("readRevertInfo", &read_revert_info,
                     "Returns the account's peer-route revert record (an empty map when there is no file).")
        .classmethod("deleteRevertInfo", &delete_revert_info, "Deletes the account's peer-route revert file (not in dry run).");
}
