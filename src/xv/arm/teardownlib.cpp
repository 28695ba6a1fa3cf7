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
// drops it once its resources are gone; an empty record is removed. A record is checked whole each
// time it is read (checkRecord checks it alone): one that is not what this class writes is used in
// no part, and the error names the file and what is wrong. What this class writes has names Azure
// gives, peering pairs of two VNets, and (checkRecord, given the account's subscriptions) its own
// resources in the account's subscriptions: the local end of a pair, a gateway and its public IP. A
// pair recorded while VNet locks were to go has its VNets' locks removed before its ends are deleted.
//
// A delete whose operation ends Failed is an ERROR naming the resource, followed by one naming the
// VNet it concerns (the first line's text is fixed). A name that cannot be used in a request path
// makes its resource an ERROR; it is never sent.
#include "armgraph.hpp"
#include "armids.hpp"
#include "armnames.hpp"
#include "armpeering.hpp"
#include "azure.hpp"
#include "folders.hpp"

#include <functional>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.teardownlib");

// The VNets that hold a subnet of that full id (one row when the subnet exists).
constexpr const char *SUBNET_QUERY =
    "Resources | where type =~ 'Microsoft.Network/virtualNetworks' | mvexpand subnet=properties.subnets "
    "| where subnet.id =~ '%s'";

std::string lower(py::handle text) { return S(py::str(text).attr("lower")()); }

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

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

// Raises ValueError when a resource id holds a name that cannot go into a request path.
void usable_id(py::handle id, const std::string &what) {
    std::string why = xvb::arm_id_problem(id, what);
    if (!why.empty()) xvb::raise(PyExc_ValueError, why);
}

// A name or error text from Azure, fit for one log line.
std::string shown(py::handle o) { return xvb::one_log_line(S(o)); }

// ---- the record of removals a later run must finish ----------------------------------------------

constexpr const char *PEERINGS = "peerings";
constexpr const char *PUBLIC_IPS = "publicIps";

// A record with nothing to finish.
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

// ---- the one check of a stored record -----------------------------------------------------------

// The keys of an entry, each with the form its value must have. Of a peering pair, removeRemoteLock
// may be absent (false then). A NAME or GROUP stands in a request path and is one Azure gives a
// resource or a resource group.
enum class Form { GUID, NAME, GROUP, TEXT, PEERING, MAPPING, BOOL };
struct Key {
    const char *name;
    Form form;
    bool needed;
};
const std::vector<Key> PEERING_KEYS = {
    {"localSubscriptionId", Form::GUID, true},  {"localRgName", Form::GROUP, true},
    {"localVnetName", Form::NAME, true},        {"localPeeringName", Form::NAME, true},
    {"localPeering", Form::PEERING, true},      {"remoteSubscriptionId", Form::GUID, true},
    {"remoteRgName", Form::GROUP, true},        {"remoteVnetName", Form::NAME, true},
    {"remotePeeringName", Form::NAME, true},    {"remotePeering", Form::MAPPING, true},
    {"removeRemoteLock", Form::BOOL, false},
};
// The keys of a public IP entry; the two ids are checked for their resource types on their own.
const std::vector<Key> PUBLIC_IP_KEYS = {
    {"gatewayId", Form::TEXT, true}, {"publicIpId", Form::TEXT, true}, {"vnetName", Form::NAME, false}};

std::string type_name(py::handle value) { return S(py::type::of(value).attr("__name__")); }

// Why `id` is not the resource id of a resource of `type` (a provider type such as
// "virtualNetworkGateways", one level below the resource group; two levels for a peering), with names
// Azure gives, or "".
std::string id_problem(py::handle id, const std::string &what, std::initializer_list<const char *> types) {
    std::string why = xvb::arm_id_names_problem(id, what);
    if (!why.empty()) return why;
    py::list segs = py::str(id).attr("split")("/");
    size_t want = 7 + 2 * types.size();
    bool ok = static_cast<size_t>(py::len(segs)) == want && S(segs[0]).empty() &&
              lower(segs[1]) == "subscriptions" && lower(segs[3]) == "resourcegroups" &&
              lower(segs[5]) == "providers" && lower(segs[6]) == "microsoft.network";
    size_t at = 7;
    for (const char *type : types) {
        ok = ok && lower(segs[at]) == lower(py::str(type));
        at += 2;
    }
    return ok ? "" : what + " " + xvb::one_log_line(xvb::repr(id)) + " is not the id of a " +
                         std::string(*(types.end() - 1)) + " resource";
}

