// xv.res.RoutingTableZoneGroup: the split of a VPC's controller-managed route tables into one
// staged copy per availability zone (RoutingTableZoneGroup), and the class-level store of those
// copies with the Terraform map variable that declares them (RoutingTableAzManager).
#include "accessors.hpp"
#include "hcl.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

XV_MODULE("xv.res.RoutingTableZoneGroup");

// ---- RoutingTableZoneGroup ------------------------------------------------------------------

void group_init(py::object self, py::object key) {
    self.attr("rtb_az_key") = key;
    self.attr("subnetIds") = py::list();
    self.attr("rtb") = py::none();
}

// Appends one subnet id (exactly str); a subnet added twice is listed twice.
void group_add_subnet(py::object self, py::object subnetId) {
    xvb::require_str(subnetId, "subnetId");
    self.attr("subnetIds").attr("append")(subnetId);
}

// ---- RoutingTableAzManager ------------------------------------------------------------------

py::object new_group(py::object key) { return mod("RoutingTableZoneGroup")(key); }

// Adds one subnet zone record of `rtb` to the store, or with info None the whole copy of `rtb`.
void add_rtb_az_group(py::object cls, py::object info, py::object rtb) {
    py::object store = cls.attr("rtb_az_group");
    py::object rtbId = rtb.attr("getId")();

    if (info.is_none()) {
        // The main table as a whole: an unchanged copy under the table id, no subnet ids.
        py::object group = new_group(rtbId);
        store[rtbId] = group;
        group.attr("addRoutingTable")(xvb::deepcopy(rtb));
        return;
    }

    py::object az = info.attr("az");
    py::object grpKey = xvb::pystr(xvb::str(az) + ":" + xvb::str(rtbId));
    if (xvb::truthy(store.attr("__contains__")(grpKey))) {
        store[grpKey].attr("addSubnet")(info.attr("subnetId"));
        return;
    }
    py::object group = new_group(grpKey);
    store[grpKey] = group;
    group.attr("addSubnet")(info.attr("subnetId"));
    py::object copy = xvb::deepcopy(rtb);
    copy.attr("setMain")(false);
    py::object name = copy.attr("getName")();
    if (!name.is_none()) {
        // web in us-east-1b becomes web-B
        py::object letter = az[py::int_(-1)].attr("upper")();
        copy.attr("setName")(xvb::pystr(xvb::str(name) + "-" + xvb::str(letter)));
    }
    copy.attr("setAz")(az);
    group.attr("addRoutingTable")(copy);
}

// Splits one VPC's route-table collection into the store. The store is emptied in place first,
// so the groups of a VPC split earlier never reach another VPC's variable.
void create_rtb_az_group(py::object cls, py::object rtbs) {
    cls.attr("rtb_az_group").attr("clear")();
    py::object add = cls.attr("addRtbAzGroup");
    for (py::handle rtb : rtbs.attr("rTables").attr("values")()) {
        if (!xvb::truthy(rtb.attr("isCtrlManaged")())) continue;
        for (py::handle info : rtb.attr("getSubnetZoneRecords")()) add(info, rtb);
        if (xvb::truthy(rtb.attr("isMain")())) add(py::none(), rtb);
    }
}

// Writes `route_tables_<vpcId> = { ... }` with the store's tables (spoke route tables left out).
void az_to_hcl(py::object cls, py::object vpcId, py::object outfile, py::object ident) {
    std::string pad = xvr::indent(ident);
    xvr::write_line(outfile, pad + "route_tables_" + xvb::str(vpcId) + " = {");
    py::object inner = ident + py::int_(2);
    for (py::handle group : cls.attr("rtb_az_group").attr("values")()) {
        py::object rtb = group.attr("getRoutingTable")();
        if (rtb.attr("isSpokeRtb")().equal(py::bool_(true))) continue;
        rtb.attr("toHcl")(outfile, inner);
    }
    xvr::write_line(outfile, pad + "}");
}

}  // namespace

PYBIND11_MODULE(RoutingTableZoneGroup, m) {
    m.doc() = "The split of a VPC's controller-managed route tables into one staged copy per availability zone, and their store.";
    // Loading fails when the subnet zone record or the route-table model cannot be loaded.
    m.attr("SubnetZoneRecord") = xvb::attr_of("xv.res.SubnetZoneRecord", "SubnetZoneRecord");
    m.attr("RoutingTable") = xvb::attr_of("xv.routingtable", "RoutingTable");
    m.attr("RoutingTables") = xvb::attr_of("xv.routingtables", "RoutingTables");
    m.attr("copy") = xvb::imp("copy");

    auto g = Class::define(m, "RoutingTableZoneGroup")
                 .doc("One staged copy of a controller-managed route table for one availability zone, with its subnets.");
    g.method("__init__", &group_init, py::arg("key"), "Starts the group of the key with no subnet and no table.");
    g.method("addSubnet", &group_add_subnet, py::arg("subnetId"), "Appends one subnet id (exactly str) to the group.");
    xvr::getter(g, "getSubnetIds", "subnetIds", "Returns the group's subnet ids, in the order of adding.");
    xvr::setter(g, "addRoutingTable", "rtb", "rtb", "Sets the group's staged route table.");
    xvr::getter(g, "getRoutingTable", "rtb", "Returns the group's staged route table, or None.");

    auto a = Class::define(m, "RoutingTableAzManager")
                 .doc("The class-level store of one VPC's zone groups and the Terraform variable that declares them.");
    a.set("rtb_az_group", py::dict());
    xvr::class_getter(a, "getRtbAzGroup", "rtb_az_group", "Returns the store: group key -> zone group.");
    a.classmethod("addRtbAzGroup", &add_rtb_az_group, py::arg("info"), py::arg("rtb"),
                  "Adds one subnet zone record of the table to its zone's group, or with info None the whole table.");
    a.classmethod("createRtbAzGroup", &create_rtb_az_group, py::arg("rtbs"),
                  "Empties the store and splits the VPC's controller-managed route tables into it.");
    a.classmethod("toHcl", &az_to_hcl, py::arg("vpcId"), py::arg("outfile"), py::arg("ident") = 0,
                  "Writes route_tables_<vpcId> = { ... } with the store's tables, spoke route tables left out.");
}
