// xv.res.VpcCidrRecord: the CIDR sets of one VPC that the traffic cut-over works with. Holds values
// only: the lists are kept and handed out as they are, never copied.
#include "accessors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(VpcCidrRecord, m) {
    // Loading fails when the configuration schema or its CIDRList is missing.
    m.attr("CIDRList") = xvb::attr_of("xv.core.config", "CIDRList");
    auto c = xvb::Class::define(m, "VpcCidrRecord");
    c.method("__init__", [](py::object self) {
        self.attr("vpc_cidr") = py::list();
        self.attr("is_all_cidrs_in_vpc") = false;
        self.attr("vpc_cidr_for_snat") = py::list();
    });
    xvr::getter(c, "getVpcCidrsForSnat", "vpc_cidr_for_snat");
    xvr::setter(c, "setVpcCidrsForSnat", "vpc_cidr_for_snat", "cidrList");
    xvr::getter(c, "getVpcCidrs", "vpc_cidr");
    xvr::setter(c, "setVpcCidrs", "vpc_cidr", "cidrList");
    xvr::setter(c, "setAllVpcCidrs", "is_all_cidrs_in_vpc", "isAll");
    xvr::getter(c, "isAllCidrsInVpc", "is_all_cidrs_in_vpc");
}