// Why one value of an entry does not have its form, or "".
std::string value_problem(py::handle value, Form form, const std::string &where) {
    switch (form) {
    case Form::GUID: {
        std::string why = xvb::guid_problem(value);
        return why.empty() ? "" : where + " " + why;
    }
    case Form::NAME:
    case Form::GROUP: {
        std::string why = xvb::arm_name_problem(value, where);
        if (!why.empty()) return why;
        why = form == Form::NAME ? xvb::arm_resource_name_problem(value) : xvb::arm_resource_group_problem(value);
        return why.empty() ? "" : where + " " + xvb::one_log_line(xvb::repr(value)) + " " + why;
    }
    case Form::TEXT:
        return xvb::is_str(value) ? "" : where + " must be a text, not " + type_name(value);
    case Form::BOOL:
        return xvb::is_bool(value) ? "" : where + " must be true or false, not " + type_name(value);
    case Form::MAPPING:
    case Form::PEERING:
        if (!xvb::is_dict(value)) return where + " must be a mapping, not " + type_name(value);
        if (form == Form::MAPPING) return "";
        if (!xvb::has(value, "id")) return "missing " + where + ".id";
        return id_problem(value["id"], where + ".id", {"virtualNetworks", "virtualNetworkPeerings"});
    }
    return "";
}

// Why a mapping holds a key that is none of `keys`, or "".
std::string unknown_key(py::handle entry, const std::vector<Key> &keys, const std::string &where) {
    for (auto kv : py::reinterpret_borrow<py::dict>(entry)) {
        bool known = false;
        for (const Key &key : keys) known = known || py::str(key.name).equal(kv.first);
        if (!known) return where + " holds the unknown key " + xvb::one_log_line(xvb::repr(kv.first));
    }
    return "";
}

// Why an entry is not a mapping with exactly the keys of its kind, each of its form, or "".
std::string entry_problem(py::handle entry, const std::vector<Key> &keys, const std::string &where) {
    if (!xvb::is_dict(entry)) return where + " must be a mapping, not " + type_name(entry);
    for (const Key &key : keys) {
        if (!xvb::has(entry, key.name)) {
            if (key.needed) return "missing " + where + "." + key.name;
            continue;
        }
        std::string why = value_problem(entry[key.name], key.form, where + "." + key.name);
        if (!why.empty()) return why;
    }
    return unknown_key(entry, keys, where);
}

// Why a public IP entry cannot be finished, or "": the gateway's and the public IP's ids, and the
// VNet's name where the entry has one (entries of earlier runs have none).
std::string public_ip_problem(py::handle entry, const std::string &where) {
    std::string why = entry_problem(entry, PUBLIC_IP_KEYS, where);
    if (why.empty()) why = id_problem(entry["gatewayId"], where + ".gatewayId", {"virtualNetworkGateways"});
    if (why.empty()) why = id_problem(entry["publicIpId"], where + ".publicIpId", {"publicIPAddresses"});
    return why;
}

// Why a peering pair joins a VNet to itself, or "": its two ends must be two VNets.
std::string pair_problem(py::handle entry, const std::string &where) {
    for (const char *end : {"SubscriptionId", "RgName", "VnetName"})
        if (lower(entry[py::str(std::string("local") + end)]) != lower(entry[py::str(std::string("remote") + end)]))
            return "";
    return where + " joins VNet " + shown(entry["localVnetName"]) + " (" + shown(entry["localRgName"]) + " in " +
           shown(entry["localSubscriptionId"]) + ") to itself";
}

// Why an entry's resources lie in a subscription the YAML does not list for the account, or "". The
// local end of a peering pair and a gateway with its public IP are the account's own; the remote end
// of a pair may lie anywhere. `subscriptions` None: not checked.
std::string subscription_problem(py::handle entry, bool peering, const std::string &where, py::handle subscriptions) {
    if (subscriptions.is_none()) return "";
    py::set listed;
    for (py::handle sub : subscriptions) listed.add(py::str(lower(sub)));
    std::vector<std::pair<std::string, py::object>> subs;
    if (peering) {
        subs.emplace_back(where + ".localSubscriptionId", entry["localSubscriptionId"]);
    } else {
        py::object pos = mod("SurveyLib").attr("SUB_I");
        for (const char *key : {"gatewayId", "publicIpId"})
            subs.emplace_back(where + "." + key + " subscription", xvb::id_segment(entry[key], pos));
    }
    for (const auto &[what, sub] : subs)
        if (!xvb::truthy(listed.attr("__contains__")(py::str(lower(sub)))))
            return what + " " + xvb::one_log_line(xvb::repr(sub)) +
                   " is no subscription the YAML lists for this account (" +
                   xvb::one_log_line(S(py::str(", ").attr("join")(subscriptions))) + ")";
    return "";
}

// Why a loaded record cannot be used, or "": a mapping of exactly the two lists, every entry whole, a
// peering pair's ends two VNets, and (where `subscriptions` is given) every entry's own resources in
// one of those subscriptions. Nothing of a record that fails is used, so nothing in it is skipped in
// silence.
std::string record_problem(py::handle data, py::handle subscriptions) {
    if (!xvb::is_dict(data)) return "it must be a mapping, not " + type_name(data);
    for (auto kv : py::reinterpret_borrow<py::dict>(data))
        if (!py::str(PEERINGS).equal(kv.first) && !py::str(PUBLIC_IPS).equal(kv.first))
            return "it holds the unknown member " + xvb::one_log_line(xvb::repr(kv.first));
    for (const char *kind : {PEERINGS, PUBLIC_IPS}) {
        if (!xvb::has(data, kind)) return std::string("missing member ") + kind;
        py::object list = data[kind];
        if (!xvb::is_list(list)) return std::string(kind) + " must be a list, not " + type_name(list);
        size_t i = 0;
        for (py::handle entry : list) {
            std::string where = std::string(kind) + "[" + std::to_string(i++) + "]";
            bool peering = std::string(kind) == PEERINGS;
            std::string why = peering ? entry_problem(entry, PEERING_KEYS, where) : public_ip_problem(entry, where);
            if (why.empty() && peering) why = pair_problem(entry, where);
            if (why.empty()) why = subscription_problem(entry, peering, where, subscriptions);
            if (!why.empty()) return why;
        }
    }
    return "";
}

