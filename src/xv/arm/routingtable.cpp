// xv.arm.routingtable: the record of one Azure route table of a VNet. Its route filter decides
// which routes it keeps, numbers the kept ones route_1, route_2, ..., and notes on the way whether
// the table is still public and whether it routes RFC 1918 addresses. It renders itself as a
// dictionary and as one entry of the VNet's Terraform route-table map.
#include "armids.hpp"
#include "armmodel.hpp"
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

constexpr const char *NAME_PREFIX = "quorvane-";
constexpr const char *ROUTE_ID_PREFIX = "route_";
constexpr const char *QUAD_ZERO = "0.0.0.0/0";
constexpr const char *LOCAL_TARGET = "local";
constexpr const char *APPLIANCE_TYPE = "VirtualAppliance";
constexpr const char *RFC1918_CIDRS[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
constexpr const char *MSG_RFC1918 = "RFC1918 route";
constexpr const char *MSG_FILTER = "Filter CIDR ";
constexpr const char *MSG_QUAD_ZERO = "0.0.0.0/0 with nexthop VirtualAppliance";

// ipaddress.ip_network(text), strict: host bits beyond the prefix are refused.
py::object parse_network(py::handle text) { return xvb::attr_of("ipaddress", "ip_network")(text); }

// A new RoutingTableOpResult; status is its class's ACCEPT or REJECT.
py::object op_result(bool accept, const std::string &message = "") {
    py::object cls = xvb::attr_of("xv.arm.res.RoutingTableOpResult", "RoutingTableOpResult");
    return cls(cls.attr(accept ? "ACCEPT" : "REJECT"), py::str(message));
}

// ---- the record ----------------------------------------------------------------------------

// Tags as given, the "Name" tag prefixed "quorvane-"; without one, "quorvane-" and the last part
// of the id split at "/".
void table_init(py::object self, py::object id, py::object tags, py::object isFilter) {
    self.attr("id") = id;
    py::dict own;
    self.attr("tags") = own;
    self.attr("knownTgwId") = py::str("");
    bool named = false;
    if (!tags.is_none()) {
        for (auto kv : tags.attr("items")()) {
            py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
            if (key.equal(py::str("Name"))) {
                own[key] = py::str(NAME_PREFIX + xvb::str(value));
                named = true;
            } else {
                own[key] = value;
            }
        }
    }
    if (!named) own["Name"] = py::str(NAME_PREFIX + xvb::str(xvb::id_segment(id, py::int_(-1))));

    self.attr("routes") = py::dict();
    self.attr("count") = py::int_(0);
    py::list cidrs, networks;
    for (const char *cidr : RFC1918_CIDRS) {
        cidrs.append(py::str(cidr));
        networks.append(parse_network(py::str(cidr)));
    }
    self.attr("rfcCidrs") = cidrs;
    self.attr("rfcCidrNetworks") = networks;
    self.attr("ipv4Cidrs") = py::list();
    self.attr("main") = py::str("False");
    self.attr("isFilter") = isFilter;
    self.attr("publicTable") = py::bool_(true);
    self.attr("accessInternalNetwork") = py::bool_(false);
    self.attr("hasRfc1918") = py::bool_(false);
    self.attr("ctrl_managed") = py::bool_(true);
    self.attr("disableBgpPropagation") = py::bool_(true);
    self.attr("copy_quad_zero_route") = py::bool_(false);
}

// ---- containment -----------------------------------------------------------------------------

// Whether network a lies inside network b; TypeError when the versions differ or either is no
// network.
bool is_subnet_of(py::object a, py::object b) {
    try {
        if (!a.attr("version").equal(b.attr("version")))
            xvb::raise(PyExc_TypeError, xvb::str(a) + " and " + xvb::str(b) + " are not of the same version");
        return b.attr("network_address") <= a.attr("network_address") &&
               b.attr("broadcast_address") >= a.attr("broadcast_address");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    xvb::raise(PyExc_TypeError, "Unable to test subnet containment between " + xvb::str(a) + " and " + xvb::str(b));
}

// False only when both are networks of different IP versions: the RFC 1918 and filter tests skip
// such pairs, so an IPv6 destination is never compared with an IPv4 network. Anything else goes to
// the containment test, which reports what is no network.
bool comparable(py::handle a, py::handle b) {
    py::object va = py::getattr(a, "version", py::none()), vb = py::getattr(b, "version", py::none());
    return va.is_none() || vb.is_none() || va.equal(vb);
}

// Whether the network lies inside one of the RFC 1918 networks.
bool is_rfc1918(py::object self, py::object ipn) {
    for (py::handle net : self.attr("rfcCidrNetworks"))
        if (comparable(ipn, net) && is_subnet_of(ipn, py::reinterpret_borrow<py::object>(net))) return true;
    return false;
}

// ---- adding routes ----------------------------------------------------------------------------

// A 0.0.0.0/0 route without next-hop address makes the table private.
void check_quad_zero_none_route(py::object self, py::object dest, py::object target, py::object) {
    if (dest.attr("strip")().equal(py::str(QUAD_ZERO)) && target.is_none()) self.attr("publicTable") = py::bool_(false);
}

// The route filter. A destination that is no strict CIDR passes unexamined; an exact RFC 1918
// supernet is refused; a more specific private destination off the VNet marks the table; a
// destination inside a filter network is refused; 0.0.0.0/0 through an appliance is refused unless
// the table copies it.
py::object is_filter_route(py::object self, py::object dest, py::object target, py::object type) {
    py::object network;
    bool parsed = xvb::guard_only(PyExc_ValueError, [&] { network = parse_network(dest); }, [](py::object) {});
    if (!parsed) return op_result(true);
    py::object trimmed = dest.attr("strip")();

    for (py::handle cidr : self.attr("rfcCidrs")) {
        if (trimmed.equal(cidr)) {
            self.attr("hasRfc1918") = py::bool_(true);
            return op_result(false, MSG_RFC1918);
        }
    }
    if (!target.equal(py::str(LOCAL_TARGET)) && is_rfc1918(self, network)) self.attr("hasRfc1918") = py::bool_(true);
    for (py::handle filter : self.attr("ipv4Cidrs")) {
        if (comparable(network, filter) && is_subnet_of(network, py::reinterpret_borrow<py::object>(filter)))
            return op_result(false, MSG_FILTER + xvb::str(filter));
    }
    if (!xvb::truthy(self.attr("copy_quad_zero_route")) && trimmed.equal(py::str(QUAD_ZERO)) &&
        xvb::truthy(type.attr("startswith")(APPLIANCE_TYPE)))
        return op_result(false, MSG_QUAD_ZERO);
    return op_result(true);
}

// Offers a Route to the table: the quad-zero check always, the filter when the table filters; an
// accepted route gets the next id and is kept under it.
py::object table_add(py::object self, py::object route) {
    py::object dest = route.attr("dest"), target = route.attr("target"), type = route.attr("type");
    check_quad_zero_none_route(self, dest, target, type);
    if (xvb::truthy(self.attr("isFilter"))) {
        py::object result = is_filter_route(self, dest, target, type);
        py::object reject = xvb::attr_of("xv.arm.res.RoutingTableOpResult", "RoutingTableOpResult").attr("REJECT");
        if (result.attr("getStatus")().equal(reject)) return result;
    }
    py::object count = py::object(self.attr("count")) + py::int_(1);
    self.attr("count") = count;
    py::str id(ROUTE_ID_PREFIX + xvb::str(count));
    route.attr("id") = id;
    self.attr("routes")[id] = route;
    return op_result(true);
}

// Adds the CIDRs to the networks the filter refuses routes into.
void add_filters(py::object self, py::object cidrs) {
    py::object filters = self.attr("ipv4Cidrs");
    for (py::handle cidr : cidrs) filters.attr("append")(parse_network(cidr));
}

// Each {"Key", "Value"} entry sets that tag; a "Name" entry is taken as it stands.
void add_additional_tags(py::object self, py::object tags) {
    py::object own = self.attr("tags");
    for (py::handle tag : tags) {
        py::object value = tag[py::str("Value")];
        own[tag[py::str("Key")]] = value;
    }
}

// The main table is marked "True", and a Name tag left at the bare prefix becomes "quorvane-main".
void set_main(py::object self, py::object isMain) {
    if (!xvb::truthy(isMain)) {
        self.attr("main") = py::str("False");
        return;
    }
    self.attr("main") = py::str("True");
    py::object tags = self.attr("tags");
    py::object name = xvb::get(tags, "Name");
    if (name.equal(py::str(NAME_PREFIX))) tags[py::str("Name")] = py::str(std::string(NAME_PREFIX) + "main");
}

// ---- renderings ---------------------------------------------------------------------------------

// {Main, ctrl_managed, region, disable_bgp_propagation, routes, tags}.
py::dict table_to_dict(py::object self) {
    py::dict routes;
    for (auto kv : py::dict(self.attr("routes"))) routes[kv.first] = kv.second.attr("toDict")();
    py::dict d;
    d["Main"] = self.attr("main");
    d["ctrl_managed"] = self.attr("ctrl_managed");
    d["region"] = self.attr("region");
    d["disable_bgp_propagation"] = self.attr("disableBgpPropagation");
    d["routes"] = routes;
    d["tags"] = self.attr("tags").attr("copy")();
    return d;
}

// "org_<id>" = { Main, ctrl_managed, region (display name), disable_bgp_propagation, routes, tags }.
// The propagation flag is written by its truth value: an unset flag (None) is Azure's false.
void table_to_hcl(py::object self, py::object outfile, py::object ident) {
    xvr::HclLines line(outfile, ident);
    py::object region = xvr::region_display_name(self.attr("region"));
    line(xvr::hcl_quote(py::str("org_" + xvb::str(self.attr("id")))) + " = {");
    line("  Main = " + xvr::hcl_quote(self.attr("main")));
    line("  ctrl_managed = " + xvr::hcl_quote(self.attr("ctrl_managed")));
    line("  region = " + xvr::hcl_quote(region));
    line(std::string("  disable_bgp_propagation = ") + (xvb::truthy(self.attr("disableBgpPropagation")) ? "true" : "false"));
    line("  routes = {");
    py::object deeper = line.deeper(4);
    for (auto kv : py::dict(self.attr("routes"))) kv.second.attr("toHcl")(outfile, deeper);
    line("  }");
    line("  tags = {");
    for (auto kv : py::dict(self.attr("tags"))) line("    " + xvr::hcl_quote(kv.first) + " = " + xvr::hcl_quote(kv.second));
    line("  }");
    line("}");
}

}  // namespace

PYBIND11_MODULE(routingtable, m) {
    m.doc() = "One Azure route table of a VNet: its route filter, its routes and its Terraform rendering.";
    auto c = Class::define(m, "RoutingTable")
                 .doc("An Azure route table of a VNet: filters and numbers the routes it keeps, renders them.");
    c.method("__init__", &table_init, py::arg("id"), py::arg("tags"), py::arg("isFilter") = true,
             "A table of the id and tags (Name prefixed quorvane-), filtering routes unless isFilter is false.");
    xvr::getter(c, "getId", "id", "The table's id.");
    xvr::setter(c, "setRegion", "region", "region", "Sets the table's Azure location code.");
    xvr::setter(c, "setCopyQuadZeroRoute", "copy_quad_zero_route", "retain",
                "Sets whether a 0.0.0.0/0 route through an appliance is kept.");
    xvr::setter(c, "setDisableBgpPropagation", "disableBgpPropagation", "propagate",
                "Sets whether gateway-route propagation is off.");
    c.method("add", &table_add, py::arg("route"),
             "Offers a route to the table; an accepted route is numbered and kept. Returns the result.");
    c.method("setMain", &set_main, py::arg("isMain"), "Marks the table main (or not).");
    xvr::getter(c, "isPublic", "publicTable", "Whether the table still reaches the internet.");
    xvr::getter(c, "isAccessInternalNetwork", "accessInternalNetwork", "Whether the table reaches the internal network.");
    xvr::getter(c, "hasRfc1918Route", "hasRfc1918", "Whether the table routes RFC 1918 addresses.");
    c.staticmethod("_is_subnet_of", &is_subnet_of, py::arg("a"), py::arg("b"),
                   "Whether network a lies inside network b; TypeError across IP versions.");
    c.method("isRfc1918", &is_rfc1918, py::arg("ipn"), "Whether the network lies inside an RFC 1918 network.");
    c.method("checkQuadZeroNoneRoute", &check_quad_zero_none_route, py::arg("dest"), py::arg("target"), py::arg("type"),
             "Marks the table private when the route is 0.0.0.0/0 without next-hop address.");
    c.method("isFilterRoute", &is_filter_route, py::arg("dest"), py::arg("target"), py::arg("type"),
             "Whether the filter accepts the route, as a RoutingTableOpResult with the reason of a rejection.");
    c.method("addFilters", &add_filters, py::arg("cidrs"), "Adds the CIDRs the filter refuses routes into.");
    xvr::setter(c, "addKnownTgwId", "knownTgwId", "tgwId", "Sets the known transit gateway id.");
    c.method("addAdditonalTags", &add_additional_tags, py::arg("tags"), "Sets each {Key, Value} entry as a tag.");
    c.method("toDict", &table_to_dict, "The table as a dictionary, routes included.");
    c.method("toHcl", &table_to_hcl, py::arg("outfile"), py::arg("ident"),
             "Writes the table as one entry of the VNet's Terraform route-table map.");
}
