// xv.arm.alert: the process-wide switches of the optional discovery alerts, filled once from the
// YAML's "alert" section, and the two alerts the VNet survey raises. An alert is a WARNING line
// "  **Alert** ..."; it never stops the run.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.alert");

constexpr const char *VNET_NAME_LENGTH_ALERT = "vnet_name_length";
constexpr const char *VNET_PEERING = "vnet_peering";
constexpr const char *VCPU_LIMIT = "vcpu_limit";
constexpr const char *SECTION = "alert";


bool is_whole_number(py::handle value) { return PyLong_Check(value.ptr()) && !xvb::is_bool(value); }

// Copies the section into AlertTable (in place), keys lower-cased, values unchanged. A section
// that is no mapping, a key that is no text and a name-length limit that is no whole number are
// refused with an ERROR line, so a bad YAML never fails later in a comparison; the switches they
// name keep their values.
void setup_alerts(py::object cls, py::object yamlObj) {
    if (!xvb::truthy(yamlObj.attr("__contains__")(SECTION))) {
        log().alert(xvb::repr(py::str(SECTION)));
        return;
    }
    py::object section = yamlObj[py::str(SECTION)];
    if (section.is_none()) return;
    if (!xvb::truthy(xvb::builtin("isinstance")(section, xvb::attr_of("collections.abc", "Mapping")))) {
        log().fault("alert section is no mapping, alerts left unchanged: " + xvb::repr(section));
        return;
    }
    py::object table = cls.attr("AlertTable");
    for (auto kv : section.attr("items")()) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        if (!xvb::is_str(key)) {
            log().fault("alert key " + xvb::repr(key) + " is no text, ignored");
            continue;
        }
        py::object name = key.attr("lower")();
        if (name.equal(cls.attr("VNET_NAME_LENGTH_ALERT")) && !is_whole_number(value)) {
            log().fault("alert " + xvb::str(name) + " must be a whole number, not " + xvb::repr(value) +
                        "; it stays " + xvb::repr(table[name]));
            continue;
        }
        table[name] = value;
    }
}

// Warns when the VNet's name is longer than a positive limit.
void alert_vnet_name_length(py::object cls, py::object vnetObj) {
    py::object limit = cls.attr("AlertTable")[cls.attr("VNET_NAME_LENGTH_ALERT")];
    if (!(limit > py::int_(0))) return;
    py::object name = vnetObj.attr("name");
    if (py::int_(py::len(name)) > limit)
        log().alert("vnet name " + xvb::str(name) + " has more than " + xvb::str(limit) + " chars");
}

// Warns when the switch equals True (True or 1) and the VNet has peerings; a VNet whose peering
// list the SDK left unset (None) has none.
void alert_vnet_peering(py::object cls, py::object vnetObj) {
    py::object on = cls.attr("AlertTable")[cls.attr("VNET_PEERING")];
    if (!on.equal(py::bool_(true))) return;
    py::object peerings = vnetObj.attr("virtual_network_peerings");
    if (peerings.is_none() || py::len(peerings) < 1) return;
    log().alert("vnet peering found in " + xvb::str(vnetObj.attr("name")));
}

}  // namespace

PYBIND11_MODULE(alert, m) {
    m.doc() = "The switches of the optional discovery alerts and the alerts the VNet survey raises.";
    auto c = Class::define(m, "Alert").doc("The process-wide alert switches, set from the YAML, and the VNet alerts.");
    c.set("VNET_NAME_LENGTH_ALERT", py::str(VNET_NAME_LENGTH_ALERT));
    c.set("VNET_PEERING", py::str(VNET_PEERING));
    c.set("VCPU_LIMIT", py::str(VCPU_LIMIT));
    py::dict table;
    table[VNET_NAME_LENGTH_ALERT] = py::int_(0);
    table[VNET_PEERING] = py::bool_(false);
    table[VCPU_LIMIT] = py::bool_(false);
    c.set("AlertTable", table);
    c.classmethod("setupAlerts", &setup_alerts, py::arg("yamlObj"), "Sets the alert switches from the YAML's alert section.");
    c.classmethod("alertVnetNameLength", &alert_vnet_name_length, py::arg("vnetObj"),
                  "Warns when the VNet's name is longer than the limit switched on.");
    c.classmethod("alertVnetPeering", &alert_vnet_peering, py::arg("vnetObj"),
                  "Warns when the peering alert is on and the VNet has peerings.");
}