// The record at `path` as stored, checked whole (an empty one when there is no file); a record that
// cannot be read or used raises ValueError naming the file and what is wrong. `subscriptions`: those
// the YAML lists for the account (None: not checked).
py::dict load_record(const std::string &path, py::handle subscriptions = py::none()) {
    py::dict data = empty_record();
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) return data;
    py::object loaded;
    std::string why;
    xvb::guard([&] { loaded = xvb::attr_of("json", "loads")(xvb::read_regular_text(py::str(path))); },
               [&](py::object e) { why = "it cannot be read: " + shown(e); });
    if (why.empty()) why = record_problem(loaded, subscriptions);
    if (!why.empty())
        xvb::raise(PyExc_ValueError, "cleanup record " + path + " cannot be used: " + why);
    return py::reinterpret_borrow<py::dict>(loaded);
}

// The record as stored (an empty one when there is none or recording is off).
py::dict record_read(py::handle cls) {
    if (!recording(cls)) return empty_record();
    return load_record(record_path(cls, "read"));
}

// Checks the record at `path` (inside `base`, never through a link) without using it: ValueError
// naming the file and what is wrong when it cannot be used. With `subscriptions` (the subscription ids
// the YAML lists for the account), an entry whose own resources lie in another subscription is wrong.
void checkRecord(py::object /*cls*/, py::object path, py::object base, py::object subscriptions) {
    std::string why = xvb::unsafe_path(S(base), S(path));
    if (!why.empty()) xvb::raise(PyExc_ValueError, why + ": the cleanup record is not read");
    load_record(S(path), subscriptions);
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
        if (entry_key(kind, e) != key) kept.append(e);
    kept.append(entry);
    data[kind] = kept;
    record_write(cls, data);
}

// Drops the entry of that key and stores the record.
void record_drop(py::handle cls, const char *kind, const std::string &key) {
    if (!recording(cls) || dry_run(cls)) return;
    py::dict data = record_read(cls);
    py::list kept;
    for (py::handle e : data[kind])
        if (entry_key(kind, e) != key) kept.append(e);
    data[kind] = kept;
    record_write(cls, data);
}

// Sets the record's path and the folder it must lie inside (None: no record).
void setRecord(py::object cls, py::object path, py::object base) {
    cls.attr("RecordPath") = path;
    cls.attr("RecordBase") = base;
}

// ---- frame, route tables and waits ------------------------------------------------------------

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

// The VNet a failure concerns, for its ERROR line: "VNet <name> in resource group <group>".
std::string vnet_shown(py::handle vnet) {
    return "VNet " + shown(vnet.attr("name")) + " in resource group " +
           shown(xvb::id_segment(py::str(vnet.attr("id")), mod("SurveyLib").attr("RG_I")));
}

// Deletes one route table and waits for the operation: a refusal, or an operation that ends
// Failed, is an ERROR naming the table, followed by one naming the VNet it served when the caller
// names it (`vnetName`).
void deleteRoutingTable(py::object cls, py::object network_client, py::object rg, py::object rtbName,
                        py::object vnetName) {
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
               [&](py::object e) {
                   log().fault("Failed to delete " + what + " " + shown(e));
                   if (!vnetName.is_none())
                       log().fault("route table " + what + " of VNet " + shown(vnetName) + " not deleted");
               });
}

