// xv.arm.inf.VnetCidrPlanBase: the interface of the CIDR plan strategies. A strategy turns one kind
// of loaded YAML into the account list, the log location and the subscription credential map that
// the VNet CIDR command needs; a class that leaves one of the three out cannot be instantiated.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

py::object nothing(py::object /*self*/, py::object /*accounts_data*/) { return py::none(); }

}  // namespace

PYBIND11_MODULE(VnetCidrPlanBase, m) {
    m.doc() = "The interface of the CIDR plan strategies, which read one kind of YAML for the VNet CIDR command.";
    auto c = Class::define_abstract(m, "VnetCidrPlanBase")
                 .doc("A CIDR plan strategy: the account list, the log location and the subscription credential map "
                      "of one kind of YAML.");
    c.abstractmethod("getAccountList", &nothing, py::arg("accounts_data"),
                     "Returns the account records (subscription, credential, hub, VNets and their CIDRs).");
    c.abstractmethod("intLogLocation", &nothing, py::arg("accounts_data"),
                     "Sets up the log location and returns the logging set-up.");
    c.abstractmethod("getVnetCidrSubscriptionInfo", &nothing, py::arg("accounts_data"),
                     "Returns the credential map by subscription.");
}
