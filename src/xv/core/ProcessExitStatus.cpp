// xv.core.ProcessExitStatus: the process-wide singleton holding the status a command ends with.
#include "xvbridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(ProcessExitStatus, m) {
    m.doc() = "The process-wide holder of the status a command ends with.";
    auto c = xvb::Class::define(m, "ProcessExitStatus").doc(
        "The process-wide singleton holding the status a command ends with (0 until set).");
    // The first construction creates the one instance and sets the class status to 0.
    c.staticmethod("__new__", [](py::object cls) {
        return xvb::singleton_new(cls, [](py::object k) { k.attr("status") = 0; });
    }, "Returns the one instance, made with status 0 on first use.");
    // The current status: 0, or what setStatus stored last.
    c.method("getStatus", [](py::object self) { return self.attr("status"); }, "Returns the status the command ends with.");
    // Stores the status unchanged on the instance.
    c.method("setStatus", [](py::object self, py::object status) { self.attr("status") = status; }, py::arg("status"), "Sets the status the command ends with.");
}