// The answer of a Resource Graph query over the credential's subscription.
py::object getResources(py::object /*cls*/, py::object strQuery, py::object cred) {
    return xvb::graph_resources(self_module(), strQuery, cred);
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

// The name of the VNet's gateway of that type (found by its gateway subnet), or None.
py::object isVngInVnet(py::object cls, py::object cred, py::object vnet, py::object vngType) {
    py::object answer = cls.attr("getResources")(
        xvb::gateway_query(xvb::gateway_subnet_id(vnet), xvb::GATEWAY_DETAILS), cred);
    if (py::int_(answer.attr("total_records")).cast<long long>() == 0) return py::none();
    for (py::handle row : answer.attr("data")) {
        py::object type = xvb::get(row, "properties_gatewayType");
        if (!type.is_none() && type.equal(vngType)) return row["name"];
    }
    return py::none();
}

// Deletes the VNet's GatewaySubnet and waits for it; a failure is an ERROR, followed by one naming
// the VNet.
void delete_gateway_subnet(py::handle cls, py::handle network_client, py::handle vnet) {
    log().info("  Delete subnet GatewaySubnet");
    if (dry_run(cls)) return;
    py::object rg = xvb::id_segment(vnet.attr("id"), mod("Common").attr("RG_I"));
    py::object subnets = network_client.attr("subnets");
    xvb::guard(
        [&] {
            subnets.attr("begin_delete")(rg, vnet.attr("name"), "GatewaySubnet", **delete_options()).attr("result")();
        },
        [&](py::object e) {
            log().fault("Failed to delete GatewaySubnet " + shown(e));
            log().fault("GatewaySubnet of " + vnet_shown(vnet) + " not deleted");
        });
}

// Starts a deletion and waits for it within bounds; "" when it finished, else why it did not. A
// failure is an ERROR naming the resource, followed by one naming what it belongs to (`of`).
std::string delete_waiting(py::handle cls, const std::function<py::object()> &start, py::handle name, int maxRetry,
                           const std::string &failMess, const std::string &of) {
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
            log().fault(of + " not deleted");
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

// Drops a deleted connection from its group's kept listing.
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

// Deletes a public IP by its id and waits; true when it is gone. A failure is an ERROR naming it,
// followed by one naming what it belonged to (`of`: the gateway and its VNet).
bool delete_public_ip(py::handle cls, py::handle network_client, py::handle ipId, const std::string &of) {
    py::object common = mod("Common");
    py::object ipName = xvb::id_segment(ipId, common.attr("IP_I")), ipRg = xvb::id_segment(ipId, common.attr("RG_I"));
    log().info("  Delete public IP " + shown(ipName));
    if (dry_run(cls)) return true;
    return xvb::guard(
        [&] {
            network_client.attr("public_ip_addresses").attr("begin_delete")(ipRg, ipName, **delete_options())
                .attr("result")();
        },
        [&](py::object e) {
            log().fault("Failed to delete " + shown(ipName) + " " + shown(e));
            log().fault("public IP " + shown(ipName) + " of " + of + " not deleted");
        });
}

// Removes one gateway: its connections, then (when all went) the gateway, its public IP, and the
// GatewaySubnet when it was the subnet's only gateway.
void remove_gateway(py::handle cls, py::handle network_client, py::handle vnet, py::handle vngType, py::handle row,
                    bool only_row) {
    py::object rg = row["resourceGroup"], gwName = row["name"];
    xvb::require_arm_name(rg, "resource group of the VNG");
    xvb::require_arm_name(gwName, "VNG name");
    std::string gwId = lower(row["id"]);
    std::string gateway = "VNG " + shown(gwName) + " of " + vnet_shown(vnet);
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
            log().fault("connection of " + gateway + " skipped: " + why);
            if (blocked.empty()) blocked = why;
            continue;
        }
        log().info("  Delete connection " + S(name) + " in resource group " + S(rg));
        if (dry_run(cls)) continue;
        std::string reason = delete_waiting(
            cls, [&] { return connections.attr("begin_delete")(rg, name, **delete_options()); }, name, 20,
            "to delete " + S(name), "connection " + shown(name) + " of " + gateway);
        if (reason.empty()) forget_connection(cls, row["id"], name);
        if (blocked.empty()) blocked = reason;
    }
    // The gateway cannot go while a connection stays, nor its public IP and subnet while it stays.
    if (!blocked.empty()) {
        log().fault(gateway + " left for a later run: " + blocked);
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
        entry["vnetName"] = vnet.attr("name");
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
            gwName, 40, "to delete ER VNG " + S(gwName), gateway);
        if (!reason.empty()) {
            log().fault(gateway + " left for a later run: " + reason);
            return;
        }
    }
    if (has_configs) {
        if (ipId.is_none()) {
            log().alert("VNG " + S(gwName) + " has no public IP -- skipped");
        } else if (delete_public_ip(cls, network_client, ipId, gateway)) {
            record_drop(cls, PUBLIC_IPS, lower(ipId));
        }
    }
    if (only_row) delete_gateway_subnet(cls, network_client, vnet);
}

