// xv.res.tgw: the transit gateway of one AWS region as the discovery finds it, compared with the
// one the YAML names for the region (diy_tgw_id). Only the id found in EC2 is kept.
#include "xvbridge.hpp"

namespace py = pybind11;

namespace {

XV_MODULE("xv.res.tgw");

// The AWS operations class: this module's `aws` (the class Aws of xv.aws), looked up at each
// construction so that a patch of xv.res.tgw.aws is seen.
py::object aws() { return mod("aws"); }

void init(py::object self, py::object ec2_client, py::object regionObj) {
    self.attr("logger") = log().logger();
    self.attr("tgwId") = py::none();
    log().info("- Discover TGW");
    py::object found = aws().attr("getTgwId")(ec2_client);
    if (found.is_none()) {
        log().alert("no TGW found for VPCs in " + xvb::str(regionObj[py::str("region")]));
    } else {
        py::object given = regionObj[py::str("diy_tgw_id")];
        if (given.is_none())
            log().info("  no given tgw, discovered " + xvb::str(found));
        else if (given.equal(found))
            log().info("  given tgwId " + xvb::str(given) + " matches the one discovered " + xvb::str(found));
        else
            log().alert("given " + xvb::str(given) + " does not match the one discovered " + xvb::str(found));
    }
    self.attr("tgwId") = found;
}

}  // namespace

PYBIND11_MODULE(tgw, m) {
    m.doc() = "The transit gateway of one AWS region as the discovery finds it, compared with the one the YAML names.";
    m.attr("aws") = xvb::attr_of("xv.aws", "Aws");
    auto c = xvb::Class::define(m, "Tgw").doc(
        "The transit gateway of one AWS region; only the id found in EC2 is kept.");
    c.method("__init__", &init, py::arg("ec2_client"), py::arg("regionObj"),
             "Discovers the region's transit gateway and logs how it compares with the YAML's diy_tgw_id.");
    c.method("getId", [](py::object self) { return self.attr("tgwId"); }, "Returns the transit gateway id found, or None.");
    c.method("tgwRouteCheck", [](py::object /*self*/) {}, "Checks nothing: the transit gateway's routes need no check here.");
}
