// xv.arm.surveylib: the Azure discovery library SurveyLib, a subclass of the AWS-side SurveyLib of
// xv.surveylib. Every operation is a classmethod that reads one subscription and logs what it found
// on the logger "xv.arm.surveylib": Resource Graph queries and the Resource Manager access token, the
// route tables a VNet's subnets use (as RoutingTable records of the route-table model), its subnets,
// the VNet table, peerings and gateway, spoke gateways already in place, the vCPU quota, and two
// Resource Manager REST calls.
//
// The SDK client classes, the Resource Graph request models and `requests` are module attributes,
// read at every call, so a test's patch is seen; every client is built with base_url from the
// endpoint setting (bridge/azure.hpp). Resources are matched by full resource id, ignoring case.
// Values put into a Resource Graph query text are refused when they could end its quoted string, and
// REST path segments are percent-encoded. No secret or token is ever logged.
#include "armids.hpp"
#include "armnames.hpp"  // and armgraph.hpp, after the repr its graph_value needs
#include "azure.hpp"
#include "masking.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.surveylib");

const char *const NIC_QUERY =
    "Resources | where type =~ 'Microsoft.Network/networkInterfaces' and tags contains 'Quorvane-Created-Resource' "
    "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id has "
    "'/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualNetworks/%s/subnets/%s'";
const char *const VM_QUERY =
    "Resources | where type =~ 'microsoft.compute/virtualMachines' and tags contains 'Quorvane-Created-Resource' "
    "| mvexpand nics=properties.networkProfile | mvexpand nic=nics.networkInterfaces | where nic.id =~ '%s'";

// The module's logger for lines built from names out of Azure: line ends in them are shown escaped.
xvb::OneLineLog names_log() { return xvb::OneLineLog(MODULE); }

// ---------------------------------------------------------------------------------------------
// Collaborators, looked up at call time
// ---------------------------------------------------------------------------------------------

py::object RoutingTable() { return xvb::attr_of("xv.arm.routingtable", "RoutingTable"); }
py::object RoutingTables() { return xvb::attr_of("xv.arm.routingtables", "RoutingTables"); }
py::object Route() { return xvb::attr_of("xv.arm.route", "Route"); }
py::object RoutingTableOpResult() { return xvb::attr_of("xv.arm.res.RoutingTableOpResult", "RoutingTableOpResult"); }
py::object Alert() { return xvb::attr_of("xv.arm.alert", "Alert"); }
py::object Subnet() { return xvb::attr_of("xv.arm.subnet", "Subnet"); }
py::object Subnets() { return xvb::attr_of("xv.arm.subnets", "Subnets"); }

// An SDK client of this module's attribute `cls` built from the credential's getSPC (compute, resource
// groups) and its subscription; the network client is the bridge's (getCSC).
py::object spc_client(const char *cls, py::handle cred) {
    return xvb::arm_client(self_module(), cls, cred.attr("getSPC")(), cred.attr("getSubId")());
}

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

// One element of the text of a resource id split at "/", at the position held by the class attribute
// `index`.
std::string id_part(py::handle cls, py::handle id, const char *index) {
    return S(xvb::id_segment(py::str(id), cls.attr(index)));
}

// str(value).ljust(width): filled with blanks on the right, a longer value written whole.
std::string ljust(py::handle value, int width) { return S(py::str(value).attr("ljust")(width)); }

std::string lower(py::handle value) { return S(py::str(value).attr("lower")()); }

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The identity of a VNet: its full resource id in lower case.
std::string vnet_key(py::handle vnet_id) { return lower(vnet_id); }

// The identity of the VNet a subnet id lies in: the id up to "/subnets/" (any letter case), lower
// case; empty when the id names no subnet.
std::string vnet_key_of_subnet(py::handle subnet_id) {
    std::string low = lower(subnet_id);
    auto pos = low.find("/subnets/");
    return pos == std::string::npos ? std::string() : low.substr(0, pos);
}

