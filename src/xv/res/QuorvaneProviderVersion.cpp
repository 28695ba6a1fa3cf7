// xv.res.QuorvaneProviderVersion: the controller's Terraform-provider version as the YAML writes it
// (with a constraint operator such as ~> or >= in front), compared against feature thresholds.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

// Leading non-word characters, then the dotted number; anything after it is ignored.
constexpr const char *PATTERN = R"(\W*(\d+)((\.\d*){0,}))";

py::object version(py::object text) { return xvb::attr_of("packaging.version", "Version")(text); }

// Reads the version. A text the pattern does not accept, a matched text the packaging library
// refuses (such as "2."), or a value that is no text at all is logged at ERROR and read as 0.0.0:
// a bad YAML value never stops the command.
void init(py::object self, py::object verString) {
    py::object logger = xvb::attr_of("logging", "getLogger")("xv");
    self.attr("logger") = logger;
    self.attr("verObj") = version(py::str("0.0.0"));
    bool parsed = false;
    if (xvb::is_str(verString)) {
        py::object match = xvb::attr_of("re", "match")(PATTERN, verString);
        if (!match.is_none()) {
            py::object text = match.attr("group")(1) + match.attr("group")(2);
            parsed = xvb::guard([&] { self.attr("verObj") = version(text); }, [](py::object) {});
        }
    }
    if (parsed)
        logger.attr("info")(xvb::pystr("- Provider version " + xvb::str(self.attr("verObj"))));
    else
        logger.attr("error")(xvb::pystr("- Failed to parse Quorvane provider version " + xvb::str(verString)));
}

// True when the configured version is strictly below `verString`; logs the comparison and, when
// given, what the threshold means to the caller.
bool less_than(py::object self, py::object verString, py::object mesg) {
    py::object threshold = version(verString);
    py::object current = self.attr("verObj");
    bool result = xvb::truthy(current.attr("__lt__")(threshold));
    py::object logger = self.attr("logger");
    logger.attr("info")(xvb::pystr("- Compare Quorvane provider version " + xvb::str(current) + " < " +
                                   xvb::str(threshold) + " is " + (result ? "True" : "False")));
    if (xvb::truthy(mesg)) logger.attr("info")(xvb::pystr("  " + xvb::str(mesg)));
    return result;
}

}  // namespace

PYBIND11_MODULE(QuorvaneProviderVersion, m) {
    m.doc() = "The controller's Terraform-provider version as the YAML writes it, compared against feature thresholds.";
    m.attr("version") = xvb::imp("packaging.version");
    auto c = xvb::Class::define(m, "QuorvaneProviderVersion").doc(
        "The controller's Terraform-provider version (a constraint operator in front is ignored); an unreadable one counts as 0.0.0.");
    c.method("__init__", &init, py::arg("verString"),
             "Reads the version text; one that cannot be read is logged at ERROR and taken as 0.0.0.");
    c.method("lessThan", &less_than, py::arg("verString"), py::arg("mesg") = py::str(""),
             "True when the configured version is strictly below the given one; logs the comparison and the message.");
}
