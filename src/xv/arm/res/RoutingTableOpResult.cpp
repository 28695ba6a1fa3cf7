// xv.arm.res.RoutingTableOpResult: what adding a route to a route table returns, accepted or
// rejected with the reason the discovery logs.
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

void result_init(py::object self, py::object status, py::object message) {
    self.attr("status") = status;
    self.attr("message") = message;
}

}  // namespace

PYBIND11_MODULE(RoutingTableOpResult, m) {
    auto c = Class::define(m, "RoutingTableOpResult");
    c.set("REJECT", py::bool_(false));
    c.set("ACCEPT", py::bool_(true));
    c.method("__init__", &result_init, py::arg("status"), py::arg("message") = py::str(""));
    xvr::getter(c, "getStatus", "status");
    xvr::getter(c, "getMessage", "message");
}
