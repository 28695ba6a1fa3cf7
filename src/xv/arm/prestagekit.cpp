// xv.arm.prestagekit: the class PreStage, which pre-stages one VNet. Forward it gives the VNet a
// route table of the tool's own (the pre-stage default table, tagged with the maker's tag) and puts
// every subnet without a route table under it; in the undo direction it takes those subnets off the
// table again and deletes the table.
//
// PreStage is never instantiated: its operations are classmethods and its one flag, DryRun, lives
// in the class __dict__. Every Azure write is awaited before the next call. Tables are compared by
// full resource id (case-insensitive), never by name alone, before anything is cleared or deleted.
#include "armids.hpp"
#include "armnames.hpp"
#include "azure.hpp"
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.prestagekit");
constexpr const char *MAKER_TAG = "Quorvane-Created-Resource";
constexpr const char *MAKER_VALUE = "Do-Not-Delete-Quorvane-Created-Resource";
constexpr const char *NETAPP = "Microsoft.Netapp/volumes";

// The VNet's resource group: element RG_I of its id split on "/".
py::object resource_group(py::handle vnet) { return xvb::id_segment(vnet.attr("id"), mod("SurveyLib").attr("RG_I")); }

std::string lower(py::handle text) { return xvb::str(py::str(text).attr("lower")()); }

// The default table, or None when the service says it does not exist. Any other failure (a refused
// read, a time-out) is not taken for absence: it reaches the caller.
py::object lookup(py::handle client, py::handle rg, py::handle name) {
    py::object found = py::none();
    xvb::guard_only(xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"),
                    [&] { found = client.attr("route_tables").attr("get")(rg, name); }, [](py::object) {});
    return found;
}

bool has_maker_tag(py::handle table) {
    py::object tags = table.attr("tags");
    return xvb::is_dict(tags) && py::object(xvb::get(tags, MAKER_TAG)).equal(py::str(MAKER_VALUE));
}

bool delegated_to_netapp(py::handle subnet) {
    py::object delegations = subnet.attr("delegations");
    if (delegations.is_none()) return false;
    for (py::handle d : delegations)
        if (py::object(d.attr("service_name")).equal(py::str(NETAPP))) return true;
    return false;
}

bool is_spoke_subnet(py::handle subnet) {
    return xvb::str(subnet.attr("name")).find("quorvane-spoke") != std::string::npos;
}

// Subnets that the association pass passes over in both directions, and the spoke-gateway subnets
// that the undo direction leaves on their table: they keep the table in use.
bool left_by_the_pass(py::handle subnet) {
    return xvb::str(subnet.attr("name")) == "GatewaySubnet" || delegated_to_netapp(subnet) || is_spoke_subnet(subnet);
}

// The id of the subnet's table, lower-cased, or "" when it has none.
std::string table_id_of(py::handle subnet) {
    py::object ref = subnet.attr("route_table");
    return ref.is_none() ? std::string() : lower(ref.attr("id"));
}

py::list list_subnets(py::handle client, py::handle rg, py::handle vnet) {
    return py::list(client.attr("subnets").attr("list")(rg, vnet.attr("name")));
}

// The run's record of the subscription's route tables, when the caller keeps one: the mapping under
// "route_table_listing" in the settings. Its "tables" (lower-cased id -> table) come from one listing
// of the subscription's route tables, made by the first VNet that needs it; a failed listing stops
// that VNet only and the next one lists again. None when the caller keeps no record: each VNet then
// reads its table itself.
py::object listing_of(py::handle settings) {
    py::object holder = xvb::is_dict(settings) ? py::object(xvb::get(settings, "route_table_listing")) : py::object(py::none());
    return xvb::is_dict(holder) ? holder : py::object(py::none());
}

py::dict listed_tables(py::handle holder, py::handle client) {
    if (!xvb::truthy(holder.attr("__contains__")("tables"))) {
        py::dict tables;
        for (py::handle t : client.attr("route_tables").attr("list_all")()) tables[py::str(lower(t.attr("id")))] = t;
        holder["tables"] = tables;
    }
    return holder["tables"];
}

// The id the table named `name` has in the VNet's resource group, lower-cased.
std::string table_id_in(py::handle vnet, py::handle name) {
    return lower(py::str(xvb::route_table_id_in(vnet, xvb::str(name))));
}

// The default table as the run knows it: from the subscription's listing when the caller keeps one
// (a table this run created is entered there), else read from the service.
py::object known_table(py::handle settings, py::handle client, py::handle rg, py::handle vnet, py::handle name) {
    py::object holder = listing_of(settings);
    if (holder.is_none()) return lookup(client, rg, name);
    return listed_tables(holder, client).attr("get")(py::str(table_id_in(vnet, name)));
}