// Python's comparisons and arithmetic on the values the services return.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool is_zero(py::handle n) { return compare(n, py::int_(0), Py_EQ); }
bool positive(py::handle n) { return compare(n, py::int_(0), Py_GT); }
py::object number(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object as_int(py::handle v) { return xvb::builtin("int")(v); }

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// text with the process's known secrets and this one masked in every form a service echoes them in.
std::string masked(const std::string &text, py::handle secret) {
    if (!xvb::is_str(secret)) return xvb::mask_known(text);
    return xvb::mask_known(text, {S(secret)});
}

// The listing handed in by the caller, or a fresh one made by `list_now`.
template <class F> py::list listing(py::handle given, F &&list_now) {
    if (!given.is_none()) return py::list(py::reinterpret_borrow<py::object>(given));
    return py::list(list_now());
}

// ---------------------------------------------------------------------------------------------
// Resource Graph, access token, gateway check
// ---------------------------------------------------------------------------------------------

// One Resource Graph query in the credential's subscription, result format "objectArray"; the
// response as the SDK gives it (first page only).
py::object get_resources(py::object /*cls*/, py::object strQuery, py::object cred) {
    return xvb::graph_resources(self_module(), strQuery, cred);
}

// A Resource Manager access token by the client-credentials grant, for the scope of the endpoint in
// force, or None after one ERROR line with the failure's text (the secret, known to the process from
// here on, masked in every form should the text ever echo it).
py::object get_access_token(py::object /*cls*/, py::object tenant_id, py::object application_id,
                            py::object application_secret) {
    auto log = names_log();
    xvb::remember_secret(application_secret);
    py::object token = py::none();
    xvb::guard(
        [&] {
            py::object credential = xvb::attr_of("xv.arm.res.ConfigContext", "makeCredential")(
                tenant_id, application_id, application_secret);
            py::object scope = xvb::arm_scope();
            // the credential's HTTP session is closed whatever the answer
            auto close = [&] {
                if (py::hasattr(credential, "close")) credential.attr("close")();
            };
            try {
                token = py::getattr(credential.attr("get_token")(scope), "token", py::none());
            } catch (...) {
                close();
                throw;
            }
            close();
        },
        [&](py::object e) { log.error(masked(S(e), application_secret)); });
    return token;
}

// Whether a gateway of type vngType sits in the VNet's gateway subnet.
py::bool_ is_vnet_with_vng(py::object cls, py::object cred, py::object vnet, py::object vngType) {
    auto log = names_log();
    std::string query = xvb::gateway_query(xvb::gateway_subnet_id(vnet), xvb::GATEWAY_TYPE);
    py::object answer = cls.attr("getResources")(query, cred);
    std::string name = S(vnet.attr("name"));
    if (is_zero(answer.attr("total_records"))) {
        log.info("- vnet " + name + " has no VNG");
        return py::bool_(false);
    }
    for (py::handle row : answer.attr("data")) {
        if (!contains(row, py::str("properties_gatewayType"))) continue;
        if (py::object(row[py::str("properties_gatewayType")]).equal(vngType)) {
            log.info("- vnet " + name + " has VNG - " + S(vngType));
            return py::bool_(true);
        }
    }
    log.info("- vnet " + name + " has VNG but NOT type " + S(vngType));
    return py::bool_(false);
}

// ---------------------------------------------------------------------------------------------
// Route tables
// ---------------------------------------------------------------------------------------------

// Whether a subnet of the VNet (by full id, any letter case) uses the route table.
py::bool_ is_routing_table_used_in_vnet(py::object /*cls*/, py::object rt, py::object vnet) {
    py::object subnets = rt.attr("subnets");
    if (!xvb::truthy(subnets)) return py::bool_(false);
    std::string key = vnet_key(vnet.attr("id"));
    for (py::handle ref : subnets)
        if (vnet_key_of_subnet(ref.attr("id")) == key) return py::bool_(true);
    return py::bool_(false);
}

py::list all_route_tables(py::handle network_client) {
    return py::list(network_client.attr("route_tables").attr("list_all")());
}

// Warns about every route table of the region that no subnet uses.
void discover_route_table_without_subnet_in_region(py::object cls, py::object network_client, py::object region,
                                                   py::object routeTables) {
    auto log = names_log();
    log.info("- Discover route table without subnet association in region " + S(region));
    py::list tables = listing(routeTables, [&] { return all_route_tables(network_client); });
    for (py::handle rt : tables) {
        py::object location = rt.attr("location");
        if (!location.equal(region) || xvb::truthy(rt.attr("subnets"))) continue;
        log.alert(S(location) + " " + S(rt.attr("name")) + " (" + id_part(cls, rt.attr("id"), "RG_I") +
                  ") has no subnet association");
    }
}

// The route list of one table: heading, one row per route, each offered to the record.
void take_routes(py::handle routes, py::object record) {
    auto log = names_log();
    const std::string rule = "    " + std::string(63, '.');
    log.info("    route(s):");
    log.info(rule);
    log.info("    " + ljust(py::str("Prefix"), 25) + ljust(py::str("Next hop type"), 30) + "Next hop IP");
    log.info(rule);
    py::object reject = RoutingTableOpResult().attr("REJECT");
    for (py::handle route : routes) {
        log.info("    " + ljust(route.attr("address_prefix"), 25) + ljust(route.attr("next_hop_type"), 30) +
                 S(route.attr("next_hop_ip_address")));
        py::object result = record.attr("add")(Route()(route));
        if (result.attr("getStatus")().equal(reject))
            log.info("    ** " + S(result.attr("getMessage")()) + " -- skipped");
    }
}

// True (with its "skipped" line) for a table of the tool's own: a transit table ("org_" or "quorvane"
// in the name) or the VNet's pre-stage default table.
bool is_own_table(const std::string &name, py::handle vnet_name, py::handle default_rt) {
    if (starts_with(name, "org_") || name.find("quorvane") != std::string::npos) {
        names_log().info("  route table: " + name + " -- skipped (quorvane created)");
        return true;
    }
    if (!default_rt.is_none() && name == S(xvb::prestage_table_name(vnet_name, default_rt))) {
        names_log().info("  route table: " + name + " -- skipped (quorvane created default)");
        return true;
    }
    return false;
}

// The RoutingTable record of a route table: region, tags, the YAML's settings, and BGP propagation
// as the table has it when the VNet has a VPN gateway (off otherwise).
py::object table_record(py::handle rt, py::handle yamlObj, bool has_vpn) {
    py::object record = RoutingTable()(rt.attr("name"), rt.attr("tags"));
    record.attr("setRegion")(rt.attr("location"));
    record.attr("setCopyQuadZeroRoute")(yamlObj[py::str("copy_quad_zero_route")]);
    record.attr("setDisableBgpPropagation")(has_vpn ? py::object(rt.attr("disable_bgp_route_propagation"))
                                                    : py::object(py::bool_(true)));
    record.attr("addAdditonalTags")(yamlObj[py::str("route_table_tags")]);
    return record;
}

// Adds the record to the VNet's collection unless a table of that name (from another resource group)
// is there already: both cannot live under one key, the first stays and the second is an ERROR.
void keep_first_of_name(py::object collection, py::object record, py::handle rt_name, const std::string &rg,
                        py::dict &kept_in) {
    std::string name = S(rt_name);
    if (collection.attr("get")(rt_name).is_none()) {
        collection.attr("add")(record);
        kept_in[py::str(name)] = py::str(rg);
    } else {
        names_log().fault("route table name " + name + " used in resource groups " +
                          S(xvb::get(kept_in, name.c_str(), py::str("?"))) + " and " + rg);
    }
}

// One line per subnet that uses the table: this VNet's subnets, and an alert for another VNet's.
void log_table_subnets(py::handle cls, py::handle subnets, const std::string &own_key) {
    auto log = names_log();
    for (py::handle ref : subnets) {
        py::object id = ref.attr("id");
        std::string vnet_part = id_part(cls, id, "VNET_I"), subnet_part = id_part(cls, id, "SUBNET_I");
        if (vnet_key_of_subnet(id) != own_key)
            log.warning("    **Alert** route table used by other vnet " + vnet_part + " " + subnet_part);
        else
            log.info("    subnet: " + vnet_part + "/" + subnet_part);
    }
}

// A private subnet's table gets the default route to None.
void add_private_default_route(py::object record) {
    py::object result = record.attr("add")(Route().attr("DefaultNoneRoute")());
    if (result.attr("getStatus")().equal(RoutingTableOpResult().attr("REJECT")))
        names_log().error("    ** " + S(result.attr("getMessage")()) + " -- Failed to add 0.0.0.0/0 to None route");
    else
        names_log().info("    configure private subnet -- add 0.0.0.0/0 to None route");
}

// The route tables the VNet's subnets use, as {VNet name: RoutingTables}; the tool's own tables
// are left out. `routeTables`, when given, is the subscription's route-table listing already made;
// `hasVpn`, when given, the answer of isVnetWithVng for the VNet and a VPN gateway already had.
py::dict discover_route_tables(py::object cls, py::object cred, py::object yamlObj, py::object vnet,
                               py::object routeTables, py::object hasVpn) {
    auto log = names_log();
    py::list tables = listing(routeTables, [&] {
        return all_route_tables(xvb::network_client(self_module(), cred));
    });
    bool has_vpn = xvb::truthy(hasVpn.is_none() ? cls.attr("isVnetWithVng")(cred, vnet, cls.attr("VPN")) : hasVpn);
    log.info("- Discover route table(s):");

    py::dict answer;
    py::str vnet_name(vnet.attr("name"));
    std::string own_key = vnet_key(vnet.attr("id"));
    py::object default_rt = yamlObj[py::str("default_route_table")];
    py::dict kept_in;  // name of each table kept -> its resource group

    for (py::handle rt : tables) {
        py::object subnets = rt.attr("subnets");
        if (!xvb::truthy(subnets)) continue;
        if (!xvb::truthy(cls.attr("isRoutingTableUsedInVnet")(rt, vnet))) continue;
        py::object rt_name = rt.attr("name");
        std::string name = S(rt_name);
        if (is_own_table(name, vnet_name, default_rt)) continue;
        log.info("  route table: " + name);

        py::object record = table_record(rt, yamlObj, has_vpn);
        if (!contains(answer, vnet_name)) answer[vnet_name] = RoutingTables()(vnet_name);
        keep_first_of_name(answer[vnet_name], record, rt_name, id_part(cls, rt.attr("id"), "RG_I"), kept_in);
        log_table_subnets(cls, subnets, own_key);

        py::object routes = rt.attr("routes");
        if (!xvb::truthy(routes)) {
            log.warning("    **Alert** empty UDR route table " + name);
            continue;
        }
        take_routes(routes, record);
        if (py::object(yamlObj[py::str("configure_private_subnet")]).equal(py::bool_(true)) &&
            xvb::truthy(record.attr("isPublic")()))
            add_private_default_route(record);
    }
    return answer;
}

// Adds a record of the tool's default route table to the VNet's collection in vnet2RTableMap.
void add_default_routing_table(py::object /*cls*/, py::object vnet, py::object rtName, py::object yamlObj,
                               py::object vnet2RTableMap) {
    py::object record = RoutingTable()(rtName, py::dict());
    record.attr("addAdditonalTags")(yamlObj[py::str("route_table_tags")]);
    record.attr("setRegion")(vnet.attr("location"));
    record.attr("setDisableBgpPropagation")(py::bool_(true));
    py::str vnet_name(vnet.attr("name"));
    if (!contains(vnet2RTableMap, vnet_name)) vnet2RTableMap[vnet_name] = RoutingTables()(vnet_name);
    vnet2RTableMap[vnet_name].attr("add")(record);
}

// ---------------------------------------------------------------------------------------------
// Subnets
// ---------------------------------------------------------------------------------------------

// The VNet's subnets (the gateway subnet left out) as a Subnets collection, each logged; sets
// "main_rt_count" in yamlObj: subnets without a table of their own or on the default table, at most 2.
py::object discover_subnets(py::object cls, py::object vnet, py::object yamlObj) {
    auto log = names_log();
    py::object subnets = vnet.attr("subnets");
    py::list items = subnets.is_none() ? py::list() : py::list(subnets);
    log.info("- Discover subnet: " + std::to_string(py::len(items)) + " subnet(s)");

    py::object default_rt = yamlObj[py::str("default_route_table")];
    bool has_default = !default_rt.is_none();
    std::string default_name = has_default ? S(xvb::prestage_table_name(vnet.attr("name"), default_rt)) : std::string();

    py::object collection = Subnets()(vnet.attr("name"));
    long count = 0;
    for (py::handle sn : items) {
        py::object id = sn.attr("id");
        std::string rg = id_part(cls, id, "RG_I"), name = S(sn.attr("name"));
        if (name == "GatewaySubnet") {
            log.info("  Found Azure " + name + " (" + rg + ") -- skipped ");
            continue;
        }
        py::object record = Subnet()(sn);
        record.attr("setProvider")(yamlObj[py::str("provider")]);
        collection.attr("add")(record);
        log.info("  " + name + " (" + rg + ")");
        log.info("    address_prefix: " + S(sn.attr("address_prefix")));

        py::object nsg = sn.attr("network_security_group");
        if (nsg.is_none()) {
            log.info("    network_security_group: None");
        } else {
            py::object nsg_id = nsg.attr("id");
            log.info("    network_security_group: " + id_part(cls, nsg_id, "NSG_I") + " (" +
                     id_part(cls, nsg_id, "RG_I") + ")");
        }

        py::object table = sn.attr("route_table");
        if (table.is_none()) {
            log.info("    route_table: None");
            ++count;
        } else {
            py::object table_id = table.attr("id");
            std::string table_name = id_part(cls, table_id, "RT_I");
            log.info("    route_table: " + table_name + " (" + id_part(cls, table_id, "RG_I") + ")");
            if (has_default && table_name == default_name) ++count;
        }

        py::object delegations = sn.attr("delegations");
        if (!xvb::truthy(delegations)) {
            log.info("    delegations: []");
        } else {
            for (py::handle d : delegations) log.info("    delegation: " + S(d.attr("name")));
        }

        py::object endpoints = sn.attr("service_endpoints");
        if (endpoints.is_none()) {
            log.info("    service_endpoints: None");
        } else {
            for (py::handle ep : endpoints) log.info("    service_endpoint: " + S(ep.attr("service")));
        }
    }
    yamlObj[py::str("main_rt_count")] = py::int_(count >= 2 ? 2 : count);
    return collection;
}

// ---------------------------------------------------------------------------------------------
// VNets, peerings, gateways
// ---------------------------------------------------------------------------------------------

// The first address prefix of a VNet, or None when it lists none.
py::object first_prefix(py::handle vnet) {
    py::object space = vnet.attr("address_space");
    if (space.is_none()) return py::none();
    py::object prefixes = space.attr("address_prefixes");
    if (!xvb::truthy(prefixes)) return py::none();
    return prefixes[py::int_(0)];
}

py::list all_vnets(py::handle network_client) {
    return py::list(network_client.attr("virtual_networks").attr("list_all")());
}

// The table of the listed VNets of the subscription, with the name-length alert. `vnets`, when
// given, is the subscription's VNet listing already made.
void list_vnet(py::object cls, py::object network_client, py::object vnetsInYaml, py::object vnetList) {
    auto log = names_log();
    py::list vnets = listing(vnetList, [&] { return all_vnets(network_client); });
    const std::string rule = "  " + std::string(63, '.');
    log.info("- Discover Vnets:");
    log.info(rule);
    log.info("  " + ljust(py::str("Vnet cidr"), 25) + ljust(py::str("Vnet name (rg)"), 25));
    log.info(rule);
    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!contains(vnetsInYaml, name)) continue;
        log.info("  " + ljust(first_prefix(vnet), 25) + S(name) + "  (" + id_part(cls, vnet.attr("id"), "RG_I") + ")");
        Alert().attr("alertVnetNameLength")(vnet);
    }
}

