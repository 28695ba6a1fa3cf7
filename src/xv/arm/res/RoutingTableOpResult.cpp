// xv.arm.res.RoutingTableOpResult: what adding a route to a route table returns, accepted or
// rejected with the reason the discovery logs.
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// A result of the given status (ACCEPT or REJECT) and message.
void result_init(py::object self, py::object status, py::object message) {
    self.attr("status") = status;
    self.attr("message") = message;
}

}  // namespace

PYBIND11_MODULE(RoutingTableOpResult, m) {
    m.doc() = "What adding a route to a route table returns: accepted, or rejected with the reason.";
    auto c = Class::define(m, "RoutingTableOpResult")
                 .doc("The outcome of adding a route to a route table: a status (ACCEPT or REJECT) and a message.");
    c.set("REJECT", py::bool_(false));
    c.set("ACCEPT", py::bool_(true));
    c.method("__init__", &result_init, py::arg("status"), py::arg("message") = py::str(""),
             "A result of the given status and message.");
    xvr::getter(c, "getStatus", "status", "ACCEPT or REJECT.");
    xvr::getter(c, "getMessage", "message", "Why the route was rejected (empty when accepted).");
}
