// xv.res.SnatRule: one SNAT policy of a spoke gateway with the controller's twelve fields; its
// attribute dictionary is its dictionary form.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

using O = py::object;

// apply_route_entry is True for the text "true" and for the YAML boolean true; anything else
// (the text "True" included) is False.
bool applies(py::handle v) {
    if (xvb::is_bool(v)) return v.ptr() == Py_True;
    return xvb::is_str(v) && v.cast<std::string>() == "true";
}

void init(O self, O connection, O dst_ip, O dst_port, O exclude_rtb, O interface, O mark, O new_src_ip,
          O new_src_port, O protocol, O src_ip, O src_port, O apply_route_entry) {
    self.attr("connection") = connection;
    self.attr("dst_ip") = dst_ip;
    self.attr("dst_port") = dst_port;
    self.attr("exclude_rtb") = exclude_rtb;
    self.attr("interface") = interface;
    self.attr("mark") = mark;
    self.attr("new_src_ip") = new_src_ip;
    self.attr("new_src_port") = new_src_port;
    self.attr("protocol") = protocol;
    self.attr("src_ip") = src_ip;
    self.attr("src_port") = src_port;
    self.attr("apply_route_entry") = py::bool_(applies(apply_route_entry));
}

}  // namespace

PYBIND11_MODULE(SnatRule, m) {
    m.doc() = "One SNAT policy of a spoke gateway with the controller's twelve fields.";
    auto c = xvb::Class::define(m, "SnatRule").doc(
        "One SNAT policy of a spoke gateway; its attribute dictionary is its dictionary form.");
    py::str e("");
    c.method("__init__", &init, py::arg("connection") = e, py::arg("dst_ip") = e, py::arg("dst_port") = e,
             py::arg("exclude_rtb") = e, py::arg("interface") = e, py::arg("mark") = e,
             py::arg("new_src_ip") = e, py::arg("new_src_port") = e, py::arg("protocol") = e,
             py::arg("src_ip") = e, py::arg("src_port") = e, py::arg("apply_route_entry") = py::str("false"),
             "Keeps the twelve fields; apply_route_entry is True only for \"true\" or the boolean true.");
    // The record's own attribute dictionary, not a copy.
    c.method("getPolicyInDict", [](py::object self) { return self.attr("__dict__"); },
             "Returns the policy's own attribute dictionary (not a copy).");
}
