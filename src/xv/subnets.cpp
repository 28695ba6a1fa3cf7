// xv.subnets: the subnet records of one VPC, classified public or private by their route table and
// named <vpc id>-public-<n> / <vpc id>-private-<n> in the order of adding.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

void subnets_init(py::object self, py::object vpcId, py::object routingTables) {
    self.attr("publicCount") = 0;
    self.attr("privateCount") = 0;
    self.attr("subnets") = py::list();
    self.attr("routingTables") = routingTables;
    self.attr("vpcId") = vpcId;
}

// Classifies, names and appends one subnet. A failing route-table lookup leaves everything as it was.
void subnets_add(py::object self, py::object subnet) {
    py::object sid = subnet.attr("getId")();
    py::object tables = self.attr("routingTables");
    py::object rtb = tables.attr("get")(tables.attr("getRtbIdFromAssociation")(sid));
    const char *kind = "private", *counter = "privateCount";
    if (xvb::truthy(rtb.attr("isPublic")())) {
        subnet.attr("setPublic")();
        kind = "public";
        counter = "publicCount";
    }
    py::object n = py::object(self.attr(counter)) + py::int_(1);
    self.attr(counter) = n;
    subnet.attr("setResourceName")(xvb::pystr(xvb::str(self.attr("vpcId")) + "-" + kind + "-" + xvb::str(n)));
    self.attr("subnets").attr("append")(subnet);
}

// Passes one rendering on to every record, in the order of adding.
void render(Class &c, const char *name, const char *doc) {
    std::string op(name);
    c.method(name, [op](py::object self, py::object outfile, py::object ident) {
        for (py::handle s : self.attr("subnets")) s.attr(op.c_str())(outfile, ident);
    }, py::arg("outfile"), py::arg("ident") = 0, doc);
}

py::dict get_resource_names(py::object self) {
    py::dict names;
    for (py::handle s : self.attr("subnets")) names[s.attr("getId")()] = s.attr("getResourceName")();
    return names;
}

}  // namespace

PYBIND11_MODULE(subnets, m) {
    m.doc() = "The subnet records of one VPC, classified public or private and named in the order of adding.";
    auto c = Class::define(m, "Subnets").doc(
        "The subnet records of one VPC, named <vpc id>-public-<n> or <vpc id>-private-<n> by their route table.");
    c.method("__init__", &subnets_init, py::arg("vpcId"), py::arg("routingTables"),
             "Starts an empty collection for the VPC, classified through its route tables.");
    c.method("add", &subnets_add, py::arg("subnet"), "Classifies the subnet by its route table, names it and appends it.");
    render(c, "toHcl", "Writes every subnet's aws_subnet block to the open file, in the order of adding.");
    render(c, "toTfImport", "Writes every subnet's terraform import line to the open file.");
    render(c, "toUndoTfImport", "Writes every subnet's terraform state rm line to the open file.");
    c.method("getResourceNames", &get_resource_names, "Returns the map subnet id -> Terraform resource name.");
}
