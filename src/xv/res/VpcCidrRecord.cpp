// xv.res.VpcCidrRecord: the CIDR sets of one VPC that the traffic cut-over works with. Holds values
// only: the lists are kept and handed out as they are, never copied.
#include "accessors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(VpcCidrRecord, m) {
    m.doc() = "The CIDR sets of one VPC that the traffic cut-over works with.";
    // Loading fails when the configuration schema or its CIDRList is missing.
    m.attr("CIDRList") = xvb::attr_of("xv.core.config", "CIDRList");
    auto c = xvb::Class::define(m, "VpcCidrRecord").doc(
        "The CIDR sets of one VPC; the lists are kept and handed out as they are, never copied.");
    c.method("__init__", [](py::object self) {
        self.attr("vpc_cidr") = py::list();
        self.attr("is_all_cidrs_in_vpc") = false;
        self.attr("vpc_cidr_for_snat") = py::list();
    }, "Starts with empty CIDR lists and not all CIDRs in the VPC.");
    xvr::getter(c, "getVpcCidrsForSnat", "vpc_cidr_for_snat", "Returns the VPC CIDRs the SNAT policies cover.");
    xvr::setter(c, "setVpcCidrsForSnat", "vpc_cidr_for_snat", "cidrList", "Sets the VPC CIDRs the SNAT policies cover.");
    xvr::getter(c, "getVpcCidrs", "vpc_cidr", "Returns the VPC's CIDRs.");
    xvr::setter(c, "setVpcCidrs", "vpc_cidr", "cidrList", "Sets the VPC's CIDRs.");
    xvr::setter(c, "setAllVpcCidrs", "is_all_cidrs_in_vpc", "isAll", "Sets whether all the VPC's CIDRs are covered.");
    xvr::getter(c, "isAllCidrsInVpc", "is_all_cidrs_in_vpc", "Returns whether all the VPC's CIDRs are covered.");
}
