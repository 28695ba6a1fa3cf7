// The VNets a YAML lists for one Azure subscription, as the Azure commands pick them: the
// subscription's account_info entry, the listed names that no VNet of the subscription holds, and the
// listed names that VNets of several resource groups hold (a name alone must not decide which of them
// is changed). And the account folders the account_info entries name: one folder for one
// subscription, none of them the log folder.
#pragma once

#include "armnames.hpp"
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

// One ERROR text (without its "**Error**") for each name of `listed` (names in the YAML's order, each
// reported once) that no VNet of `vnets`, the subscription's listing, holds:
// "vnet <name> not found in subscription <sub>". Names are compared exactly, as every command picks
// its VNets; Azure itself takes names in any letter case as one, so a listed name that differs from a
// VNet's only in letter case (a typo of case, or a name written as another tool shows it) names that
// VNet: "; a VNet named 'vnet1' exists (names are compared exactly)". The command leaves the name
// alone and goes on with the others; the ERROR makes its status 40.
inline std::vector<std::string> missing_vnet_lines(py::handle listed, py::handle vnets, py::handle sub) {
    py::list names;
    for (py::handle v : vnets) names.append(py::str(v.attr("name")));
    py::set held(names), reported;
    std::vector<std::string> lines;
    for (py::handle given : listed) {
        py::str name(given);
        if (truthy(held.attr("__contains__")(name)) || truthy(reported.attr("__contains__")(name))) continue;
        reported.add(name);
        py::object folded = name.attr("lower")();
        py::list twins;
        for (py::handle other : names)
            if (other.attr("lower")().equal(folded) && !truthy(twins.attr("__contains__")(other))) twins.append(other);
        std::string line = "vnet " + one_log_line(str(name)) + " not found in subscription " + one_log_line(str(sub));
        if (py::len(twins) > 0) {
            std::string shown;
            for (py::handle twin : twins) shown += (shown.empty() ? "" : ", ") + shown_name(twin);
            line += py::len(twins) == 1 ? "; a VNet named " + shown + " exists" : "; VNets named " + shown + " exist";
            line += " (names are compared exactly)";
        }
        lines.push_back(line);
    }
    return lines;
}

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

// The folder below terraform_output that keeps the Azure commands' logs (xv.log, xv.alert.log) and
// the lock of a command without account folders: <terraform_output>/log.
constexpr const char *LOG_FOLDER = "log";

// Why a folder the YAML's names make below terraform_output would be the log folder, or "": an
// account folder (named after its account_name or subscription id, see account_folder_name) and,
// with `module_folder`, the module folder (terraform.module_name) would keep their files beside
// xv.log, where a run of another command takes the folder's lock and writes its logs. The names are
// compared as the folders are made, exactly ("log"), and once links are resolved (a folder linked to
// the log folder is the log folder); a form with a separator ("log/", "./log") is no folder name at
// all (folder_name_problem refuses it first).
inline std::string log_folder_problem(py::handle data, bool module_folder) {
    py::object terraform = get(data, "terraform");
    py::object output = is_dict(terraform) ? get(terraform, "terraform_output") : py::object(py::none());
    if (!is_str(output)) return "";
    py::object realpath = attr_of("os.path", "realpath");
    const std::string log_folder = str(output) + "/" + LOG_FOLDER;
    py::object log_real = realpath(log_folder);
    auto is_log_folder = [&](py::handle name) {
        return is_str(name) && truthy(name) && realpath(str(output) + "/" + str(name)).equal(log_real);
    };
    auto refusal = [&](const std::string &key, py::handle name, const char *whose) {
        return key + " " + shown_value(name) + " would share the log folder " + one_log_line(log_folder) +
               ", where xv.log is written; " + whose + " needs a folder of its own";
    };
    if (module_folder) {
        py::object module = get(terraform, "module_name");
        if (is_log_folder(module)) return refusal("terraform.module_name", module, "the module");
    }
    py::object accounts = get(data, "account_info");
    if (!is_list(accounts)) return "";
    py::object kind = get(terraform, "account_folder");
    const char *key = is_str(kind) && str(kind.attr("lower")()) == "name" ? "account_name" : "subscription_id";
    size_t i = 0;
    for (py::handle entry : accounts) {
        py::object name = account_folder_name(data, entry);
        if (is_log_folder(name))
            return refusal("account_info[" + std::to_string(i) + "]." + key, name, "each account");
        ++i;
    }
    return "";
}

// The account folders of an AZURE YAML (`path`, as the command was given it), checked before
// anything is written: the work-folder tag a name of the YAML or its path makes is a folder name, no
// two subscriptions share an account folder, and no account folder (nor, with `module_folder`, the
// module folder) is the log folder. One line naming the entries or the key and the value, status 1,
// otherwise.
inline void require_own_account_folders(py::handle data, const std::string &path, bool module_folder = false) {
    for (const std::string &why : {work_folder_tag_problem(data, path), shared_account_folder_problem(data),
                                   log_folder_problem(data, module_folder)})
        if (!why.empty()) bad_input(one_log_line("YAML File " + path + ": " + why));
}

}  // namespace xvb