// The VNet's peerings (with the peering alert) and its gateway. `vnet2VngMap`, when given, is the
// subscription's gateway map already made by deduceVnet2VngMap.
void discover_vnet(py::object cls, py::object vnet, py::object cred, py::object vnet2VngMap) {
    auto log = names_log();
    py::object gateways = vnet2VngMap;
    if (gateways.is_none())
        gateways = cls.attr("deduceVnet2VngMap")(cred, cls.attr("getAllResourceGroup")(cred));

    log.info("- Discover peerings");
    py::object peerings = vnet.attr("virtual_network_peerings");
    if (xvb::truthy(peerings)) {
        Alert().attr("alertVnetPeering")(vnet);
        for (py::handle peering : peerings) {
            py::object remote = peering.attr("remote_virtual_network").attr("id");
            log.info("  " + id_part(cls, peering.attr("id"), "PEER_I") + " " + id_part(cls, remote, "VNET_I") + " (" +
                     id_part(cls, remote, "SUB_I") + "/" + id_part(cls, remote, "RG_I") + ")");
        }
    } else {
        log.info("  peerings: None");
    }

    log.info("- Discover VNG");
    py::str key(vnet_key(vnet.attr("id")));
    if (contains(gateways, key)) {
        py::object gw = gateways[key];
        log.info("  " + S(gw.attr("name")) + " " + S(gw.attr("gateway_type")) + " (" +
                 id_part(cls, gw.attr("id"), "RG_I") + ")");
    } else {
        log.info("  VNG not found");
    }
}

