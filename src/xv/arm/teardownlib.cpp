// xv.arm.teardownlib: the class CleanUp, which removes per VNet what the old network design left
// behind once a cut-over is final: the original route tables that staged copies replaced, the
// peerings to VNets that hold an ExpressRoute gateway (both ends), and the VNet's own ExpressRoute
// gateway with its connections, public IP and gateway subnet.
//
// CleanUp is never instantiated: its operations are classmethods and its one flag, DryRun, lives in
// the class __dict__. Resources are matched by full resource id (case-insensitive), never by a bare
// name: a table serves the VNet when one of its subnets lies in the VNet, the remote peering is the
// one that points at the local VNet, a connection belongs to the gateway whose id it names. A gateway
// whose connections did not go is left for a later run, and so are its public IP and subnet.
#include "azure.hpp"

#include <functional>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

constexpr const char *MODULE = "xv.arm.teardownlib";

constexpr const char *VNG_QUERY =
    "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
    "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '%s' "
    "| project id, resourceGroup, name, properties.gatewayType, properties.ipConfigurations";
constexpr const char *SUBNET_QUERY =
    "Resources | where type =~ 'Microsoft.Network/virtualNetworks' | mvexpand subnet=properties.subnets "
    "| where subnet.id =~ '%s'";

xvb::Log log() { return xvb::Log(MODULE); }
py::object mod(const char *name) { return xvb::imp(MODULE).attr(name); }

bool dry_run(py::handle cls) { return xvb::truthy(cls.attr("DryRun")); }
std::string S(py::handle o) { return xvb::str(o); }
std::string lower(py::handle text) { return S(py::str(text).attr("lower")()); }

