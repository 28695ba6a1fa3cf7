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
    auto c = Class::define_abstract(m, "VnetCidrPlanBase");
    for (const char *name : {"getAccountList", "intLogLocation", "getVnetCidrSubscriptionInfo"})
        c.abstractmethod(name, &nothing, py::arg("accounts_data"));
}
