// xv.arm.teardownlib: the class CleanUp, which removes per VNet what the old network design left
// behind once a cut-over is final: the original route tables that staged copies replaced, the
// peerings to VNets that hold an ExpressRoute gateway (both ends), and the VNet's own ExpressRoute
// gateway with its connections, public IP and gateway subnet.
//
// CleanUp is never instantiated: its operations are classmethods and its state (DryRun, the record's
// path, the connection listings of a run) lives in the class __dict__. Resources are matched by full
// resource id (case-insensitive), never by a bare name: a table serves the VNet when one of its
// subnets lies in the VNet, the remote peering is the one that points at the local VNet, a connection
// belongs to the gateway whose id it names. A gateway whose connections did not go is left for a later
// run, and so are its public IP and subnet.
//
// What a later run must finish is recorded before the first delete, in the JSON file RecordPath
// names (the command points it into the account's work folder): a peering pair before either end
// goes, a gateway's public IP id before the gateway goes. finishRecorded completes each entry and
// drops it once its resources are gone; an empty record is removed. A delete whose operation ends
// Failed is an ERROR naming the resource. A name that cannot be used in a request path makes its
// resource an ERROR; it is never sent.
#include "armnames.hpp"
#include "azure.hpp"
#include "folders.hpp"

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
        xvb::raise(PyExc_ValueError, "refused to query Resource Graph with " +
                                         xvb::one_log_line(xvb::repr(py::str(value))) +
                                         ": it holds a quote or a backslash");
    return value;
}

// The options of every delete: its operation polled at the interval Azure asks (Retry-After; 30 s
// when it asks none), and ended by the operation's own outcome, without the read of its Location
// that the SDK adds by default (a delete has no result to read, and that read doubles the polls).
py::dict delete_options() {
    py::dict lro;
    lro["final-state-via"] = "azure-async-operation";
    py::dict kw;
    kw["polling"] = xvb::attr_of("azure.mgmt.core.polling.arm_polling", "ARMPolling")(30, "lro_options"_a = lro);
    return kw;
}

// Raises ValueError when a name cannot go into a request path.
void usable(py::handle name, const std::string &what) {
    std::string why = xvb::arm_name_problem(name, what);
    if (!why.empty()) xvb::raise(PyExc_ValueError, why);
}
void usable_id(py::handle id, const std::string &what) {
    std::string why = xvb::arm_id_problem(id, what);
    if (!why.empty()) xvb::raise(PyExc_ValueError, why);
}

// A name or error text from Azure, fit for one log line.
std::string shown(py::handle o) { return xvb::one_log_line(S(o)); }

// ---- the record of removals a later run must finish ----------------------------------------------

constexpr const char *PEERINGS = "peerings";
constexpr const char *PUBLIC_IPS = "publicIps";

py::dict empty_record() {
    py::dict data;
    data[PEERINGS] = py::list();
    data[PUBLIC_IPS] = py::list();
    return data;
}

bool recording(py::handle cls) { return !cls.attr("RecordPath").is_none(); }

// Refuses a record path that leaves RecordBase or goes through a symbolic link.
std::string record_path(py::handle cls, const char *doing) {
    std::string path = S(cls.attr("RecordPath"));
    std::string why = xvb::unsafe_path(S(cls.attr("RecordBase")), path);
    if (!why.empty()) xvb::raise(PyExc_ValueError, why + ": the cleanup record is not " + doing);
    return path;
}

py::dict record_read(py::handle cls) {
    py::dict data = empty_record();
    if (!recording(cls)) return data;
    std::string path = record_path(cls, "read");
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) return data;
    py::object loaded = xvb::attr_of("json", "loads")(xvb::read_text(py::str(path)));
    if (!xvb::is_dict(loaded)) xvb::raise(PyExc_ValueError, path + " does not hold a cleanup record");
    for (const char *key : {PEERINGS, PUBLIC_IPS}) {
        py::object list = xvb::get(loaded, key);
        if (xvb::is_list(list)) data[key] = list;
    }
    return data;
}