// The part of a resource id at the position a class constant names ("RG_I" of SurveyLib or Common).
py::object id_part(py::handle id, py::handle owner, const char *position) {
    return py::str(id).attr("split")("/")[owner.attr(position)];
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// A value put into a Resource Graph query: a quote or backslash would change the query's meaning.
std::string graph_value(const std::string &value) {
    if (value.find('\'') != std::string::npos || value.find('\\') != std::string::npos)
        throw py::value_error("refused to query Resource Graph with " + xvb::repr(py::str(value)) +
                              ": it holds a quote or a backslash");
    return value;
}

std::string fill(const char *query, const std::string &value) {
    std::string q(query);
    return q.replace(q.find("%s"), 2, graph_value(value));
}

// ---- frame, route tables and waits ------------------------------------------------------------

void setDryRun(py::object cls) { cls.attr("DryRun") = true; }

// Fills map original name -> staged name from the staged tables that serve this VNet. The tables may
// be handed in (one listing per subscription); without them the subscription is listed here.
void lookupOrgRoutingTable(py::object cls, py::object network_client, py::object vnet, py::object rtb_target_rtb_map,
                           py::object routeTables) {
    py::list tables = routeTables.is_none() ? py::list(network_client.attr("route_tables").attr("list_all")())
                                            : py::list(routeTables);
    std::string inside = lower(vnet.attr("id")) + "/subnets/";
    for (py::handle rt : tables) {
        py::object subnets = rt.attr("subnets");
        if (subnets.is_none() || py::len(subnets) == 0) continue;
        bool serves = false;
        for (py::handle s : subnets) serves = serves || starts_with(lower(s.attr("id")), inside);
        if (!serves) continue;
        py::object tags = rt.attr("tags");
        if (tags.is_none() || !xvb::truthy(tags.attr("__contains__")("Org_RT"))) continue;
        std::string value = S(tags["Org_RT"]);
        if (starts_with(value, "org_") && value.size() > 4) {
            rtb_target_rtb_map[py::str(value.substr(4))] = rt.attr("name");
            continue;
        }
        // An empty original name would make the caller delete a table called "".
        log().alert("cannot find org_<routingTableId> in the Org_RT tag of new route table " + S(rt.attr("id")));
    }
}

void deleteRoutingTable(py::object cls, py::object network_client, py::object rg, py::object rtbName) {
    std::string what = S(rg) + ":" + S(rtbName);
    log().info("  Delete route table " + what);
    if (dry_run(cls)) return;
    xvb::guard([&] { network_client.attr("route_tables").attr("begin_delete")(rg, rtbName); },
               [&](py::object e) { log().fault("Failed to delete " + what + " " + S(e)); });
}

py::object getResources(py::object cls, py::object strQuery, py::object cred) {
    py::object self = xvb::imp(MODULE);
    py::object client = xvb::arm_client(self, "ResourceGraphClient", cred.attr("getCSC")());
    py::object options = self.attr("QueryRequestOptions")("result_format"_a = "objectArray");
    py::list subs;
    subs.append(cred.attr("getSubId")());
    return client.attr("resources")(
        self.attr("QueryRequest")("subscriptions"_a = subs, "query"_a = strQuery, "options"_a = options));
}

// A bounded wait for a running operation; true when it has finished. A failed operation raises.
bool waitPoller(py::object cls, py::object poller, py::object waitTime, py::object maxRetry, py::object waitMess,
                py::object failMess) {
    poller.attr("wait")(10);
    long long left = py::int_(maxRetry).cast<long long>();
    while (!xvb::truthy(poller.attr("done")()) && left > 0) {
        log().info("  " + S(waitMess) + ", recheck in " + S(waitTime) + " sec - retry count " + std::to_string(left));
        poller.attr("wait")(waitTime);
        --left;
    }
    bool done = xvb::truthy(poller.attr("done")());
    if (!done && left == 0) log().alert("failed " + S(failMess));
    return done;
}

// ---- gateway removal ------------------------------------------------------------------------------

std::string gateway_subnet_id(py::handle vnet) { return S(vnet.attr("id")) + "/subnets/GatewaySubnet"; }

py::object isVngInVnet(py::object cls, py::object cred, py::object vnet, py::object vngType) {
    py::object answer = cls.attr("getResources")(fill(VNG_QUERY, gateway_subnet_id(vnet)), cred);
    if (py::int_(answer.attr("total_records")).cast<long long>() == 0) return py::none();
    for (py::handle row : answer.attr("data")) {
        py::object type = xvb::get(row, "properties_gatewayType");
        if (!type.is_none() && type.equal(vngType)) return row["name"];
    }
    return py::none();
}

// Deletes the VNet's GatewaySubnet and waits for it; a failure is logged.
void delete_gateway_subnet(py::handle cls, py::handle network_client, py::handle vnet) {
    log().info("  Delete subnet GatewaySubnet");
    if (dry_run(cls)) return;
    py::object rg = id_part(vnet.attr("id"), mod("Common"), "RG_I");
    py::object subnets = network_client.attr("subnets");
    xvb::guard(
        [&] { subnets.attr("begin_delete")(rg, vnet.attr("name"), "GatewaySubnet").attr("result")(); },
        [&](py::object e) { log().fault("Failed to delete GatewaySubnet " + S(e)); });
}

// Starts a deletion and waits for it within bounds; "" when it finished, else why it did not.
std::string delete_waiting(py::handle cls, const std::function<py::object()> &start, py::handle name, int maxRetry,
                           const std::string &failMess) {
    std::string reason;
    xvb::guard(
        [&] {
            py::object poller = start();
            if (!xvb::truthy(cls.attr("waitPoller")(poller, 30, maxRetry, "deleting", failMess)))
                reason = "deletion of " + S(name) + " not finished";
        },
        [&](py::object e) {
            log().fault("Failed to delete " + S(name) + " " + S(e));
            reason = "deletion of " + S(name) + " failed";
        });
    return reason;
}

void remove_gateway(py::handle cls, py::handle network_client, py::handle vnet, py::handle vngType, py::handle row,
                    bool only_row) {
    py::object rg = row["resourceGroup"], gwName = row["name"];
    std::string gwId = lower(row["id"]);
    log().info("  vnet " + S(vnet.attr("name")) + " has VNG " + S(vngType));
    py::object connections = network_client.attr("virtual_network_gateway_connections");
    py::list names;
    for (py::handle c : py::list(connections.attr("list")(rg))) {
        py::object gw1 = c.attr("virtual_network_gateway1");
        if (!gw1.is_none() && lower(gw1.attr("id")) == gwId) names.append(c.attr("name"));
    }
    std::string blocked;
    for (py::handle name : names) {
        log().info("  Delete connection " + S(name) + " in resource group " + S(rg));
        if (dry_run(cls)) continue;
        std::string reason = delete_waiting(
            cls, [&] { return connections.attr("begin_delete")(rg, name); }, name, 20, "to delete " + S(name));
        if (blocked.empty()) blocked = reason;
    }
    // The gateway cannot go while a connection stays, nor its public IP and subnet while it stays.
    if (!blocked.empty()) {
        log().fault("VNG " + S(gwName) + " left for a later run: " + blocked);
        return;
    }
    log().info("  Delete VNG " + S(vngType) + " " + S(gwName));
    if (!dry_run(cls)) {
        std::string reason = delete_waiting(
            cls, [&] { return network_client.attr("virtual_network_gateways").attr("begin_delete")(rg, gwName); },
            gwName, 40, "to delete ER VNG " + S(gwName));
        if (!reason.empty()) {
            log().fault("VNG " + S(gwName) + " left for a later run: " + reason);
            return;
        }
    }
    py::object configs = xvb::get(row, "properties_ipConfigurations");
    if (xvb::truthy(row.attr("__contains__")("properties_ipConfigurations"))) {
        py::object ipId = py::none();
        if (xvb::is_list(configs) && py::len(configs) > 0) {
            py::object props = xvb::get(configs[py::int_(0)], "properties");
            py::object pip = xvb::is_dict(props) ? xvb::get(props, "publicIPAddress") : py::object(py::none());
            if (xvb::is_dict(pip)) ipId = xvb::get(pip, "id");
        }
        if (ipId.is_none()) {
            log().alert("VNG " + S(gwName) + " has no public IP -- skipped");
        } else {
            py::object common = mod("Common");
            py::object ipName = id_part(ipId, common, "IP_I"), ipRg = id_part(ipId, common, "RG_I");
            log().info("  Delete public IP " + S(ipName));
            py::object ips = network_client.attr("public_ip_addresses");
            if (!dry_run(cls))
                xvb::guard(
                    [&] { ips.attr("begin_delete")(ipRg, ipName).attr("result")(); },
                    [&](py::object e) { log().fault("Failed to delete " + S(ipName) + " " + S(e)); });
        }
    }
    if (only_row) delete_gateway_subnet(cls, network_client, vnet);
}

void deleteVngInVnet(py::object cls, py::object network_client, py::object cred, py::object vnet, py::object vngType) {
    std::string subnetId = gateway_subnet_id(vnet);
    py::object answer = cls.attr("getResources")(fill(VNG_QUERY, subnetId), cred);
    log().info("- Delete VNG " + S(vngType));
    long long total = py::int_(answer.attr("total_records")).cast<long long>();
    if (total == 0) {
        log().info("  vnet " + S(vnet.attr("name")) + " has no VNG");
        py::object subnets = cls.attr("getResources")(fill(SUBNET_QUERY, subnetId), cred);
        if (py::int_(subnets.attr("total_records")).cast<long long>() != 1) return;
        delete_gateway_subnet(cls, network_client, vnet);
        return;
    }
    for (py::handle row : answer.attr("data")) {
        py::object type = xvb::get(row, "properties_gatewayType");
        if (type.is_none() || !type.equal(vngType)) continue;
        remove_gateway(cls, network_client, vnet, vngType, row, total == 1);
    }
}

// ---- peerings to ExpressRoute peers ------------------------------------------------------------------

// The VNet of that name: read in its resource group when one is given, else the first of the
// subscription's listing that bears the name (None when there is none).
py::object getVnet(py::object cls, py::object vnetName, py::object network_client, py::object rgName) {
    if (!rgName.is_none()) {
        py::object found = py::none();
        xvb::guard_only(xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
                        [&] { found = network_client.attr("virtual_networks").attr("get")(rgName, vnetName); },
                        [](py::object) {});
        return found;
    }
    for (py::handle v : network_client.attr("virtual_networks").attr("list_all")())
        if (py::object(v.attr("name")).equal(vnetName)) return py::reinterpret_borrow<py::object>(v);
    return py::none();
}

// The remote VNet's peering that points back at the local VNet (full id, case-insensitive):
// (remote resource group, remote VNet name, its name, the peering), or four Nones.
py::tuple getRemotePeering(py::object cls, py::object network_client, py::object remotePeeringVnetId,
                           py::object localPeerId) {
    py::object survey = mod("SurveyLib");
    log().debug("  local subscription id: " + S(id_part(localPeerId, survey, "SUB_I")));
    log().debug("  local resource group: " + S(id_part(localPeerId, survey, "RG_I")));
    log().debug("  local vnet name: " + S(id_part(localPeerId, survey, "VNET_I")));
    log().info("  local peering name: " + S(id_part(localPeerId, survey, "PEER_I")));
    py::object remoteRg = id_part(remotePeeringVnetId, survey, "RG_I");
    py::object remoteVnet = id_part(remotePeeringVnetId, survey, "VNET_I");
    log().debug("  expected remote subscription id: " + S(id_part(remotePeeringVnetId, survey, "SUB_I")));
    log().debug("  expected remote resource group: " + S(remoteRg));
    log().debug("  expected remote vnet name: " + S(remoteVnet));

    std::string local = lower(localPeerId);
    std::string localVnetId = local.substr(0, local.find("/virtualnetworkpeerings/"));
    // The remote VNet's peerings as its one read embeds them: a hub peered with hundreds of spokes
    // costs one request per spoke, where the paged peering listing would cost a growing number.
    py::object peerings = network_client.attr("virtual_networks").attr("get")(remoteRg, remoteVnet)
                              .attr("virtual_network_peerings");
    if (peerings.is_none()) peerings = py::list();
    for (py::handle p : peerings) {
        py::object target = p.attr("remote_virtual_network");
        if (target.is_none() || lower(target.attr("id")) != localVnetId) continue;
        log().info("  remote peering name: " + S(p.attr("name")));
        return py::make_tuple(remoteRg, remoteVnet, p.attr("name"), p);
    }
    log().info("  failed to found remote peering info");
    return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

py::dict peering_map(py::handle p) {
    py::dict m;
    for (const char *key : {"id", "name", "allow_virtual_network_access", "allow_forwarded_traffic",
                            "allow_gateway_transit", "use_remote_gateways"})
        m[key] = p.attr(key);
    py::dict remote;
    py::object target = p.attr("remote_virtual_network");
    remote["id"] = target.is_none() ? py::object(py::none()) : py::object(target.attr("id"));
    m["remote_virtual_network"] = remote;
    return m;
}

py::list deletePeeringsToPeerWithVngEr(py::object cls, py::object YAML, py::object subscriptionId, py::object vnet,
                                       py::object local_network_client, py::object exclude) {
    py::object survey = mod("SurveyLib");
    py::list pairs;
    py::object rgName = id_part(vnet.attr("id"), survey, "RG_I");
    log().info("- Delete peerings");
    py::object listed = vnet.attr("virtual_network_peerings");
    if (listed.is_none() || py::len(listed) == 0) {
        log().info("  No peering found");
        return pairs;
    }
    py::object local_peerings = local_network_client.attr("virtual_network_peerings");
    py::object not_found = xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError");
    for (py::handle listedPeering : listed) {
        py::object peeringName = listedPeering.attr("name");
        if (!exclude.is_none() && starts_with(S(peeringName), S(exclude))) {
            log().info("  controller created peering " + S(peeringName) + " -- skipped");
            continue;
        }
        // Everything up to the first deletion is read and checked here; a failure skips the peering.
        py::object peering, cred, remote_client, remoteRg, remoteVnetName, remotePeeringName, remotePeering, remoteVnet;
        py::object remoteSub;
        bool gone = false, ready = false;
        xvb::guard(
            [&] {
                bool found = xvb::guard_only(
                    not_found, [&] { peering = local_peerings.attr("get")(rgName, vnet.attr("name"), peeringName); },
                    [&](py::object) { gone = true; });
                if (!found) return;
                py::object remoteId = peering.attr("remote_virtual_network").attr("id");
                remoteSub = id_part(remoteId, survey, "SUB_I");
                cred = mod("ConfigContext")().attr("generateAzureCredential")(remoteSub);
                if (cred.is_none()) {
                    log().fault("Cannot delete peering. Missing credential for remote subscription " + S(remoteSub));
                    return;
                }
                remote_client = xvb::arm_client(xvb::imp(MODULE), "NetworkManagementClient", cred.attr("getCSC")(),
                                                cred.attr("getSubId")());
                py::tuple found4 = cls.attr("getRemotePeering")(remote_client, remoteId, peering.attr("id"));
                remoteRg = found4[0], remoteVnetName = found4[1], remotePeeringName = found4[2];
                remotePeering = found4[3];
                if (remotePeering.is_none())
                    throw py::value_error("no peering of " + S(remoteId) + " points back at " + S(vnet.attr("id")));
                remoteVnet = cls.attr("getVnet")(remoteVnetName, remote_client, remoteRg);
                if (remoteVnet.is_none()) throw py::value_error("remote VNet " + S(remoteId) + " not found");
                py::object vngName = cls.attr("isVngInVnet")(cred, remoteVnet, mod("TrafficCutover").attr("ER"));
                if (vngName.is_none()) {
                    log().info("  remote peer " + S(remotePeeringName) + " has no VNG ER -- skipped");
                    return;
                }
                log().info("  remote peer " + S(remotePeeringName) + " has VNG ER " + S(vngName));
                py::dict pair;
                pair["localSubscriptionId"] = subscriptionId;
                pair["localRgName"] = rgName;
                pair["localVnetName"] = vnet.attr("name");
                pair["localPeeringName"] = peeringName;
                pair["localPeering"] = peering_map(peering);
                pair["remoteSubscriptionId"] = remoteSub;
                pair["remoteRgName"] = remoteRg;
                pair["remoteVnetName"] = remoteVnetName;
                pair["remotePeeringName"] = remotePeeringName;
                pair["remotePeering"] = peering_map(remotePeering);
                pairs.append(pair);
                ready = true;
            },
            [&](py::object e) { log().fault(S(e)); });
        if (gone) {
            log().info("  peering " + S(peeringName) + " already removed -- skipped");
            continue;
        }
        if (!ready) continue;

        if (py::object(YAML["delete_vnet_lock"]).equal(py::bool_(true)))
            mod("TrafficCutover").attr("deleteVnetLock")(cred, remoteVnet);
        log().info("  Delete peering " + S(peeringName));
        if (!dry_run(cls))
            local_peerings.attr("begin_delete")(rgName, vnet.attr("name"), peeringName).attr("result")();
        log().info("  Delete peering " + S(remotePeeringName));
        if (!dry_run(cls))
            remote_client.attr("virtual_network_peerings")
                .attr("begin_delete")(remoteRg, remoteVnetName, remotePeeringName)
                .attr("result")();
    }
    return pairs;
}

}  // namespace

PYBIND11_MODULE(teardownlib, m) {
    m.doc() = "CleanUp: removal of the original route tables, ExpressRoute peerings and gateways of a VNet.";
    // The collaborators, bound at load and read from the module at call time.
    m.attr("ResourceGraphClient") = xvb::attr_of("azure.mgmt.resourcegraph", "ResourceGraphClient");
    m.attr("QueryRequest") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequest");
    m.attr("QueryRequestOptions") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequestOptions");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("TrafficCutover") = xvb::attr_of("xv.arm.cutoverlib", "TrafficCutover");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("AzureCredential") = xvb::attr_of("xv.arm.res.ConfigContext", "AzureCredential");

    auto c = Class::define(m, "CleanUp");
    c.set("DryRun", py::bool_(false));
    auto A = [](const char *n) { return py::arg(n); };
    c.classmethod("setDryRun", &setDryRun)
        .classmethod("lookupOrgRoutingTable", &lookupOrgRoutingTable, A("network_client"), A("vnet"),
                     A("rtb_target_rtb_map"), A("routeTables") = py::none())
        .classmethod("deleteRoutingTable", &deleteRoutingTable, A("network_client"), A("rg"), A("rtbName"))
        .classmethod("getResources", &getResources, A("strQuery"), A("cred"))
        .classmethod("waitPoller", &waitPoller, A("poller"), A("waitTime"), A("maxRetry"), A("waitMess"),
                     A("failMess"))
        .classmethod("deleteVngInVnet", &deleteVngInVnet, A("network_client"), A("cred"), A("vnet"), A("vngType"))
        .classmethod("getVnet", &getVnet, A("vnetName"), A("network_client"), A("rgName") = py::none())
        .classmethod("getRemotePeering", &getRemotePeering, A("network_client"), A("remotePeeringVnetId"),
                     A("localPeerId"))
        .classmethod("deletePeeringsToPeerWithVngEr", &deletePeeringsToPeerWithVngEr, A("YAML"), A("subscriptionId"),
                     A("vnet"), A("local_network_client"), A("exclude") = py::none())
        .classmethod("isVngInVnet", &isVngInVnet, A("cred"), A("vnet"), A("vngType"));
}
