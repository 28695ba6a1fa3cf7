// xv.arm.subs: the route-table collections of several VNets grouped by subscription, in the order
// they were added, rendered as one dictionary.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// An empty collection.
void subs_init(py::object self) { self.attr("subs") = py::dict(); }

// Appends {vnetName: routingTables} to the subscription's list; the same VNet twice gives two entries.
void subs_add(py::object self, py::object subId, py::object vnetName, py::object routingTables) {
    py::dict entry;
    entry[vnetName] = routingTables;
    self.attr("subs").attr("setdefault")(subId, py::list()).attr("append")(entry);
}

// {subscription: [{vnetName: tables.toDict()}, ...]}, in the order added.
py::dict subs_to_dict(py::object self) {
    py::dict d;
    for (auto sub : py::dict(self.attr("subs"))) {
        py::list vnets;
        for (py::handle entry : sub.second) {
            py::dict rendered;
            for (auto kv : py::dict(py::reinterpret_borrow<py::object>(entry))) rendered[kv.first] = kv.second.attr("toDict")();
            vnets.append(rendered);
        }
        d[sub.first] = vnets;
    }
    return d;
}

}  // namespace

PYBIND11_MODULE(subs, m) {
    m.doc() = "The route-table collections of several VNets, grouped by subscription.";
    auto c = Class::define(m, "Subscriptions")
                 .doc("The route-table collections of several VNets grouped by subscription, in the order added.");
    c.method("__init__", &subs_init, "An empty collection.");
    c.method("add", &subs_add, py::arg("subId"), py::arg("vnetName"), py::arg("routingTables"),
             "Appends {vnetName: routingTables} to the subscription's list.");
    c.method("toDict", &subs_to_dict, "Every subscription's VNets with their route tables as dictionaries.");
}
