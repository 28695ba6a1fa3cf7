// xv.core.ProcessExitStatus: the process-wide singleton holding the status a command ends with.
#include "xvbridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(ProcessExitStatus, m) {
    auto c = xvb::Class::define(m, "ProcessExitStatus");
    // The first construction creates the one instance and sets the class status to 0.
    c.new_([](py::object cls) {
        return xvb::singleton_new(cls, [](py::object k) { k.attr("status") = 0; });
    });
    // The current status: 0, or what setStatus stored last.
    c.method("getStatus", [](py::object self) { return self.attr("status"); });
    // Stores the status unchanged on the instance.
    c.method("setStatus", [](py::object self, py::object status) { self.attr("status") = status; }, py::arg("status"));
}
