// xv.res.PeerVpcRecord: one VPC peering seen from the VPC being migrated, with the routes removed
// on each side for it; toDict gives its entry of the peering revert file.
#include "accessors.hpp"

namespace py = pybind11;

namespace {

// The seven ids in the order the constructor takes them, and in the order it stores them.
constexpr const char *PARAMS[] = {"pcxId", "localAccountId", "localVpcId", "localRegion",
                                  "remoteAccountId", "remoteVpcId", "remoteRegion"};
constexpr const char *STORED[] = {"pcxId", "localAccountId", "remoteAccountId", "localVpcId",
                                  "remoteVpcId", "localRegion", "remoteRegion"};
// The keys of the dictionary form, in order.
constexpr const char *DICT_KEYS[] = {"pcxId", "localAccountId", "localRegion", "localVpcId",
                                     "remoteAccountId", "remoteRegion", "remoteVpcId",
                                     "localRoutingTables", "remoteRoutingTables"};

void init(py::object self, py::object pcxId, py::object localAccountId, py::object localVpcId,
          py::object localRegion, py::object remoteAccountId, py::object remoteVpcId, py::object remoteRegion) {
    py::dict given;
    py::object values[] = {pcxId, localAccountId, localVpcId, localRegion, remoteAccountId, remoteVpcId, remoteRegion};
    for (size_t i = 0; i < 7; ++i) given[PARAMS[i]] = values[i];
    for (const char *name : STORED) self.attr(name) = given[name];
    self.attr("localRoutingTables") = py::dict();
    self.attr("remoteRoutingTables") = py::dict();
}

// {"<localAccountId>_<pcxId>": {the nine fields}}; the route maps are the record's own.
py::dict to_dict(py::object self) {
    py::dict fields;
    for (const char *key : DICT_KEYS) fields[key] = self.attr(key);
    py::dict entry;
    entry[xvb::pystr(xvb::str(self.attr("localAccountId")) + "_" + xvb::str(self.attr("pcxId")))] = fields;
    return entry;
}

}  // namespace

PYBIND11_MODULE(PeerVpcRecord, m) {
    m.doc() = "One VPC peering seen from the VPC being migrated, with the routes removed on each side for it.";
    auto c = xvb::Class::define(m, "AccountPeeringInfo").doc(
        "One VPC peering (ids of both ends) with the routes removed on each side; toDict gives its peering revert entry.");
    c.method("__init__", &init, py::arg("pcxId"), py::arg("localAccountId"), py::arg("localVpcId"),
             py::arg("localRegion"), py::arg("remoteAccountId"), py::arg("remoteVpcId"), py::arg("remoteRegion"),
             "Keeps the peering's seven ids; both route maps start empty.");
    for (const char *name : PARAMS) {
        std::string getter_name = std::string("get") + char(std::toupper(name[0])) + (name + 1);
        std::string doc = std::string("Returns the peering's ") + name + ".";
        xvr::getter(c, getter_name.c_str(), name, doc.c_str());
    }
    xvr::setter(c, "setLocalPeeringRoutingTables", "localRoutingTables", "rtb",
                "Sets the map of routes removed on the local side.");
    xvr::setter(c, "setRemotePeeringRoutingTables", "remoteRoutingTables", "rtb",
                "Sets the map of routes removed on the remote side.");
    c.method("toDict", &to_dict, "Returns {\"<localAccountId>_<pcxId>\": the nine fields}, the record's entry of the peering revert file.");
}