// The VNet's subnets: those its listing embeds when it has them, else read from the service.
py::list subnets_of(py::handle settings, py::handle client, py::handle rg, py::handle vnet) {
    py::object embedded = py::getattr(vnet, "subnets", py::none());
    if (!listing_of(settings).is_none() && xvb::is_list(embedded)) return py::list(embedded);
    return list_subnets(client, rg, vnet);
}

// Makes sure the default table exists: created (tagged with the maker's tag) when the run does not
// know it, and entered in the run's record of the subscription's tables.
void create_default_table(py::handle cls, py::handle yaml, py::handle network_client, py::handle vnet,
                          py::handle rg, py::handle defaultRtbName) {
    std::string name = xvb::str(defaultRtbName);
    py::object table = known_table(yaml, network_client, rg, vnet, defaultRtbName);
    if (!table.is_none()) {
        log().info("- Found " + name);
        return;
    }
    log().info("- Create " + name);
    py::dict tags;
    tags["name"] = defaultRtbName;
    tags[MAKER_TAG] = MAKER_VALUE;
    py::dict body;
    body["location"] = vnet.attr("location");
    body["disable_bgp_route_propagation"] = false;
    body["tags"] = tags;
    if (dry_run(cls)) return;
    py::object ops = network_client.attr("route_tables");
    ops.attr("begin_create_or_update")(rg, defaultRtbName, body, "polling"_a = xvb::arm_await_polling(ops))
        .attr("result")();
    // The table now exists under the id the service gives it in the VNet's resource group: the
    // association pass takes it from the run's record instead of reading it back.
    py::object holder = listing_of(yaml);
    if (!holder.is_none()) {
        py::str id(table_id_in(vnet, defaultRtbName));
        listed_tables(holder, network_client)[id] = xvb::attr_of("azure.mgmt.network.models", "RouteTable")("id"_a = id);
    }
}

// Deletes the default table, unless it is absent, carries no maker's tag, or is still used by subnets
// that the undo pass leaves on it; a deleted table leaves the run's record too.
void delete_default_table(py::handle cls, py::handle yaml, py::handle network_client, py::handle vnet,
                          py::handle rg, py::handle defaultRtbName) {
    std::string name = xvb::str(defaultRtbName);
    // A delete is decided on a fresh read of the table, never on the run's record.
    py::object table = lookup(network_client, rg, defaultRtbName);

    log().info("- Delete " + name);
    if (table.is_none()) {
        log().info("  Route table " + name + " not found in " + xvb::str(rg) + " -- nothing to delete");
        return;
    }
    if (!has_maker_tag(table)) {
        log().alert("route table " + name + " in " + xvb::str(rg) + " has no " + MAKER_TAG + " tag -- kept");
        return;
    }
    // Who still uses the table: the service's own list of its subnets. In a dry run the undo pass
    // cleared nothing, so only the subnets it would leave on the table count.
    py::list users;
    py::object refs = table.attr("subnets");
    if (!refs.is_none() && py::len(refs) > 0) {
        py::dict own;  // this VNet's subnets by lower-cased id
        for (py::handle s : list_subnets(network_client, rg, vnet)) own[py::str(lower(s.attr("id")))] = s;
        for (py::handle ref : refs) {
            py::str id(lower(ref.attr("id")));
            bool mine = xvb::truthy(own.attr("__contains__")(id));
            if (dry_run(cls) && mine && !left_by_the_pass(own[id])) continue;
            users.append(mine ? py::object(own[id].attr("name")) : py::object(ref.attr("id")));
        }
    }
    if (py::len(users) > 0) {
        log().fault("route table " + name + " still used by " + xvb::str(users) + " -- kept");
        return;
    }
    if (dry_run(cls)) return;
    py::object ops = network_client.attr("route_tables");
    ops.attr("begin_delete")(rg, defaultRtbName, "polling"_a = xvb::arm_await_polling(ops)).attr("result")();
    py::object holder = listing_of(yaml);
    if (!holder.is_none() && xvb::truthy(holder.attr("__contains__")("tables")))
        holder["tables"].attr("pop")(py::str(table_id_in(vnet, defaultRtbName)), py::none());
}

// Forward: makes sure the default table exists. Undo: deletes it, unless it is absent, carries no
// maker's tag, or is still used by subnets that the undo pass leaves on it.
void createRoutingTable(py::object cls, py::object yaml, py::object revert, py::object network_client,
                        py::object vnet, py::object defaultRtbName) {
    py::object rg = resource_group(vnet);
    if (xvb::truthy(revert))
        delete_default_table(cls, yaml, network_client, vnet, rg, defaultRtbName);
    else
        create_default_table(cls, yaml, network_client, vnet, rg, defaultRtbName);
}