// Stores the record atomically; an empty one is removed. Nothing is stored in a dry run.
void record_write(py::handle cls, py::dict data) {
    if (!recording(cls) || dry_run(cls)) return;
    std::string path = record_path(cls, "written");
    py::object os = xvb::imp("os");
    if (py::len(data[PEERINGS]) == 0 && py::len(data[PUBLIC_IPS]) == 0) {
        if (xvb::truthy(os.attr("path").attr("lexists")(path))) os.attr("remove")(path);
        return;
    }
    std::string folder = S(os.attr("path").attr("dirname")(path));
    std::string why = xvb::make_folder_inside(S(cls.attr("RecordBase")), folder);
    if (!why.empty()) xvb::raise(PyExc_ValueError, why + ": the cleanup record is not written");
    xvb::write_json_atomic(py::str(path), data);
}

// The key an entry is known by: the local peering's id, or the public IP's id (lower case).
std::string entry_key(const char *kind, py::handle entry) {
    if (std::string(kind) == PEERINGS) return lower(entry["localPeering"]["id"]);
    return lower(entry["publicIpId"]);
}

// Adds (or replaces) one entry and stores the record.
void record_put(py::handle cls, const char *kind, py::handle entry) {
    if (!recording(cls) || dry_run(cls)) return;
    py::dict data = record_read(cls);
    py::list kept;
    std::string key = entry_key(kind, entry);
    for (py::handle e : data[kind])
        if (!xvb::is_dict(e) || entry_key(kind, e) != key) kept.append(e);
    kept.append(entry);
    data[kind] = kept;
    record_write(cls, data);
}

void record_drop(py::handle cls, const char *kind, const std::string &key) {
    if (!recording(cls) || dry_run(cls)) return;
    py::dict data = record_read(cls);
    py::list kept;
    for (py::handle e : data[kind])
        if (!xvb::is_dict(e) || entry_key(kind, e) != key) kept.append(e);
    data[kind] = kept;
    record_write(cls, data);
}

void setRecord(py::object cls, py::object path, py::object base) {
    cls.attr("RecordPath") = path;
    cls.attr("RecordBase") = base;
}

std::string fill(const char *query, const std::string &value) {
    std::string q(query);
    return q.replace(q.find("%s"), 2, graph_value(value));
}

// ---- frame, route tables and waits ------------------------------------------------------------

void setDryRun(py::object cls) { cls.attr("DryRun") = true; }

// Fills map original name -> staged name from the staged tables that serve this VNet. The tables may
// be handed in (one listing per subscription); without them the subscription is listed here.
void lookupOrgRoutingTable(py::object /*cls*/, py::object network_client, py::object vnet, py::object rtb_target_rtb_map,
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

// Deletes one route table and waits for the operation: a refusal, or an operation that ends
// Failed, is an ERROR naming the table.
void deleteRoutingTable(py::object cls, py::object network_client, py::object rg, py::object rtbName) {
    std::string what = shown(rg) + ":" + shown(rtbName);
    std::string why = xvb::arm_name_problem(rg, "resource group");
    if (why.empty()) why = xvb::arm_name_problem(rtbName, "route table name");
    if (!why.empty()) {
        log().fault("route table " + what + " skipped: " + why);
        return;
    }
    log().info("  Delete route table " + what);
    if (dry_run(cls)) return;
    py::object tables = network_client.attr("route_tables");
    xvb::guard([&] { tables.attr("begin_delete")(rg, rtbName, **delete_options()).attr("result")(); },
               [&](py::object e) { log().fault("Failed to delete " + what + " " + shown(e)); });
}

py::object getResources(py::object /*cls*/, py::object strQuery, py::object cred) {
    py::object self = xvb::imp(MODULE);
    py::object client = xvb::arm_client(self, "ResourceGraphClient", cred.attr("getCSC")());
    py::object options = self.attr("QueryRequestOptions")("result_format"_a = "objectArray");
    py::list subs;
    subs.append(cred.attr("getSubId")());
    return client.attr("resources")(
        self.attr("QueryRequest")("subscriptions"_a = subs, "query"_a = strQuery, "options"_a = options));
}

// A bounded wait for a running operation; true when it has finished. A failed operation raises.
bool waitPoller(py::object /*cls*/, py::object poller, py::object waitTime, py::object maxRetry, py::object waitMess,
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
        [&] {
            subnets.attr("begin_delete")(rg, vnet.attr("name"), "GatewaySubnet", **delete_options()).attr("result")();
        },
        [&](py::object e) { log().fault("Failed to delete GatewaySubnet " + shown(e)); });
}

