// Azure resource ids and long-running operations, as the VNet address-space modules handle them:
// one segment of an id split on "/", the comparison of two ids, and the wait for an SDK poller.
#pragma once

#include "xvbridge.hpp"

namespace xvb {

// id.split("/")[pos] as Python indexes it (pos may be negative, e.g. PEER_I = -1); `pos` is the
// class constant object (cls.attr("RG_I")), read at call time.
inline py::object id_segment(py::handle id, py::handle pos) { return id.attr("split")("/")[pos]; }

// The resource group of a resource id: segment 4 ("/subscriptions/<sub>/resourceGroups/<rg>/...").
inline py::object id_resource_group(py::handle id) { return id_segment(py::str(id), py::int_(4)); }

// The id of a resource's resource group: its first five segments ("/subscriptions/<sub>/resourceGroups/<rg>").
inline std::string resource_group_id(py::handle id) {
    py::list parts = py::str(id).attr("split")("/");
    return str(py::str("/").attr("join")(parts[py::slice(0, 5, 1)]));
}

// The id a route table named `name` has in the resource group of the VNet `vnet`.
inline std::string route_table_id_in(py::handle vnet, const std::string &name) {
    return resource_group_id(vnet.attr("id")) + "/providers/Microsoft.Network/routeTables/" + name;
}

// The id of the VNet a peering id belongs to: its first nine segments
// ("/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/virtualNetworks/v"). Anything
// shorter than a peering id raises IndexError.
inline py::str vnet_id_of_peering(py::handle peering_id) {
    py::list parts = py::str(peering_id).attr("split")("/");
    if (py::len(parts) < 11) {
        PyErr_SetString(PyExc_IndexError, ("not a peering id: " + str(peering_id)).c_str());
        throw py::error_already_set();
    }
    return py::str("/").attr("join")(parts[py::slice(0, 9, 1)]);
}

// The same resource: two full resource ids equal when compared case-insensitively, as Azure compares
// them. A missing id (None) is never the same as anything.
inline bool same_arm_id(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return false;
    return py::str(a).attr("lower")().equal(py::str(b).attr("lower")());
}

// Waits for an SDK long-running operation: poller.result() (the SDK's waits go through time.sleep).
inline py::object await_poller(py::object poller) { return poller.attr("result")(); }

// True when any of the characters of `chars` occurs in the text of `value`.
inline bool holds_any(py::handle value, const char *chars) {
    std::string text = str(value);
    return text.find_first_of(chars) != std::string::npos;
}

}  // namespace xvb
