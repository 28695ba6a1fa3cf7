// xv.arm.routingtables: the route tables of one VNet, keyed by each table's id in the order they
// were added, with the fields the collection carries for its callers. It renders itself as a
// dictionary and as the Terraform assignment of the VNet's variable "route_tables_<vnet>" (a VNet
// name that cannot stand in an identifier gets the writer's label rule, bridge/hcl.hpp).
#include "armmodel.hpp"
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// The collection holds the very tables and lists handed to it; it copies nothing.
void tables_init(py::object self, py::object subscriptionId) {
    self.attr("rTables") = py::dict();
    self.attr("subscriptionId") = subscriptionId;
    self.attr("association") = py::dict();
    self.attr("tgwId") = py::none();
    self.attr("filterCidrs") = py::list();
    self.attr("tgwList") = py::list();
}

// Keeps the table under its id.
void tables_add(py::object self, py::object rTable) { self.attr("rTables")[rTable.attr("getId")()] = rTable; }

py::object tables_get(py::object self, py::object rtbId) { return self.attr("rTables").attr("get")(rtbId); }

py::int_ table_count(py::object self) { return py::int_(py::len(self.attr("rTables"))); }

void add_association(py::object self, py::object subnetId, py::object rtbId) { self.attr("association")[subnetId] = rtbId; }

py::object association_of(py::object self, py::object subnetId) { return self.attr("association").attr("get")(subnetId); }

void set_tgw_list(py::object self, py::object tgwList) { self.attr("tgwList") = tgwList.is_none() ? py::list() : tgwList; }

std::string variable_name(py::object self) { return xvr::route_tables_variable(self.attr("subscriptionId")); }

// A table's key with its last "/" piece replaced by the table's Name tag.
py::object entry_key(py::object key, py::object table) {
    py::list pieces = key.attr("split")("/");
    pieces[py::int_(py::len(pieces) - 1)] = table.attr("tags")[py::str("Name")];
    return py::str("/").attr("join")(pieces);
}

// {route_tables_<vnet>: {key with the Name tag: table.toDict()}}.
py::dict tables_to_dict(py::object self) {
    py::dict tables;
    for (auto kv : py::dict(self.attr("rTables")))
        tables[entry_key(py::reinterpret_borrow<py::object>(kv.first), py::reinterpret_borrow<py::object>(kv.second))] =
            kv.second.attr("toDict")();
    py::dict d;
    d[py::str(variable_name(self))] = tables;
    return d;
}

// Everything that can stop the text half-way is checked before its first line: every table's
// region has a display name (KeyError naming the code otherwise).
void check_renderable(py::object self) {
    for (auto kv : py::dict(self.attr("rTables"))) xvr::region_display_name(kv.second.attr("region"));
}

// route_tables_<vnet> = { every table's entry }.
void tables_to_hcl(py::object self, py::object outfile, py::object ident) {
    std::string name = variable_name(self);
    check_renderable(self);
    xvr::HclLines line(outfile, ident);
    line(name + " = {");
    py::object deeper = line.deeper(2);
    for (auto kv : py::dict(self.attr("rTables"))) kv.second.attr("toHcl")(outfile, deeper);
    line("}");
}

}  // namespace

PYBIND11_MODULE(routingtables, m) {
    m.doc() = "The route tables of one VNet, with their subnet associations, rendered as one Terraform variable.";
    auto c = Class::define(m, "RoutingTables")
                 .doc("The route tables of one VNet keyed by id in the order added, with their subnet associations.");
    c.method("__init__", &tables_init, py::arg("subscriptionId"), "An empty collection for the VNet named by subscriptionId.");
    c.method("add", &tables_add, py::arg("rTable"), "Keeps the table under its id.");
    c.method("get", &tables_get, py::arg("rtbId"), "The table of that id, or None.");
    c.method("getRoutingTableCount", &table_count, "The number of tables.");
    c.method("addSubnetRtbAssociation", &add_association, py::arg("subnetId"), py::arg("rtbId"),
             "Notes that the subnet is on the table.");
    c.method("getRtbIdFromAssociation", &association_of, py::arg("subnetId"),
             "The id of the table the subnet is on, or None.");
    xvr::setter(c, "setTgwId", "tgwId", "tgwId", "Sets the transit gateway id.");
    xvr::getter(c, "getTgwId", "tgwId", "The transit gateway id.");
    c.method("setTgwList", &set_tgw_list, py::arg("tgwList"), "Sets the transit gateway list (None: empty).");
    xvr::getter(c, "getTgwList", "tgwList", "The transit gateway list.");
    xvr::setter(c, "setFilterCidrs", "filterCidrs", "cidrs", "Sets the filter CIDRs.");
    xvr::getter(c, "getFilterCidrs", "filterCidrs", "The filter CIDRs.");
    c.method("toDict", &tables_to_dict, "The tables as a dictionary under the VNet's variable name.");
    c.method("toHcl", &tables_to_hcl, py::arg("outfile"), py::arg("ident") = 0,
             "Writes the Terraform assignment of the VNet's route_tables variable.");
}