py::list get_all_resource_group(py::object /*cls*/, py::object cred) {
    py::object client = spc_client("ResourceManagementClient", cred);
    py::list names;
    for (py::handle group : client.attr("resource_groups").attr("list")()) names.append(group.attr("name"));
    return names;
}

// {lower-cased VNet id: gateway} over the given resource groups; a later gateway of the same VNet
// replaces an earlier one. A group whose name cannot be a request-path segment ("..", ".", "/") is
// an ERROR and not asked: the request would reach another path than the group's.
py::dict deduce_vnet2vng_map(py::object /*cls*/, py::object cred, py::object rgList) {
    py::object client = xvb::network_client(self_module(), cred);
    py::dict map;
    for (py::handle rg : rgList) {
        std::string why = xvb::path_segment_problem(S(rg));
        if (!why.empty()) {
            names_log().fault("resource group " + xvb::shown_name(py::str(rg)) + " " + why + " -- its gateways not listed");
            continue;
        }
        py::list gateways(client.attr("virtual_network_gateways").attr("list")(rg));
        for (py::handle gw : gateways) {
            py::object configs = gw.attr("ip_configurations");
            if (configs.is_none()) continue;
            for (py::handle config : configs) {
                py::object subnet = config.attr("subnet");
                if (subnet.is_none()) continue;
                std::string key = vnet_key_of_subnet(subnet.attr("id"));
                if (!key.empty()) map[py::str(key)] = gw;
            }
        }
    }
    return map;
}

