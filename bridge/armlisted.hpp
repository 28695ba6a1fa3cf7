// The VNets a YAML lists for one Azure subscription, as the pre-staging and staging commands pick
// them: the subscription's account_info entry, and the listed names that VNets of several resource
// groups hold (a name alone must not decide which of them is changed). And the account folders the
// account_info entries name: one folder for one subscription.
#pragma once

#include "folders.hpp"
#include "xvbridge.hpp"
#include "yamlinput.hpp"

#include <string>
#include <vector>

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

// The name of an account_info entry's folder below terraform_output: its account_name when
// terraform.account_folder is "name" (any case), else its subscription id (Common.getTargetLocation
// decides the same way). None when the entry gives no text there; its own checks report that.
inline py::object account_folder_name(py::handle data, py::handle entry) {
    py::object terraform = get(data, "terraform");
    py::object kind = is_dict(terraform) ? get(terraform, "account_folder") : py::object(py::none());
    bool by_name = is_str(kind) && str(kind.attr("lower")()) == "name";
    py::object name = is_dict(entry) ? get(entry, by_name ? "account_name" : "subscription_id") : py::object(py::none());
    return is_str(name) && truthy(name) ? name : py::object(py::none());
}

// Why the account_info entries cannot each keep their files, or "": two entries of different
// subscriptions whose account folders resolve to one folder (the same account_name, say) would
// replace each other's Terraform files and import lines. One subscription listed twice is handled
// twice, in its one folder.
inline std::string shared_account_folder_problem(py::handle data) {
    py::object terraform = get(data, "terraform");
    py::object output = is_dict(terraform) ? get(terraform, "terraform_output") : py::object(py::none());
    py::object accounts = get(data, "account_info");
    if (!is_str(output) || !is_list(accounts)) return "";
    std::vector<FolderUse> uses;
    std::vector<py::object> subs;
    for (py::handle entry : accounts) {
        py::object name = account_folder_name(data, entry);
        py::object sub = is_dict(entry) ? get(entry, "subscription_id") : py::object(py::none());
        subs.push_back(sub);
        uses.push_back({str(py::str(sub).attr("lower")()), name.is_none() ? "" : str(output) + "/" + str(name)});
    }
    auto [first, second] = shared_folder(uses, false);
    if (second == std::string::npos) return "";
    return "account_info[" + std::to_string(first) + "] (subscription " + shown_value(subs[first]) +
           ") and account_info[" + std::to_string(second) + "] (subscription " + shown_value(subs[second]) +
           ") would share the account folder " + one_log_line(uses[second].folder) +
           "; each subscription needs a folder of its own";
}

// The account folders of an AZURE YAML (`path`, as the command was given it), checked before
// anything is written: the work-folder tag a name of the YAML or its path makes is a folder name, and
// no two subscriptions share an account folder. One line naming the entries or the key and the value,
// status 1, otherwise.
inline void require_own_account_folders(py::handle data, const std::string &path) {
    for (const std::string &why : {work_folder_tag_problem(data, path), shared_account_folder_problem(data)})
        if (!why.empty()) bad_input(one_log_line("YAML File " + path + ": " + why));
}

}  // namespace xvb