// Starts a deletion and waits for it within bounds; "" when it finished, else why it did not.
std::string delete_waiting(py::handle cls, const std::function<py::object()> &start, py::handle name, int maxRetry,
                           const std::string &failMess) {
    std::string reason;
    xvb::guard(
        [&] {
            py::object poller = start();
            if (!xvb::truthy(cls.attr("waitPoller")(poller, 30, maxRetry, "deleting", failMess))) {
                reason = "deletion of " + shown(name) + " not finished";
                return;
            }
            // a finished operation may have ended Failed: its result raises then
            poller.attr("result")();
        },
        [&](py::object e) {
            log().fault("Failed to delete " + shown(name) + " " + shown(e));
            reason = "deletion of " + shown(name) + " failed";
        });
    return reason;
}

// The connections of one resource group: listed once per group and run when the command keeps
// ConnectionLists (a dict: group id -> listing), else listed now.
py::list group_connections(py::handle cls, py::handle connections, py::handle gatewayId, py::handle rg) {
    py::object cache = cls.attr("ConnectionLists");
    if (!xvb::is_dict(cache)) return py::list(connections.attr("list")(rg));
    std::string gw = lower(gatewayId);
    py::str key(gw.substr(0, gw.find("/providers/")));
    if (!xvb::truthy(cache.attr("__contains__")(key))) cache[key] = py::list(connections.attr("list")(rg));
    return py::reinterpret_borrow<py::list>(cache[key]);
}

void forget_connection(py::handle cls, py::handle gatewayId, py::handle name) {
    py::object cache = cls.attr("ConnectionLists");
    if (!xvb::is_dict(cache)) return;
    std::string gw = lower(gatewayId);
    py::str key(gw.substr(0, gw.find("/providers/")));
    if (!xvb::truthy(cache.attr("__contains__")(key))) return;
    py::list kept;
    for (py::handle c : cache[key])
        if (!py::object(c.attr("name")).equal(name)) kept.append(c);
    cache[key] = kept;
}

// The public IP id of a gateway row: "id" under "publicIPAddress" under "properties" of its first
// IP configuration; None when it has none.
py::object public_ip_of(py::handle row) {
    py::object configs = xvb::get(row, "properties_ipConfigurations");
    if (!xvb::is_list(configs) || py::len(configs) == 0) return py::none();
    py::object props = xvb::get(configs[py::int_(0)], "properties");
    py::object pip = xvb::is_dict(props) ? xvb::get(props, "publicIPAddress") : py::object(py::none());
    return xvb::is_dict(pip) ? xvb::get(pip, "id") : py::object(py::none());
}

// Deletes a public IP by its id and waits; true when it is gone. A failure is an ERROR naming it.
bool delete_public_ip(py::handle cls, py::handle network_client, py::handle ipId) {
    py::object common = mod("Common");
    py::object ipName = id_part(ipId, common, "IP_I"), ipRg = id_part(ipId, common, "RG_I");
    log().info("  Delete public IP " + shown(ipName));
    if (dry_run(cls)) return true;
    return xvb::guard(
        [&] {
            network_client.attr("public_ip_addresses").attr("begin_delete")(ipRg, ipName, **delete_options())
                .attr("result")();
        },
        [&](py::object e) { log().fault("Failed to delete " + shown(ipName) + " " + shown(e)); });
}