// ---------------------------------------------------------------------------------------------
// Spoke gateways already in place
// ---------------------------------------------------------------------------------------------

// True (with an ERROR line) when a tagged VM of the maker uses a tagged interface in one of the
// VNet's spoke-gateway subnets. Every interface row is followed to its VM until one is found.
py::bool_ discover_spoke_gw(py::object cls, py::object cred, py::object vnet) {
    auto log = names_log();
    std::string name = S(vnet.attr("name"));
    log.info("- check if " + name + " has been migrated");
    // every value is checked before the first query is sent
    std::string sub = xvb::graph_value(cred.attr("getSubId")());
    std::string rg = xvb::graph_value(py::str(id_part(cls, vnet.attr("id"), "RG_I")));
    xvb::graph_value(py::str(name));
    std::vector<std::string> fragments;
    for (py::handle fragment : cls.attr("quorvaneSpokeSubnetNames")) fragments.push_back(xvb::graph_value(fragment));

    for (const auto &fragment : fragments) {
        py::object nics = cls.attr("getResources")(xvb::fill_query(NIC_QUERY, {sub, rg, name, fragment}), cred);
        if (is_zero(nics.attr("total_records"))) continue;
        for (py::handle row : nics.attr("data")) {
            py::object vms = cls.attr("getResources")(xvb::fill_query(VM_QUERY, {S(row[py::str("id")])}), cred);
            if (positive(vms.attr("total_records"))) {
                log.fault("Vnet " + name + " already migrated, found an quorvane gateway " +
                          S(vms.attr("data")[py::int_(0)][py::str("name")]));
                return py::bool_(true);
            }
        }
    }
    log.info("  no spoke gateway found");
    return py::bool_(false);
}

