// The VNets a YAML lists for one Azure subscription, as the pre-staging and staging commands pick
// them: the subscription's account_info entry, and the listed names that VNets of several resource
// groups hold (a name alone must not decide which of them is changed).
#pragma once

#include "xvbridge.hpp"

namespace xvb {

// The account_info entry whose subscription_id is `sub` (ids compared without case), or None when
// the YAML has no such entry or no account_info list.
inline py::object account_entry(py::handle data, py::handle sub) {
    py::object accounts = get(data, "account_info");
    if (!is_list(accounts)) return py::none();
    py::object wanted = py::str(sub).attr("lower")();
    for (py::handle a : accounts)
        if (is_dict(a) && py::str(get(a, "subscription_id")).attr("lower")().equal(wanted))
            return py::reinterpret_borrow<py::object>(a);
    return py::none();
}

// name -> [resource group, ...] for every name in `listed` that VNets of more than one resource group
// hold, in the order the VNets come. The resource group is element `rg_index` of the VNet id split
// on "/".
inline py::dict names_in_several_groups(py::handle vnets, py::handle listed, py::handle rg_index) {
    py::dict groups;
    for (py::handle v : vnets) {
        py::object name = v.attr("name");
        if (truthy(listed.attr("__contains__")(name)))
            groups.attr("setdefault")(name, py::list()).attr("append")(v.attr("id").attr("split")("/")[rg_index]);
    }
    py::dict several;
    for (auto kv : groups)
        if (py::len(kv.second) > 1) several[kv.first] = kv.second;
    return several;
}

// The resource groups of one such name, as the ERROR lines show them: "rg1, rg2".
inline std::string group_list(py::handle groups) { return str(py::str(", ").attr("join")(groups)); }

}  // namespace xvb