void remove_gateway(py::handle cls, py::handle network_client, py::handle vnet, py::handle vngType, py::handle row,
                    bool only_row) {
    py::object rg = row["resourceGroup"], gwName = row["name"];
    usable(rg, "resource group of the VNG");
    usable(gwName, "VNG name");
    std::string gwId = lower(row["id"]);
    log().info("  vnet " + shown(vnet.attr("name")) + " has VNG " + S(vngType));
    py::object connections = network_client.attr("virtual_network_gateway_connections");
    py::list names;
    for (py::handle c : group_connections(cls, connections, row["id"], rg)) {
        py::object gw1 = c.attr("virtual_network_gateway1");
        if (!gw1.is_none() && lower(gw1.attr("id")) == gwId) names.append(c.attr("name"));
    }
    std::string blocked;
    for (py::handle name : names) {
        std::string why = xvb::arm_name_problem(name, "connection name");
        if (!why.empty()) {
            log().fault("connection skipped: " + why);
            if (blocked.empty()) blocked = why;
            continue;
        }
        log().info("  Delete connection " + S(name) + " in resource group " + S(rg));
        if (dry_run(cls)) continue;
        std::string reason = delete_waiting(
            cls, [&] { return connections.attr("begin_delete")(rg, name, **delete_options()); }, name, 20,
            "to delete " + S(name));
        if (reason.empty()) forget_connection(cls, row["id"], name);
        if (blocked.empty()) blocked = reason;
    }
    // The gateway cannot go while a connection stays, nor its public IP and subnet while it stays.
    if (!blocked.empty()) {
        log().fault("VNG " + S(gwName) + " left for a later run: " + blocked);
        return;
    }
    // The public IP is known by the id read now, before the gateway goes, and recorded: a run that
    // ends between the two deletes leaves the id for the next run, which no longer finds the gateway.
    bool has_configs = xvb::truthy(row.attr("__contains__")("properties_ipConfigurations"));
    py::object ipId = has_configs ? public_ip_of(row) : py::object(py::none());
    if (!ipId.is_none()) {
        usable_id(ipId, "public IP id");
        py::dict entry;
        entry["gatewayId"] = row["id"];
        entry["publicIpId"] = ipId;
        record_put(cls, PUBLIC_IPS, entry);
    }
    log().info("  Delete VNG " + S(vngType) + " " + S(gwName));
    if (!dry_run(cls)) {
        std::string reason = delete_waiting(
            cls,
            [&] {
                return network_client.attr("virtual_network_gateways").attr("begin_delete")(rg, gwName,
                                                                                           **delete_options());
            },
            gwName, 40, "to delete ER VNG " + S(gwName));
        if (!reason.empty()) {
            log().fault("VNG " + S(gwName) + " left for a later run: " + reason);
            return;
        }
    }
    if (has_configs) {
        if (ipId.is_none()) {
            log().alert("VNG " + S(gwName) + " has no public IP -- skipped");
        } else if (delete_public_ip(cls, network_client, ipId)) {
            record_drop(cls, PUBLIC_IPS, lower(ipId));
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
py::object getVnet(py::object /*cls*/, py::object vnetName, py::object network_client, py::object rgName) {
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

// The remote VNet's peering that points back at the local VNet (full id, case-insensitive), looked
// up in the remote VNet as one read gives it: (remote resource group, remote VNet name, its name, the
// peering), or four Nones. Logs as getRemotePeering does.
py::tuple find_remote_peering(py::handle remoteVnetObj, py::handle remotePeeringVnetId, py::handle localPeerId) {
    py::object survey = mod("SurveyLib");
    log().debug("  local subscription id: " + S(id_part(localPeerId, survey, "SUB_I")));
    log().debug("  local resource group: " + S(id_part(localPeerId, survey, "RG_I")));
    log().debug("  local vnet name: " + S(id_part(localPeerId, survey, "VNET_I")));
    log().info("  local peering name: " + shown(id_part(localPeerId, survey, "PEER_I")));
    py::object remoteRg = id_part(remotePeeringVnetId, survey, "RG_I");
    py::object remoteVnet = id_part(remotePeeringVnetId, survey, "VNET_I");
    log().debug("  expected remote subscription id: " + S(id_part(remotePeeringVnetId, survey, "SUB_I")));
    log().debug("  expected remote resource group: " + S(remoteRg));
    log().debug("  expected remote vnet name: " + S(remoteVnet));

    std::string local = lower(localPeerId);
    std::string localVnetId = local.substr(0, local.find("/virtualnetworkpeerings/"));
    py::object peerings = remoteVnetObj.is_none() ? py::object(py::none())
                                                  : py::object(remoteVnetObj.attr("virtual_network_peerings"));
    if (peerings.is_none()) peerings = py::list();
    for (py::handle p : peerings) {
        py::object target = p.attr("remote_virtual_network");
        if (target.is_none() || lower(target.attr("id")) != localVnetId) continue;
        log().info("  remote peering name: " + shown(p.attr("name")));
        return py::make_tuple(remoteRg, remoteVnet, p.attr("name"), p);
    }
    log().info("  failed to found remote peering info");
    return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

// The remote VNet read once (None when Azure no longer has it).
py::object read_vnet(py::handle network_client, py::handle rg, py::handle name) {
    py::object found = py::none();
    xvb::guard_only(xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
                    [&] { found = network_client.attr("virtual_networks").attr("get")(rg, name); },
                    [](py::object) {});
    return found;
}

// The remote VNet's peerings as its one read embeds them: a hub peered with hundreds of spokes costs
// one request per spoke, where the paged peering listing would cost a growing number.
py::tuple getRemotePeering(py::object /*cls*/, py::object network_client, py::object remotePeeringVnetId,
                           py::object localPeerId) {
    py::object survey = mod("SurveyLib");
    usable_id(remotePeeringVnetId, "remote VNet id");
    py::object remote = network_client.attr("virtual_networks")
                            .attr("get")(id_part(remotePeeringVnetId, survey, "RG_I"),
                                         id_part(remotePeeringVnetId, survey, "VNET_I"));
    return find_remote_peering(remote, remotePeeringVnetId, localPeerId);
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

// The credential and network client of a subscription, as the configuration context gives them.
std::pair<py::object, py::object> subscription_client(py::handle sub) {
    py::object cred = mod("ConfigContext")().attr("generateAzureCredential")(sub);
    if (cred.is_none()) xvb::raise(PyExc_ValueError, "missing credential for subscription " + shown(sub));
    py::object client =
        xvb::arm_client(xvb::imp(MODULE), "NetworkManagementClient", cred.attr("getCSC")(), cred.attr("getSubId")());
    return {cred, client};
}

// Deletes one peering end and waits for the operation; a refusal or a Failed operation raises an
// error naming the peering and its VNet. An end already gone is a success.
void delete_peering_end(py::handle cls, py::handle client, py::handle rg, py::handle vnetName, py::handle name) {
    log().info("  Delete peering " + shown(name));
    if (dry_run(cls)) return;
    xvb::guard(
        [&] {
            client.attr("virtual_network_peerings").attr("begin_delete")(rg, vnetName, name, **delete_options())
                .attr("result")();
        },
        [&](py::object e) {
            xvb::raise(PyExc_RuntimeError, "deletion of peering " + shown(name) + " of VNet " + shown(vnetName) +
                                               " failed: " + shown(e));
        });
}

// True when the pair's entry asks for the remote VNet's lock to go (delete_vnet_lock was true).
bool wants_remote_lock(py::handle entry) {
    return py::object(xvb::get(entry, "removeRemoteLock")).equal(py::bool_(true));
}

// True when the VNet (as read) still holds a peering of that name.
bool holds_peering(py::handle vnet, py::handle name) {
    if (vnet.is_none()) return false;
    py::object peerings = vnet.attr("virtual_network_peerings");
    if (peerings.is_none()) return false;
    for (py::handle p : peerings)
        if (py::object(p.attr("name")).equal(name)) return true;
    return false;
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
            log().info("  controller created peering " + shown(peeringName) + " -- skipped");
            continue;
        }
        // Everything up to the first deletion is read and checked here; a failure skips the peering.
        py::object peering, cred, remote_client, remoteRg, remoteVnetName, remotePeeringName, remotePeering, remoteVnet;
        py::object remoteSub;
        bool gone = false, ready = false;
        xvb::guard(
            [&] {
                usable(peeringName, "peering name");
                bool found = xvb::guard_only(
                    not_found, [&] { peering = local_peerings.attr("get")(rgName, vnet.attr("name"), peeringName); },
                    [&](py::object) { gone = true; });
                if (!found) return;
                py::object remoteId = peering.attr("remote_virtual_network").attr("id");
                usable_id(remoteId, "remote VNet id");
                remoteSub = id_part(remoteId, survey, "SUB_I");
                cred = mod("ConfigContext")().attr("generateAzureCredential")(remoteSub);
                if (cred.is_none()) {
                    log().fault("Cannot delete peering. Missing credential for remote subscription " + S(remoteSub));
                    return;
                }
                remote_client = xvb::arm_client(xvb::imp(MODULE), "NetworkManagementClient", cred.attr("getCSC")(),
                                                cred.attr("getSubId")());
                // the remote VNet is read once: its embedded peerings and the gateway check both use it
                remoteVnet = read_vnet(remote_client, id_part(remoteId, survey, "RG_I"),
                                       id_part(remoteId, survey, "VNET_I"));
                py::tuple found4 = find_remote_peering(remoteVnet, remoteId, peering.attr("id"));
                remoteRg = found4[0], remoteVnetName = found4[1], remotePeeringName = found4[2];
                remotePeering = found4[3];
                if (remotePeering.is_none())
                    xvb::raise(PyExc_ValueError, "no peering of " + shown(remoteId) + " points back at " +
                                                     shown(vnet.attr("id")));
                usable(remotePeeringName, "remote peering name");
                py::object vngName = cls.attr("isVngInVnet")(cred, remoteVnet, mod("TrafficCutover").attr("ER"));
                if (vngName.is_none()) {
                    log().info("  remote peer " + shown(remotePeeringName) + " has no VNG ER -- skipped");
                    return;
                }
                log().info("  remote peer " + shown(remotePeeringName) + " has VNG ER " + shown(vngName));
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
            [&](py::object e) { log().fault(shown(e)); });
        if (gone) {
            log().info("  peering " + shown(peeringName) + " already removed -- skipped");
            continue;
        }
        if (!ready) continue;

        // The pair is recorded before anything of it goes: a run that ends between the two ends (or
        // a failed delete) leaves the next run what it needs to finish the pair.
        py::dict entry = py::reinterpret_borrow<py::dict>(pairs[py::len(pairs) - 1]).attr("copy")();
        entry["removeRemoteLock"] = py::bool_(py::object(YAML["delete_vnet_lock"]).equal(py::bool_(true)));
        record_put(cls, PEERINGS, entry);
        if (wants_remote_lock(entry)) mod("TrafficCutover").attr("deleteVnetLock")(cred, remoteVnet);
        delete_peering_end(cls, local_network_client, rgName, vnet.attr("name"), peeringName);
        delete_peering_end(cls, remote_client, remoteRg, remoteVnetName, remotePeeringName);
        record_drop(cls, PEERINGS, entry_key(PEERINGS, entry));
    }
    return pairs;
}

// Finishes one recorded peering pair: the remote VNet's lock when asked for and the remote end is
// still there, then the local end, then the remote end (an end already gone is fine).
void finish_pair(py::handle cls, py::dict entry) {
    for (const char *key : {"localRgName", "localVnetName", "localPeeringName", "remoteRgName", "remoteVnetName",
                            "remotePeeringName"})
        usable(entry[key], key);
    auto local = subscription_client(entry["localSubscriptionId"]);
    auto remote = subscription_client(entry["remoteSubscriptionId"]);
    log().info("  peering pair " + shown(entry["localVnetName"]) + "/" + shown(entry["localPeeringName"]) + " and " +
               shown(entry["remoteVnetName"]) + "/" + shown(entry["remotePeeringName"]) +
               " recorded by an earlier run");
    // The lock goes only while the remote end is still there: once the end is gone, nothing of the
    // pair needs it removed.
    if (wants_remote_lock(entry)) {
        py::object remoteVnet = read_vnet(remote.second, entry["remoteRgName"], entry["remoteVnetName"]);
        if (holds_peering(remoteVnet, entry["remotePeeringName"]))
            mod("TrafficCutover").attr("deleteVnetLock")(remote.first, remoteVnet);
    }
    delete_peering_end(cls, local.second, entry["localRgName"], entry["localVnetName"], entry["localPeeringName"]);
    delete_peering_end(cls, remote.second, entry["remoteRgName"], entry["remoteVnetName"], entry["remotePeeringName"]);
}

// Finishes one recorded public IP: deleted by its id once its gateway is gone; true when done.
bool finish_public_ip(py::handle cls, py::handle entry) {
    usable_id(entry["gatewayId"], "VNG id");
    usable_id(entry["publicIpId"], "public IP id");
    py::object common = mod("Common");
    py::object gwId = entry["gatewayId"];
    auto client = subscription_client(id_part(entry["publicIpId"], mod("SurveyLib"), "SUB_I"));
    auto gw_client = subscription_client(id_part(gwId, mod("SurveyLib"), "SUB_I"));
    py::object rg = id_part(gwId, common, "RG_I"), name = id_part(gwId, common, "IP_I");
    bool gone = !xvb::guard_only(
        xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
        [&] { gw_client.second.attr("virtual_network_gateways").attr("get")(rg, name); }, [](py::object) {});
    if (!gone) {
        log().info("  VNG " + shown(name) + " still there: its public IP goes after it");
        return false;
    }
    log().info("  VNG " + shown(name) + " already removed, its public IP recorded by an earlier run");
    return delete_public_ip(cls, client.second, entry["publicIpId"]);
}

// Completes what an earlier run recorded and could not finish (it was interrupted, or a delete
// failed): peering pairs and public IPs of removed gateways. An entry goes once its resources are
// gone; one that cannot be finished is an ERROR and stays for the next run.
void finishRecorded(py::object cls) {
    py::dict data = record_read(cls);
    if (py::len(data[PEERINGS]) == 0 && py::len(data[PUBLIC_IPS]) == 0) return;
    log().info("- Finish removals recorded by an earlier run");
    for (py::handle e : py::list(data[PEERINGS])) {
        if (!xvb::is_dict(e)) continue;
        py::dict entry = py::reinterpret_borrow<py::dict>(e).attr("copy")();
        bool ok = xvb::guard([&] { finish_pair(cls, entry); },
                             [&](py::object err) { log().fault("recorded peering pair not finished: " + shown(err)); });
        if (ok) record_drop(cls, PEERINGS, entry_key(PEERINGS, entry));
    }
    for (py::handle entry : py::list(data[PUBLIC_IPS])) {
        if (!xvb::is_dict(entry)) continue;
        bool done = false;
        xvb::guard([&] { done = finish_public_ip(cls, entry); },
                   [&](py::object err) { log().fault("recorded public IP not deleted: " + shown(err)); });
        if (done) record_drop(cls, PUBLIC_IPS, entry_key(PUBLIC_IPS, entry));
    }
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
    // The record of removals to finish (a path, and the folder it must lie inside), and the
    // connection listings kept per resource group for a run; the command sets them, None: off.
    c.set("RecordPath", py::none());
    c.set("RecordBase", py::none());
    c.set("ConnectionLists", py::none());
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
        .classmethod("isVngInVnet", &isVngInVnet, A("cred"), A("vnet"), A("vngType"))
        .classmethod("setRecord", &setRecord, A("path"), A("base"))
        .classmethod("finishRecorded", &finishRecorded);
}