// ---------------------------------------------------------------------------------------------
// vCPU quota
// ---------------------------------------------------------------------------------------------

// Groups the listed VNets by location and checks each location's quota for two gateways per VNet,
// with the size's vCPUs as that location offers it. `vnets`, when given, is the subscription's VNet
// listing already made. A location that cannot be a request-path segment is an ERROR and not asked.
void discover_cpu_quota_in_region(py::object cls, py::object network_client, py::object vnetsInYaml, py::object cred,
                                  py::object iSize, py::object vnetList) {
    py::list vnets = listing(vnetList, [&] { return all_vnets(network_client); });
    py::dict by_location;
    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!contains(vnetsInYaml, name)) continue;
        std::string why = xvb::path_segment_problem(S(vnet.attr("location")));
        if (!why.empty()) {
            names_log().fault("Vnet " + xvb::shown_name(py::str(name)) + ": location " +
                         xvb::shown_name(py::str(vnet.attr("location"))) + " " + why +
                         " -- no quota check for it");
            continue;
        }
        by_location.attr("setdefault")(vnet.attr("location"), py::list()).attr("append")(name);
    }
    for (auto kv : by_location) {
        py::object location = py::reinterpret_borrow<py::object>(kv.first);
        py::object vcpus = cls.attr("getVCpuForISize")(cred, location, iSize);
        cls.attr("discoverCpuQuota")(cred, location, iSize, vcpus, py::int_(2 * py::len(kv.second)));
    }
}

// vCPUs of the size as the location's VM-size list gives them, -1 when the location lacks it.
py::object get_vcpu_for_isize(py::object /*cls*/, py::object cred, py::object location, py::object iSize) {
    py::object client = spc_client("ComputeManagementClient", cred);
    for (py::handle size : client.attr("virtual_machine_sizes").attr("list")(location))
        if (py::object(size.attr("name")).equal(iSize)) return as_int(size.attr("number_of_cores"));
    return py::int_(-1);
}

// The quota family of a size: the first family of iSizeDict with a pattern found in the name.
py::object get_cpu_family(py::object cls, py::object iSize) {
    py::object search = xvb::attr_of("re", "search");
    for (auto kv : py::dict(cls.attr("iSizeDict")))
        for (py::handle pattern : kv.second)
            if (!search(pattern, iSize).is_none()) return py::reinterpret_borrow<py::object>(kv.first);
    return py::none();
}

// limit - currentValue of a quota row, both as integers.
py::object available(py::handle props) {
    return number(PyNumber_Subtract(as_int(props[py::str("limit")]).ptr(), as_int(props[py::str("currentValue")]).ptr()));
}

// The quota of one location against `gwc` gateways of `vCpuCnt` vCPUs: a regional shortage is an
// alert, a family shortage an ERROR; a size the location does not offer is an ERROR and no check.
void discover_cpu_quota(py::object cls, py::object cred, py::object region, py::object iSize, py::object vCpuCnt,
                        py::object gwc) {
    auto log = names_log();
    log.info("- Discover vCPUs limit in " + S(region));
    if (compare(vCpuCnt, py::int_(0), Py_LT)) {
        log.fault(S(iSize) + " not offered in " + S(region));
        return;
    }
    py::object required = number(PyNumber_Multiply(gwc.ptr(), vCpuCnt.ptr()));
    py::object vnet_count = number(PyNumber_FloorDivide(gwc.ptr(), py::int_(2).ptr()));
    log.info("  " + S(vnet_count) + " Vnet(s) to be migrated in " + S(region) + ", needing " + S(required) + " vCPUs.");

    py::object client = xvb::arm_client(self_module(), "AzureReservationAPI", cred.attr("getCSC")());
    py::object answer =
        client.attr("quota").attr("get")(cred.attr("getSubId")(), "Microsoft.Compute", region, py::str(""));
    py::object rows = answer.attr("additional_properties")[py::str("value")];

    py::object family = cls.attr("getCpuFamily")(iSize);
    if (family.is_none()) {
        log.info("  **Alert** failed to discover vCPU familty for " + S(iSize));
        return;
    }
    py::object cores = py::none(), family_row = py::none();
    for (py::handle row : rows) {
        py::object name = row[py::str("name")];
        if (name.equal(py::str("cores"))) cores = py::reinterpret_borrow<py::object>(row);
        else if (family_row.is_none() && name.equal(family)) family_row = py::reinterpret_borrow<py::object>(row);
    }
    if (family_row.is_none()) {
        log.info("  **Alert** failed to discover quota limit for " + S(family));
        return;
    }

    if (cores.is_none()) {
        log.info("  **Alert** failed to discover quota limit for cores");
    } else {
        py::object props = cores[py::str("properties")];
        log.info("  Total vCPUs quota:");
        log.info("    limit : " + S(props[py::str("limit")]));
        log.info("    in use: " + S(props[py::str("currentValue")]));
        py::object left = available(props);
        if (compare(left, required, Py_LT))
            log.info("  **Alert** Required " + S(required) + " vCPUs in " + S(region) + ", only " + S(left) + " left");
    }

    py::object props = family_row[py::str("properties")];
    log.info("  Instance vCPUs quota:");
    log.info("    instance: " + S(iSize));
    log.info("    limit   : " + S(props[py::str("limit")]));
    log.info("    in use  : " + S(props[py::str("currentValue")]));
    py::object left = available(props);
    if (compare(left, required, Py_LT))
        log.fault("Required " + S(required) + " vCPUs for " + S(iSize) + ", only " + S(left) + " left");
}

