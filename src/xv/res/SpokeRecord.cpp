// xv.res.SpokeRecord: one spoke gateway of the controller as the AWS side sees it (name, private IP,
// attached transit gateway); filled by its builder after construction.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

XV_MODULE("xv.res.SpokeRecord");

bool empty(py::object self, const char *attr) { return py::len(self.attr(attr)) == 0; }

// Logs one line: the missing private IP, the missing transit, or the transit found.
void check_status(py::object self) {
    py::object logger = self.attr("logger");
    std::string name = xvb::str(self.attr("gw_name"));
    if (empty(self, "private_ip"))
        logger.attr("error")(xvb::pystr("  **Error** spoke " + name + " private_ip not found"));
    else if (empty(self, "transit_name"))
        logger.attr("error")(xvb::pystr("  **Error** spoke " + name + " is not attached to a transit"));
    else
        logger.attr("info")(xvb::pystr("  found " + xvb::str(self.attr("transit_name"))));
}

}  // namespace

PYBIND11_MODULE(SpokeRecord, m) {
    m.doc() = "One spoke gateway of the controller as the AWS side sees it.";
    auto c = xvb::Class::define(m, "Spoke").doc(
        "One spoke gateway of the controller: name, private IP and attached transit gateway.");
    c.method("__init__", [](py::object self) {
        self.attr("transit_name") = py::str("");
        self.attr("private_ip") = py::str("");
        self.attr("gw_name") = py::str("");
        self.attr("logger") = log().logger();
    }, "Starts with an empty name, private IP and transit.");
    c.method("isDefined", [](py::object self) {
        return !empty(self, "private_ip") || !empty(self, "transit_name");
    }, "True when the private IP or the transit is known.");
    c.method("checkStatus", &check_status, "Logs the missing private IP or transit as an error, or the transit found.");
}
