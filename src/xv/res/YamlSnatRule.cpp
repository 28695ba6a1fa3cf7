// xv.res.YamlSnatRule: a SNAT policy as the YAML writes it, where a text "$<name>" stands for the
// attribute <name> of a spoke gateway record; turns it into a SnatRule and holds the defaults.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

XV_MODULE("xv.res.YamlSnatRule");

py::dict default_policy(const char *address_key) {
    py::dict d;
    d["connection"] = "None";
    d["interface"] = "eth0";
    d["new_src_ip"] = "$private_ip";
    d["protocol"] = "all";
    d[address_key] = "0.0.0.0/0";
    d["apply_route_entry"] = "true";
    return d;
}

void init(py::object self, py::object yamlPolicy) {
    self.attr("yamlPolicy") = yamlPolicy;
    self.attr("logger") = log().logger();
}

// The policy with every "$<name>" value replaced by the spoke record's attribute <name>; a name the
// record lacks is logged and kept as written.
py::object return_snat_rule(py::object self, py::object spoke) {
    py::object policy = self.attr("yamlPolicy");
    py::dict args;
    for (py::handle key : policy) {
        py::object value = policy[key];
        if (xvb::is_str(value) && xvb::truthy(value.attr("startswith")("$"))) {
            py::object name = value[py::slice(1, {}, {})];
            if (py::hasattr(spoke, name))
                value = py::getattr(spoke, name);
            else
                self.attr("logger").attr("error")(
                    xvb::pystr("**Error** unknown snat_policy attribute value " + xvb::str(value)));
        }
        args[key] = value;
    }
    return xvb::attr_of("xv.res.SnatRule", "SnatRule")(**args);
}

// A fresh copy of DEFAULT_POLICY with its src_ip set to srcIp.
py::object compose_default_policy(py::object cls, py::object srcIp) {
    py::object policy = xvb::attr_of("copy", "deepcopy")(cls.attr("DEFAULT_POLICY"));
    policy["src_ip"] = srcIp;
    return policy;
}

}  // namespace

PYBIND11_MODULE(YamlSnatRule, m) {
    m.doc() = "A SNAT policy as the YAML writes it, where \"$<name>\" stands for an attribute of a spoke gateway record.";
    m.attr("SnatRule") = xvb::attr_of("xv.res.SnatRule", "SnatRule");
    auto c = xvb::Class::define(m, "YamlSnatRule").doc(
        "A SNAT policy as the YAML writes it, turned into a SnatRule for one spoke gateway; holds the default policies.");
    c.set("DEFAULT_POLICY", default_policy("src_ip"));
    c.set("DEFAULT_SINGLE_IP_SNAT_POLICY", default_policy("dst_ip"));
    c.method("__init__", &init, py::arg("yamlPolicy"), "Keeps the policy mapping as the YAML gives it.");
    c.method("returnSnatRule", &return_snat_rule, py::arg("spoke"),
             "Returns the SnatRule with every \"$<name>\" value replaced by the spoke record's attribute <name>.");
    c.classmethod("composeDefaultPolicy", &compose_default_policy, py::arg("srcIp"),
                  "Returns a fresh copy of DEFAULT_POLICY with its src_ip set to the given value.");
}