// ---------------------------------------------------------------------------------------------
// Resource Manager REST calls
// ---------------------------------------------------------------------------------------------

py::dict bearer(py::handle token) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer " + S(token));
    return headers;
}

// Logs "<displayName>:<subscriptionId>" for every subscription the token reaches.
void get_subscriptions(py::object /*cls*/, py::object accessToken) {
    auto log = names_log();
    py::object response = mod("requests").attr("get")(
        xvb::arm_url("/subscriptions/") + "?api-version=2015-01-01", "headers"_a = bearer(accessToken),
        "timeout"_a = mod("REQUEST_TIMEOUT"));
    py::object body = response.attr("json")();
    for (py::handle entry : body[py::str("value")])
        log.info(S(entry[py::str("displayName")]) + ":" + S(entry[py::str("subscriptionId")]));
}

// Asks a gateway for its learned routes; the answer is read, not kept (an empty answer, the usual
// 202, is not decoded).
void get_vng_learned_routes(py::object cls, py::object cred, py::object rgName, py::object vngName) {
    std::string path = "/subscriptions/" + xvb::arm_segment(cred[py::str("subscription_id")]) + "/resourceGroups/" +
                       xvb::arm_segment(rgName) + "/providers/Microsoft.Network/virtualNetworkGateways/" +
                       xvb::arm_segment(vngName) + "/getLearnedRoutes?api-version=" + S(cls.attr("API_VERSION"));
    py::object response = mod("requests").attr("post")(
        xvb::arm_url(path), "headers"_a = bearer(cred[py::str("accessToken")]),
        "timeout"_a = mod("REQUEST_TIMEOUT"));
    if (xvb::truthy(response.attr("content"))) response.attr("json")();
}

// ---------------------------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------------------------

py::dict size_families() {
    const std::vector<std::pair<const char *, std::vector<const char *>>> table = {
        {"standardBSFamily", {R"(Standard_B\d+ms)", R"(Standard_B\d+s)"}},
        {"standardDv2Family", {R"(Standard_D\d+_v2)"}},
        {"standardDSv2Family", {R"(Standard_DS\d+_v2)"}},
        {"standardDv3Family", {R"(Standard_D\d+_v3)"}},
        {"standardDSv3Family", {R"(Standard_D\d+s_v3)"}},
        {"standardFSFamily", {R"(Standard_F\d+s_v2)"}},
        {"standardA0_A7Family", {R"(Standard_A[0-7])"}},
        {"standardDFamily", {R"(Standard_D)"}},
    };
    py::dict families;
    for (const auto &row : table) families[row.first] = py::cast(row.second);
    return families;
}

}  // namespace

