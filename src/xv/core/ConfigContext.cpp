// xv.core.ConfigContext: the process singleton holding the options in force while a run walks its
// YAML (global, account and VPC levels, looked up with fall-back) and the dry-run flag.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

XV_MODULE("xv.core.ConfigContext");

// True when the level stored under `attr` holds the key, whatever its value; a level never set
// raises AttributeError.
bool level_holds(py::object self, const char *attr, py::handle key) {
    return self.attr(attr).attr("__contains__")(key).cast<bool>();
}

py::object get_global_context(py::object self, py::object key) {
    if (level_holds(self, "_global", key)) return self.attr("_global")[key];
    PyErr_SetObject(PyExc_Exception, py::str("**Fatal: key " + xvb::str(key) + " not found in context**").ptr());
    throw py::error_already_set();
}

py::object get_account_context(py::object self, py::object key) {
    if (level_holds(self, "_account", key)) return self.attr("_account")[key];
    return self.attr("getGlobalContext")(key);
}

py::object get_vpc_context(py::object self, py::object key) {
    if (level_holds(self, "_vpc", key)) return self.attr("_vpc")[key];
    return self.attr("getAccountContext")(key);
}

}  // namespace

PYBIND11_MODULE(ConfigContext, m) {
    m.doc() = "The options in force while a run walks its YAML (global, account and VPC levels) and the dry-run flag.";
    auto c = xvb::Class::define(m, "ConfigContext").doc(
        "The process singleton holding the YAML options in force at the global, account and VPC levels, and the dry-run flag.");
    // The first construction makes the one instance (flag false, no level set) and the logger.
    c.staticmethod("__new__", [](py::object cls) {
        return xvb::singleton_new(cls, [](py::object k) {
            k.attr("instance").attr("dry_run") = py::bool_(false);
            k.attr("logger") = log().logger();
        });
    }, "Returns the one instance, made with dry-run off on first use.");
    c.method("setDryRun", [](py::object self) { self.attr("dry_run") = py::bool_(true); }, "Turns dry-run on for the run.");
    c.method("isDryRun", [](py::object self) { return self.attr("dry_run"); }, "Returns the dry-run flag.");
    // The whole YAML by reference, and a shallow copy of its config section as the global level.
    c.method("setGlobalContext",
             [](py::object self, py::object yaml) {
                 self.attr("_yaml") = yaml;
                 self.attr("_global") = xvb::builtin("dict")(yaml[py::str("config")]);  // a new, shallow copy
             },
             py::arg("yaml"), "Keeps the whole YAML and a shallow copy of its config section as the global level.");
    c.method("setAccountContext",
             [](py::object self, py::object account) {
                 xvb::require_exact(account, &PyDict_Type, "account");
                 self.attr("_account") = account;
             },
             py::arg("account"), "Sets the account level (exactly a dict).");
    c.method("setVpcContext",
             [](py::object self, py::object vpc) {
                 xvb::require_exact(vpc, &PyDict_Type, "vpc");
                 self.attr("_vpc") = vpc;
             },
             py::arg("vpc"), "Sets the VPC level (exactly a dict).");
    c.method("getGlobalContext", &get_global_context, py::arg("key"),
             "Returns the global option; Exception \"**Fatal: key <key> not found in context**\" when missing.");
    c.method("getAccountContext", &get_account_context, py::arg("key"),
             "Returns the account option, falling back to the global one.");
    c.method("getVpcContext", &get_vpc_context, py::arg("key"),
             "Returns the VPC option, falling back to the account and global ones.");
}
