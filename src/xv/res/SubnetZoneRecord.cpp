// xv.res.SubnetZoneRecord: one subnet tied to its availability zone, and whether it is associated
// with its route table explicitly or only implicitly through the VPC's main route table. The
// instance __dict__ ({"subnetId", "az", "explicit_association"}) is the record's dictionary form.
#include "xvbridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(SubnetZoneRecord, m) {
    m.doc() = "One subnet tied to its availability zone and the kind of its route-table association.";
    auto c = xvb::Class::define(m, "SubnetZoneRecord").doc(
        "One subnet, its availability zone, and whether its route-table association is explicit.");
    // sid and az must be exactly str (tested before anything is set, sid first); explicit is kept
    // as given.
    c.method("__init__",
             [](py::object self, py::object sid, py::object az, py::object explicit_) {
                 xvb::require_str(sid, "sid");
                 xvb::require_str(az, "az");
                 self.attr("subnetId") = sid;
                 self.attr("az") = az;
                 self.attr("explicit_association") = explicit_;
             },
             py::arg("sid"), py::arg("az"), py::arg("explicit") = true,
             "Keeps the subnet id and zone (each exactly str) and the association kind.");
}