PYBIND11_MODULE(surveylib, m) {
    m.doc() = "SurveyLib: what the Azure discovery reads from a subscription, logged line by line.";
    // The collaborators tests patch: SDK clients, Resource Graph request models, the HTTPS client,
    // and the (connect, read) time-out of the REST calls in seconds.
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("ResourceGraphClient") = xvb::attr_of("azure.mgmt.resourcegraph", "ResourceGraphClient");
    m.attr("QueryRequest") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequest");
    m.attr("QueryRequestOptions") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequestOptions");
    m.attr("ComputeManagementClient") = xvb::attr_of("azure.mgmt.compute", "ComputeManagementClient");
    m.attr("ResourceManagementClient") = xvb::attr_of("azure.mgmt.resource", "ResourceManagementClient");
    m.attr("AzureReservationAPI") = xvb::attr_of("azure.mgmt.reservations", "AzureReservationAPI");
    m.attr("requests") = xvb::imp("requests");
    m.attr("REQUEST_TIMEOUT") = py::make_tuple(10, 60);

    auto c = Class::define(m, "SurveyLib", py::make_tuple(xvb::attr_of("xv.surveylib", "SurveyLib")));
    c.doc("Reads one Azure subscription for the discovery: VNets, subnets, route tables, peerings, gateways, quota.");
    py::list spoke_subnets;
    spoke_subnets.append("quorvane-spoke-gw");
    spoke_subnets.append("qvn-gwhp-subnet-");
    c.set("VPN", py::str("Vpn")).set("ER", py::str("ExpressRoute"));
    c.set("iSizeDict", size_families());
    c.set("quorvaneSpokeSubnetNames", spoke_subnets);
    c.set("SUB_I", py::int_(2)).set("RG_I", py::int_(4)).set("NSG_I", py::int_(8)).set("RT_I", py::int_(8));
    c.set("PEER_I", py::int_(-1)).set("VNET_I", py::int_(8)).set("SUBNET_I", py::int_(10));
    c.set("API_VERSION", py::str("2020-11-01"));

    auto A = [](const char *n) { return py::arg(n); };
    c.classmethod("getResources", &get_resources, A("strQuery"), A("cred"),
                  "Runs one Resource Graph query over the credential's subscription and returns the SDK's answer.");
    c.classmethod("getAccessToken", &get_access_token, A("tenant_id"), A("application_id"), A("application_secret"),
                  "Returns a Resource Manager access token for the application, or None after an ERROR line.");
    c.classmethod("isVnetWithVng", &is_vnet_with_vng, A("cred"), A("vnet"), A("vngType"),
                  "Tells whether a gateway of the given type sits in the VNet's gateway subnet.");

    c.classmethod("isRoutingTableUsedInVnet", &is_routing_table_used_in_vnet, A("rt"), A("vnet"),
                  "Tells whether a subnet of the VNet uses the route table.");
    c.classmethod("discover_route_table_without_subnet_in_region", &discover_route_table_without_subnet_in_region,
                  A("network_client"), A("region"), py::arg("routeTables") = py::none(),
                  "Warns about every route table of the region that no subnet uses.");
    c.classmethod("discover_route_tables", &discover_route_tables, A("cred"), A("yamlObj"), A("vnet"),
                  py::arg("routeTables") = py::none(), py::arg("hasVpn") = py::none(),
                  "Returns the route tables the VNet's subnets use, as {VNet name: RoutingTables}, each logged.");
    c.classmethod("addDefaultRoutingTable", &add_default_routing_table, A("vnet"), A("rtName"), A("yamlObj"),
                  A("vnet2RTableMap"), "Adds the tool's default route table to the VNet's collection in the map.");

    c.classmethod("discoverSubnets", &discover_subnets, A("vnet"), A("yamlObj"),
                  "Returns the VNet's subnets (its gateway subnet left out) as a Subnets collection, each logged.");

    c.classmethod("list_vnet", &list_vnet, A("network_client"), A("vnetsInYaml"), py::arg("vnets") = py::none(),
                  "Logs the table of the subscription's VNets that the YAML lists.");
    c.classmethod("discoverVnet", &discover_vnet, A("vnet"), A("cred"), py::arg("vnet2VngMap") = py::none(),
                  "Logs the VNet's peerings and its gateway.");
    c.classmethod("getAllResourceGroup", &get_all_resource_group, A("cred"),
                  "Returns the names of the subscription's resource groups.");
    c.classmethod("deduceVnet2VngMap", &deduce_vnet2vng_map, A("cred"), A("rgList"),
                  "Returns {lower-cased VNet id: gateway} over the given resource groups.");

    c.classmethod("discoverSpokeGw", &discover_spoke_gw, A("cred"), A("vnet"),
                  "Tells (with an ERROR line) whether a spoke gateway of the tool already serves the VNet.");

    c.classmethod("discoverCpuQuotaInRegion", &discover_cpu_quota_in_region, A("network_client"), A("vnetsInYaml"),
                  A("cred"), A("iSize"), py::arg("vnets") = py::none(),
                  "Checks the vCPU quota of every location of the listed VNets for their spoke gateways.");
    c.classmethod("getVCpuForISize", &get_vcpu_for_isize, A("cred"), A("location"), A("iSize"),
                  "Returns the vCPUs of the VM size in the location, or -1 when the location does not offer it.");
    c.classmethod("getCpuFamily", &get_cpu_family, A("iSize"),
                  "Returns the quota family of the VM size, or None when no family matches it.");
    c.classmethod("discoverCpuQuota", &discover_cpu_quota, A("cred"), A("region"), A("iSize"), A("vCpuCnt"), A("gwc"),
                  "Logs the location's vCPU quota against the gateways it must hold, with alerts for shortages.");

    c.classmethod("getSubscriptions", &get_subscriptions, A("accessToken"),
                  "Logs the name and id of every subscription the access token reaches.");
    c.classmethod("getVngLearnedRoutes", &get_vng_learned_routes, A("cred"), A("rgName"), A("vngName"),
                  "Asks a virtual network gateway for its learned routes (the answer is not kept).");
}