// Forward: subnets without a route table go under the default table. Undo: subnets on exactly that
// table (by full id) are taken off it; GatewaySubnet, NetApp volumes and spoke-gateway subnets stay.
void updateSubnetAssociation(py::object cls, py::object yaml, py::object revert, py::object network_client,
                             py::object vnet, py::object defaultRtbName) {
    py::object rg = resource_group(vnet);
    std::string name = xvb::str(defaultRtbName);
    bool undo = xvb::truthy(revert);
    log().info(undo ? "- Re-associate subnet without UDR to None"
                    : "- Associate subnet without UDR to default route table " + name);
    py::list subnets = subnets_of(yaml, network_client, rg, vnet);
    py::object table = known_table(yaml, network_client, rg, vnet, defaultRtbName);
    if (table.is_none()) {
        // Forward, a table that is not there cannot take subnets: nothing is planned or sent. A dry
        // run logs the plan, since its own create was skipped.
        if (!undo && !dry_run(cls)) {
            log().fault("failed to locate route table " + name + " in " + xvb::str(rg));
            return;
        }
        log().alert("failed to locate route table " + name + " in " + xvb::str(rg));
    }
    std::string table_id = table.is_none() ? std::string() : lower(table.attr("id"));

    for (py::handle subnet : subnets) {
        std::string sname = xvb::one_log_line(xvb::str(subnet.attr("name")));
        // A name that cannot stand in the subnet's request path would send the write elsewhere.
        std::string bad = xvb::arm_segment_problem(subnet.attr("name"), 80);
        if (!bad.empty()) {
            log().fault("subnet " + xvb::shown_name(subnet.attr("name")) + " of VNet " +
                        xvb::one_log_line(xvb::str(vnet.attr("name"))) + ": name " + bad + " -- skipped");
            continue;
        }
        if (sname == "GatewaySubnet") {
            log().info("  Found Azure " + sname + " -- skipped");
            continue;
        }
        if (delegated_to_netapp(subnet)) {
            log().info("  " + sname + " delegated to " + NETAPP + " -- skipped");
            continue;
        }
        py::object current = subnet.attr("route_table");
        py::object target = current;
        if (!undo) {
            if (!current.is_none()) continue;
            target = table;
            log().info("  Associate " + sname + " to " + name);
        } else {
            if (current.is_none()) {
                log().alert("Subnet " + sname + " without route table detected during revert -- skipped");
                continue;
            }
            if (is_spoke_subnet(subnet)) {
                log().info("  Spoke gw subnet " + sname + " -- skipped");
                continue;
            }
            if (table_id.empty() || table_id_of(subnet) != table_id) continue;
            target = py::none();
            py::object table_name = xvb::id_segment(current.attr("id"), py::int_(-1));
            log().info("  Re-associate " + sname + " from " + xvb::one_log_line(xvb::str(table_name)) + " to None");
        }
        if (target.is_none() && current.is_none()) continue;
        subnet.attr("route_table") = target;
        if (dry_run(cls)) continue;
        py::object ops = network_client.attr("subnets");
        ops.attr("begin_create_or_update")(rg, vnet.attr("name"), subnet.attr("name"), subnet,
                                           "polling"_a = xvb::arm_await_polling(ops))
            .attr("result")();
    }
}

}  // namespace

PYBIND11_MODULE(prestagekit, m) {
    m.doc() = "PreStage: the pre-stage default route table of a VNet and its subnet associations.";
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");

    auto c = Class::define(m, "PreStage");
    c.doc("Pre-stages one VNet: its default route table and the subnets put under it, or the undo of both.");
    c.set("DryRun", py::bool_(false));
    auto A = [](const char *n) { return py::arg(n); };
    c.classmethod("setDryRun", &xvb::set_dry_run, "Makes every later operation only log what it would change.")
        .classmethod("createRoutingTable", &createRoutingTable, A("yaml"), A("revert"), A("network_client"),
                     A("vnet"), A("defaultRtbName"),
                     "Creates the VNet's default route table, or with revert deletes it when nothing uses it.")
        .classmethod("updateSubnetAssociation", &updateSubnetAssociation, A("yaml"), A("revert"),
                     A("network_client"), A("vnet"), A("defaultRtbName"),
                     "Puts the subnets without a route table under the default table, or with revert takes them off.");
}