// Deletes the VNet's gateways of that type; a VNet without a gateway loses only its GatewaySubnet.
void deleteVngInVnet(py::object cls, py::object network_client, py::object cred, py::object vnet, py::object vngType) {
    py::str subnetId = xvb::gateway_subnet_id(vnet);
    py::object answer = cls.attr("getResources")(xvb::gateway_query(subnetId, xvb::GATEWAY_DETAILS), cred);
    log().info("- Delete VNG " + S(vngType));
    long long total = py::int_(answer.attr("total_records")).cast<long long>();
    if (total == 0) {
        log().info("  vnet " + S(vnet.attr("name")) + " has no VNG");
        py::object subnets = cls.attr("getResources")(xvb::fill_query(SUBNET_QUERY, {S(subnetId)}), cred);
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

// ---- VNet locks ----------------------------------------------------------------------------------

// Removes the VNet's first management lock through TrafficCutover.deleteVnetLock, which logs its own
// outcome (a failure: the service's text, then a line naming the VNet) and returns nothing. True when
// it logged no error.
bool remove_vnet_lock(py::handle cred, py::handle vnet) {
    py::object cutover = mod("TrafficCutover");
    py::object logger = xvb::attr_of("logging", "getLogger")(cutover.attr("__module__"));
    bool failed = false;
    // a filter of the lock's logger sees each of its records; it keeps them all
    py::cpp_function watch([&failed](py::handle record) {
        if (py::int_(record.attr("levelno")).cast<int>() >= xvb::ERROR) failed = true;
        return true;
    });
    logger.attr("addFilter")(watch);
    try {
        cutover.attr("deleteVnetLock")(cred, vnet);
    } catch (...) {
        logger.attr("removeFilter")(watch);
        throw;
    }
    logger.attr("removeFilter")(watch);
    return !failed;
}

bool removeVnetLock(py::object /*cls*/, py::object cred, py::object vnet) { return remove_vnet_lock(cred, vnet); }

// Notes that this run removed the VNet's lock (LocksRemoved: lower-case VNet id -> True, kept when the
// command keeps it), so the command does not remove a second one.
void note_lock_removed(py::handle cls, py::handle vnet) {
    py::object removed = cls.attr("LocksRemoved");
    if (xvb::is_dict(removed)) removed[py::str(lower(vnet.attr("id")))] = py::bool_(true);
}

// ---- peerings to ExpressRoute peers ------------------------------------------------------------------

// The VNet read once (None when Azure no longer has it).
py::object read_vnet(py::handle network_client, py::handle rg, py::handle name) {
    py::object found = py::none();
    xvb::guard_only(xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
                    [&] { found = network_client.attr("virtual_networks").attr("get")(rg, name); },
                    [](py::object) {});
    return found;
}

// The VNet of that name: read in its resource group when one is given, else the first of the
// subscription's listing that bears the name (None when there is none).
py::object getVnet(py::object /*cls*/, py::object vnetName, py::object network_client, py::object rgName) {
    if (!rgName.is_none()) return read_vnet(network_client, rgName, vnetName);
    for (py::handle v : network_client.attr("virtual_networks").attr("list_all")())
        if (py::object(v.attr("name")).equal(vnetName)) return py::reinterpret_borrow<py::object>(v);
    return py::none();
}

// The remote VNet's peering that points back at the local VNet (full id, case-insensitive), looked
// up among the peerings that one read of the remote VNet embeds (None: no VNet, no peering):
// (remote resource group, remote VNet name, its name, the peering), or four Nones.
py::tuple remote_peering_in(py::handle remoteVnetObj, py::handle remotePeeringVnetId, py::handle localPeerId) {
    return xvb::find_remote_peering(
        mod("SurveyLib"), remotePeeringVnetId, localPeerId,
        [&](py::object, py::object, py::object) {
            return remoteVnetObj.is_none() ? py::object(py::none())
                                           : py::object(remoteVnetObj.attr("virtual_network_peerings"));
        },
        [](int level, const std::string &text) { log().log(level, text); }, "  remote peering name: ",
        [](py::handle o) { return shown(o); });
}

// The remote VNet's peerings as its one read embeds them: a hub peered with hundreds of spokes costs
// one request per spoke, where the paged peering listing would cost a growing number.
py::tuple getRemotePeering(py::object /*cls*/, py::object network_client, py::object remotePeeringVnetId,
                           py::object localPeerId) {
    py::object survey = mod("SurveyLib");
    usable_id(remotePeeringVnetId, "remote VNet id");
    py::object remote = network_client.attr("virtual_networks")
                            .attr("get")(xvb::id_segment(remotePeeringVnetId, survey.attr("RG_I")),
                                         xvb::id_segment(remotePeeringVnetId, survey.attr("VNET_I")));
    return remote_peering_in(remote, remotePeeringVnetId, localPeerId);
}

// The credential and network client of a subscription, as the configuration context gives them.
std::pair<py::object, py::object> subscription_client(py::handle sub) {
    py::object cred = mod("ConfigContext")().attr("generateAzureCredential")(sub);
    if (cred.is_none()) xvb::raise(PyExc_ValueError, "missing credential for subscription " + shown(sub));
    return {cred, xvb::network_client(self_module(), cred)};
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

// One listed peering of the VNet as its reading found it: a pair to remove (with the remote
// credential, network client and VNet its removal uses), a peering already gone, or one left alone
// (its reason logged).
struct PeeringPlan {
    enum State { LEFT, GONE, READY } state = LEFT;
    py::object cred, remote_client, remoteVnet;
    py::dict pair;
};

// Reads the local peering as Azure has it now into `peering`; false when it is already gone.
bool read_local_peering(py::handle local_network_client, py::handle rgName, py::handle vnet, py::handle peeringName,
                        py::object &peering) {
    return xvb::guard_only(xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
                           [&] {
                               peering = local_network_client.attr("virtual_network_peerings")
                                             .attr("get")(rgName, vnet.attr("name"), peeringName);
                           },
                           [](py::object) {});
}

// The remote side of a peering whose remote VNet is remoteId: the remote subscription's credential
// and network client, and the remote VNet read once (its embedded peerings and the gateway check both
// use it). False (an ERROR logged) when that subscription has no credential.
bool read_remote_side(PeeringPlan &plan, py::handle remoteId, py::object &remoteSub) {
    py::object survey = mod("SurveyLib");
    remoteSub = xvb::id_segment(remoteId, survey.attr("SUB_I"));
    plan.cred = mod("ConfigContext")().attr("generateAzureCredential")(remoteSub);
    if (plan.cred.is_none()) {
        log().fault("Cannot delete peering. Missing credential for remote subscription " + S(remoteSub));
        return false;
    }
    plan.remote_client = xvb::network_client(self_module(), plan.cred);
    plan.remoteVnet = read_vnet(plan.remote_client, xvb::id_segment(remoteId, survey.attr("RG_I")),
                                xvb::id_segment(remoteId, survey.attr("VNET_I")));
    return true;
}

// Reads and checks everything of one local peering up to the first deletion: the peering itself, its
// remote end (which must point back at this VNet) and whether the remote VNet holds an ExpressRoute
// gateway. Only a pair whose remote VNet holds one is READY; a failure is an ERROR naming the peering
// and its VNet, and leaves the peering alone.
PeeringPlan plan_peering_removal(py::handle cls, py::handle subscriptionId, py::handle vnet, py::handle rgName,
                                 py::handle local_network_client, py::handle peeringName) {
    PeeringPlan plan;
    xvb::guard(
        [&] {
            xvb::require_arm_name(peeringName, "peering name");
            py::object peering;
            if (!read_local_peering(local_network_client, rgName, vnet, peeringName, peering)) {
                plan.state = PeeringPlan::GONE;
                return;
            }
            py::object remoteId = peering.attr("remote_virtual_network").attr("id");
            usable_id(remoteId, "remote VNet id");
            py::object remoteSub;
            if (!read_remote_side(plan, remoteId, remoteSub)) {
                log().fault("peering " + shown(peeringName) + " of " + vnet_shown(vnet) + " left in place");
                return;
            }
            py::tuple found = remote_peering_in(plan.remoteVnet, remoteId, peering.attr("id"));
            py::object remotePeeringName = found[2], remotePeering = found[3];
            if (remotePeering.is_none())
                xvb::raise(PyExc_ValueError,
                           "no peering of " + shown(remoteId) + " points back at " + shown(vnet.attr("id")));
            xvb::require_arm_name(remotePeeringName, "remote peering name");
            py::object vngName = cls.attr("isVngInVnet")(plan.cred, plan.remoteVnet, mod("TrafficCutover").attr("ER"));
            if (vngName.is_none()) {
                log().info("  remote peer " + shown(remotePeeringName) + " has no VNG ER -- skipped");
                return;
            }
            log().info("  remote peer " + shown(remotePeeringName) + " has VNG ER " + shown(vngName));
            plan.pair = xvb::peering_pair(
                xvb::PeeringEnd{py::reinterpret_borrow<py::object>(subscriptionId),
                                py::reinterpret_borrow<py::object>(rgName), vnet.attr("name"),
                                py::reinterpret_borrow<py::object>(peeringName), peering},
                xvb::PeeringEnd{remoteSub, found[0], found[1], remotePeeringName, remotePeering});
            plan.state = PeeringPlan::READY;
        },
        [&](py::object e) {
            log().fault("peering " + shown(peeringName) + " of " + vnet_shown(vnet) + " not removed: " + shown(e));
        });
    return plan;
}

// Removes a READY pair: recorded before anything of it goes (a run that ends between the two ends, or
// a failed delete, leaves the next run what it needs to finish the pair), then the remote VNet's lock
// when the YAML asks, the local end, the remote end, and the record entry. The entry's
// removeRemoteLock keeps that the run removes VNet locks (delete_vnet_lock), the local VNet's too.
void remove_peering_pair(py::handle cls, py::handle YAML, const PeeringPlan &plan, py::handle local_network_client) {
    py::dict pair = plan.pair;
    py::dict entry = pair.attr("copy")();
    entry["removeRemoteLock"] = py::bool_(py::object(YAML["delete_vnet_lock"]).equal(py::bool_(true)));
    record_put(cls, PEERINGS, entry);
    if (wants_remote_lock(entry)) remove_vnet_lock(plan.cred, plan.remoteVnet);
    delete_peering_end(cls, local_network_client, pair["localRgName"], pair["localVnetName"],
                       pair["localPeeringName"]);
    delete_peering_end(cls, plan.remote_client, pair["remoteRgName"], pair["remoteVnetName"],
                       pair["remotePeeringName"]);
    record_drop(cls, PEERINGS, entry_key(PEERINGS, entry));
}

// Removes the VNet's peerings to VNets that hold an ExpressRoute gateway, both ends of each, leaving
// the controller's own peerings (names starting with `exclude`); returns the pairs it found.
py::list deletePeeringsToPeerWithVngEr(py::object cls, py::object YAML, py::object subscriptionId, py::object vnet,
                                       py::object local_network_client, py::object exclude) {
    py::list pairs;
    py::object rgName = xvb::id_segment(vnet.attr("id"), mod("SurveyLib").attr("RG_I"));
    log().info("- Delete peerings");
    py::object listed = vnet.attr("virtual_network_peerings");
    if (listed.is_none() || py::len(listed) == 0) {
        log().info("  No peering found");
        return pairs;
    }
    for (py::handle listedPeering : listed) {
        py::object peeringName = listedPeering.attr("name");
        if (!exclude.is_none() && starts_with(S(peeringName), S(exclude))) {
            log().info("  controller created peering " + shown(peeringName) + " -- skipped");
            continue;
        }
        PeeringPlan plan = plan_peering_removal(cls, subscriptionId, vnet, rgName, local_network_client, peeringName);
        if (plan.state == PeeringPlan::GONE) {
            log().info("  peering " + shown(peeringName) + " already removed -- skipped");
            continue;
        }
        if (plan.state != PeeringPlan::READY) continue;
        pairs.append(plan.pair);
        remove_peering_pair(cls, YAML, plan, local_network_client);
    }
    return pairs;
}

// The lock of one end's VNet, removed before that end is deleted, when the entry asks for locks to go
// and the end is still there: once the end is gone, nothing of the pair needs the lock removed. A
// run stopped by the lock of either VNet thus finishes the pair behind it.
void unlock_end(py::handle cls, py::dict entry, const std::pair<py::object, py::object> &side, const char *rg,
                const char *vnetName, const char *peeringName) {
    py::object vnet = read_vnet(side.second, entry[rg], entry[vnetName]);
    if (!holds_peering(vnet, entry[peeringName])) return;
    if (remove_vnet_lock(side.first, vnet)) note_lock_removed(cls, vnet);
}

// Finishes one recorded peering pair: the VNets' locks when asked for (the local VNet's, then the
// remote one's), then the local end, then the remote end (an end already gone is fine).
void finish_pair(py::handle cls, py::dict entry) {
    auto local = subscription_client(entry["localSubscriptionId"]);
    auto remote = subscription_client(entry["remoteSubscriptionId"]);
    log().info("  peering pair " + shown(entry["localVnetName"]) + "/" + shown(entry["localPeeringName"]) + " and " +
               shown(entry["remoteVnetName"]) + "/" + shown(entry["remotePeeringName"]) +
               " recorded by an earlier run");
    if (wants_remote_lock(entry)) {
        unlock_end(cls, entry, local, "localRgName", "localVnetName", "localPeeringName");
        unlock_end(cls, entry, remote, "remoteRgName", "remoteVnetName", "remotePeeringName");
    }
    delete_peering_end(cls, local.second, entry["localRgName"], entry["localVnetName"], entry["localPeeringName"]);
    delete_peering_end(cls, remote.second, entry["remoteRgName"], entry["remoteVnetName"], entry["remotePeeringName"]);
}

// What a recorded public IP belonged to, for an ERROR line: its gateway, and the gateway's VNet where
// the entry names it.
std::string public_ip_owner(py::handle entry) {
    std::string owner = "VNG " + shown(xvb::id_segment(entry["gatewayId"], mod("Common").attr("IP_I")));
    if (xvb::has(entry, "vnetName")) owner += " of VNet " + shown(entry["vnetName"]);
    return owner;
}

// Finishes one recorded public IP: deleted by its id once its gateway is gone; true when done.
bool finish_public_ip(py::handle cls, py::handle entry) {
    usable_id(entry["gatewayId"], "VNG id");
    usable_id(entry["publicIpId"], "public IP id");
    py::object common = mod("Common");
    py::object gwId = entry["gatewayId"];
    auto client = subscription_client(xvb::id_segment(entry["publicIpId"], mod("SurveyLib").attr("SUB_I")));
    auto gw_client = subscription_client(xvb::id_segment(gwId, mod("SurveyLib").attr("SUB_I")));
    py::object rg = xvb::id_segment(gwId, common.attr("RG_I")), name = xvb::id_segment(gwId, common.attr("IP_I"));
    bool gone = !xvb::guard_only(
        xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
        [&] { gw_client.second.attr("virtual_network_gateways").attr("get")(rg, name); }, [](py::object) {});
    if (!gone) {
        log().info("  VNG " + shown(name) + " still there: its public IP goes after it");
        return false;
    }
    log().info("  VNG " + shown(name) + " already removed, its public IP recorded by an earlier run");
    return delete_public_ip(cls, client.second, entry["publicIpId"], public_ip_owner(entry));
}

// Completes what an earlier run recorded and could not finish (it was interrupted, or a delete
// failed): peering pairs and public IPs of removed gateways. An entry goes once its resources are
// gone; one that cannot be finished is an ERROR naming it and its VNets, and stays for the next run.
// The record is checked whole first: one that cannot be used raises before anything is done.
void finishRecorded(py::object cls) {
    py::dict data = record_read(cls);
    if (py::len(data[PEERINGS]) == 0 && py::len(data[PUBLIC_IPS]) == 0) return;
    log().info("- Finish removals recorded by an earlier run");
    for (py::handle e : py::list(data[PEERINGS])) {
        py::dict entry = py::reinterpret_borrow<py::dict>(e).attr("copy")();
        std::string pair = shown(entry["localPeeringName"]) + " of VNet " + shown(entry["localVnetName"]) + " and " +
                           shown(entry["remotePeeringName"]) + " of VNet " + shown(entry["remoteVnetName"]);
        bool ok = xvb::guard([&] { finish_pair(cls, entry); }, [&](py::object err) {
            log().fault("recorded peering pair " + pair + " not finished: " + shown(err));
        });
        if (ok) record_drop(cls, PEERINGS, entry_key(PEERINGS, entry));
    }
    for (py::handle entry : py::list(data[PUBLIC_IPS])) {
        bool done = false;
        xvb::guard([&] { done = finish_public_ip(cls, entry); }, [&](py::object err) {
            log().fault("recorded public IP " + shown(xvb::id_segment(entry["publicIpId"], mod("Common").attr("IP_I"))) +
                        " of " + public_ip_owner(entry) + " not deleted: " + shown(err));
        });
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

    auto c = Class::define(m, "CleanUp")
                 .doc("Removes what the old network design left behind a VNet once its cut-over is final.");
    c.set("DryRun", py::bool_(false));
    // The record of removals to finish (a path, and the folder it must lie inside), and the
    // connection listings kept per resource group for a run; the command sets them, None: off.
    c.set("RecordPath", py::none());
    c.set("RecordBase", py::none());
    c.set("ConnectionLists", py::none());
    // The VNets whose lock this run removed while it finished recorded removals (lower-case id ->
    // True); the command sets it, None: off.
    c.set("LocksRemoved", py::none());
    auto A = [](const char *n) { return py::arg(n); };
    c.classmethod("setDryRun", &xvb::set_dry_run, "Turns dry-run on: every removal is logged, none is made.")
        .classmethod("lookupOrgRoutingTable", &lookupOrgRoutingTable, A("network_client"), A("vnet"),
                     A("rtb_target_rtb_map"), A("routeTables") = py::none(),
                     "Fills the map original route table name -> staged table name for the tables serving the VNet.")
        .classmethod("deleteRoutingTable", &deleteRoutingTable, A("network_client"), A("rg"), A("rtbName"),
                     A("vnetName") = py::none(),
                     "Deletes one route table and waits for it; a failure is an ERROR naming the table "
                     "(and the VNet, when given).")
        .classmethod("getResources", &getResources, A("strQuery"), A("cred"),
                     "Returns the answer of a Resource Graph query over the credential's subscription.")
        .classmethod("waitPoller", &waitPoller, A("poller"), A("waitTime"), A("maxRetry"), A("waitMess"),
                     A("failMess"), "Waits a bounded time for a running operation; True when it has finished.")
        .classmethod("deleteVngInVnet", &deleteVngInVnet, A("network_client"), A("cred"), A("vnet"), A("vngType"),
                     "Deletes the VNet's gateway of that type with its connections, public IP and gateway subnet.")
        .classmethod("getVnet", &getVnet, A("vnetName"), A("network_client"), A("rgName") = py::none(),
                     "Returns the VNet of that name (in that resource group when given), or None.")
        .classmethod("getRemotePeering", &getRemotePeering, A("network_client"), A("remotePeeringVnetId"),
                     A("localPeerId"),
                     "Returns (resource group, VNet name, peering name, peering) of a peering's remote end, "
                     "or four Nones.")
        .classmethod("deletePeeringsToPeerWithVngEr", &deletePeeringsToPeerWithVngEr, A("YAML"), A("subscriptionId"),
                     A("vnet"), A("local_network_client"), A("exclude") = py::none(),
                     "Removes both ends of the VNet's peerings to VNets with an ExpressRoute gateway; "
                     "returns the pairs.")
        .classmethod("isVngInVnet", &isVngInVnet, A("cred"), A("vnet"), A("vngType"),
                     "Returns the name of the VNet's gateway of that type, or None.")
        .classmethod("setRecord", &setRecord, A("path"), A("base"),
                     "Sets the file that records removals to finish, and the folder it must lie inside.")
        .classmethod("finishRecorded", &finishRecorded,
                     "Finishes the removals an earlier run recorded and could not complete.")
        .classmethod("checkRecord", &checkRecord, A("path"), A("base"), A("subscriptions") = py::none(),
                     "Checks the record of removals to finish at path, inside base (its entries in the given "
                     "subscriptions); ValueError naming the file and what is wrong when it cannot be used.")
        .classmethod("removeVnetLock", &removeVnetLock, A("cred"), A("vnet"),
                     "Removes the VNet's first management lock; a failure is followed by an ERROR naming the VNet; "
                     "True when none was logged.");
}
