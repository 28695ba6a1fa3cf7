// xv.arm.route: the record of one user-defined route of an Azure route table, copied from the
// Azure SDK's route model. A route table numbers the routes it accepts (their `id`) and renders
// them as a dictionary and as Terraform map text.
#include "armmodel.hpp"
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.route");

// The SDK attribute each field is copied from, in the record's order.
constexpr const char *FIELDS[][2] = {
    {"target", "next_hop_ip_address"}, {"dest", "address_prefix"}, {"type", "next_hop_type"}, {"name", "name"}};

// Route(route=None): a blank record without attributes, or the four values of an SDK route,
// unchanged.
void route_init(py::object self, py::object route) {
    if (route.is_none()) return;
    for (const auto &f : FIELDS) self.attr(f[0]) = route.attr(f[1]);
}

// The route a private table gets in place of the internet: 0.0.0.0/0 to nowhere. Always a Route,
// also when reached through a subclass.
py::object default_none_route() {
    py::object route = mod("Route")();
    route.attr("target") = py::none();
    route.attr("dest") = py::str("0.0.0.0/0");
    route.attr("type") = py::str("None");
    route.attr("name") = py::str("Default");
    return route;
}

// {destination, target, type, name}.
py::dict route_to_dict(py::object self) {
    py::dict d;
    d["destination"] = self.attr("dest");
    d["target"] = self.attr("target");
    d["type"] = self.attr("type");
    d["name"] = self.attr("name");
    return d;
}

// route_N = { destination, target, type, name }; a route without next-hop address has target "None".
void route_to_hcl(py::object self, py::object outfile, py::object ident) {
    xvr::HclLines line(outfile, ident);
    line(xvb::str(self.attr("id")) + " = {");
    line("  destination = " + xvr::hcl_quote(self.attr("dest")));
    line("  target = " + xvr::hcl_quote(self.attr("target")));
    line("  type = " + xvr::hcl_quote(self.attr("type")));
    line("  name = " + xvr::hcl_quote(self.attr("name")));
    line("}");
}

}  // namespace

PYBIND11_MODULE(route, m) {
    m.doc() = "One user-defined route of an Azure route table, as the discovery records and renders it.";
    auto c = Class::define(m, "Route").doc("A user-defined route of an Azure route table: destination, next hop, type, name.");
    c.method("__init__", &route_init, py::arg("route") = py::none(),
             "Copies the four values of an SDK route; without one, a blank record.");
    c.staticmethod("DefaultNoneRoute", &default_none_route, "The route 0.0.0.0/0 to nowhere that makes a table private.");
    xvr::getter(c, "getDest", "dest", "The route's destination prefix.");
    c.method("toDict", &route_to_dict, "The route as a dictionary: destination, target, type, name.");
    c.method("toHcl", &route_to_hcl, py::arg("outfile"), py::arg("ident"),
             "Writes the route as one entry of a Terraform route map, indented by ident.");
}
