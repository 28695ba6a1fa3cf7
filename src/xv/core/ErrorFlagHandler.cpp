// xv.core.ErrorFlagHandler: a logging.Handler that turns the process exit status into 40.
#include "xvbridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(ErrorFlagHandler, m) {
    m.doc() = "A logging handler that turns the process exit status into 40 when an error is logged.";
    py::object handler = xvb::attr_of("logging", "Handler");
    auto c = xvb::Class::define(m, "ErrorFlagHandler", py::make_tuple(handler))
                 .doc("A logging handler that sets the process exit status to 40 for every record it handles.");
    // Passes keyword arguments unchanged to logging.Handler.__init__.
    c.method("__init__", [](py::object self, py::kwargs kwargs) {
        xvb::attr_of("logging", "Handler").attr("__init__")(self, **kwargs);
    }, "Passes the keyword arguments (level, say) to logging.Handler.");
    // Any record handled sets the status to ERROR (40), whatever its own level.
    c.method("emit", [](py::object /*self*/, py::object /*record*/) {
        xvb::attr_of("xv.core.ProcessExitStatus", "ProcessExitStatus")().attr("setStatus")(
            xvb::attr_of("logging", "ERROR"));
    }, py::arg("record"), "Sets the process exit status to 40 (ERROR).");
}
