// What the AWS commands check before anything changes, and how they keep one run per account:
// the YAML input as a mapping with the keys a command reads, the forms of account ids, regions and
// resource ids, paths that must stay inside their account folder and never go through a symbolic
// link, the account lock, and how a side command ends when AWS refuses it.
//
// Inline and stateless like the rest of the bridge.
#pragma once

#include "folders.hpp"
#include "yamlinput.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace xva {
namespace py = pybind11;
using namespace pybind11::literals;

// data[k1][k2]... for a path of keys; one line naming the file and the missing key otherwise.
inline py::object need(py::handle data, std::initializer_list<const char *> keys, const std::string &path) {
    py::object value = py::reinterpret_borrow<py::object>(data);
    std::string name;
    for (const char *k : keys) {
        name += name.empty() ? k : std::string(".") + k;
        if (!xvb::is_dict(value) || !xvb::truthy(value.attr("__contains__")(k)) || value[py::str(k)].is_none())
            xvb::bad_input("YAML File " + path + ": missing key " + name);
        value = value[py::str(k)];
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Forms of AWS values (Python regular expressions, matched whole, ASCII only)
// ---------------------------------------------------------------------------------------------

constexpr const char *REGION = R"([a-z]{2}(-[a-z]+)+-[0-9]+)";
constexpr const char *VPC_ID = R"(vpc-[0-9a-f]{8,17})";
constexpr const char *TGW_ID = R"(tgw-[0-9a-f]{8,17})";
constexpr const char *RTB_ID = R"(rtb-[0-9a-f]{8,17})";
constexpr const char *VPCE_ID = R"(vpce-[0-9a-f]{8,17})";
constexpr const char *ROLE_NAME = R"([A-Za-z0-9+=,.@_-]{1,64})";
constexpr const char *ROLE_ARN = R"(arn:aws[a-z-]*:iam::[0-9]{12}:role/([A-Za-z0-9+=,.@_-]+/)*[A-Za-z0-9+=,.@_-]{1,64})";
// A template folder of the data folder: a plain folder name.
constexpr const char *FOLDER_NAME = R"([A-Za-z0-9_][A-Za-z0-9_.-]*)";

inline bool has_form(const char *pattern, py::handle value) {
    if (!xvb::is_str(value)) return false;
    return !xvb::attr_of("re", "fullmatch")(pattern, value, xvb::attr_of("re", "ASCII")).is_none();
}

// Why `value` is not an AWS account id (twelve digits as text), or "" when it is one. A YAML
// number loses leading zeros (and 0-led digits read as octal), so it is refused with the advice
// to quote it.
inline std::string account_id_problem(py::handle value) {
    if (PyLong_Check(value.ptr()) && !xvb::is_bool(value))
        return "is a number in the YAML; write it as text in quotes, e.g. \"012345678901\"";
    if (!has_form(R"([0-9]{12})", value)) return "is not a 12-digit AWS account id";
    return "";
}

// "" when value has the form, else "<what> <repr> is not valid".
inline std::string form_problem(const char *pattern, py::handle value, const std::string &what) {
    if (has_form(pattern, value)) return "";
    return what + " " + xvb::repr(value) + " is not valid";
}

// Command-line arguments that must have a form: the attribute `name` of the parsed arguments.
struct Form {
    const char *pattern;
    const char *name;
};

// Every argument has its form, or the run ends with one line naming the first that has not.
inline void require_forms(py::handle args, std::initializer_list<Form> forms) {
    for (const Form &f : forms) {
        std::string why = form_problem(f.pattern, args.attr(f.name), f.name);
        if (!why.empty()) xvb::bad_input(why);
    }
}

// The argument `name` is an account id, or the run ends with one line saying why not.
inline void require_account_id(py::handle args, const char *name) {
    std::string why = account_id_problem(args.attr(name));
    if (!why.empty()) xvb::bad_input(std::string(name) + " " + xvb::repr(args.attr(name)) + " " + why);
}

// Why a delay is not a finite number of seconds from 0 to 3600, or "".
inline std::string delay_problem(py::handle value) {
    if (xvb::is_bool(value) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        return "is not a number of seconds";
    double d = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!(d >= 0 && d <= 3600)) return "is not a finite number of seconds from 0 to 3600";
    return "";
}

// ---------------------------------------------------------------------------------------------
// The AWS YAML input
// ---------------------------------------------------------------------------------------------

// Checks of one account entry: its id, regions, transit-gateway settings and listed VPCs.
inline void check_account(py::handle acc, const std::string &at, const std::string &where) {
    if (!xvb::is_dict(acc)) xvb::bad_input(where + at + " is not a mapping");
    py::object id = xvb::get(acc, "account_id");
    if (id.is_none()) xvb::bad_input(where + "missing key " + at + ".account_id");
    std::string why = account_id_problem(id);
    if (!why.empty()) xvb::bad_input(where + at + ".account_id " + xvb::repr(id) + " " + why);
    py::object role = xvb::get(acc, "role_name");
    if (!role.is_none() && !has_form(ROLE_NAME, role))
        xvb::bad_input(where + at + ".role_name " + xvb::repr(role) + " is not a valid role name");
    py::object regions = xvb::get(acc, "regions");
    if (!xvb::is_list(regions)) xvb::bad_input(where + "missing list " + at + ".regions");
    size_t j = 0;
    for (py::handle reg : regions) {
        std::string rat = at + ".regions[" + std::to_string(j++) + "]";
        if (!xvb::is_dict(reg) || xvb::get(reg, "region").is_none()) xvb::bad_input(where + "missing key " + rat + ".region");
        std::string p = form_problem(REGION, reg["region"], rat + ".region");
        if (p.empty() && !xvb::get(reg, "diy_tgw_id").is_none())
            p = form_problem(TGW_ID, reg["diy_tgw_id"], rat + ".diy_tgw_id");
        py::object owner = xvb::get(reg, "diy_tgw_account");
        if (p.empty() && !owner.is_none() && !account_id_problem(owner).empty())
            p = rat + ".diy_tgw_account " + xvb::repr(owner) + " " + account_id_problem(owner);
        py::object owner_role = xvb::get(reg, "diy_tgw_role_name");
        if (p.empty() && !owner_role.is_none() && !has_form(ROLE_NAME, owner_role))
            p = rat + ".diy_tgw_role_name " + xvb::repr(owner_role) + " is not a valid role name";
        if (!p.empty()) xvb::bad_input(where + p);
        py::object vpcs = xvb::get(reg, "vpcs");
        if (vpcs.is_none()) continue;
        if (!xvb::is_list(vpcs)) xvb::bad_input(where + rat + ".vpcs is not a list");
        size_t k = 0;
        for (py::handle vpc : vpcs) {
            std::string vat = rat + ".vpcs[" + std::to_string(k++) + "]";
            if (!xvb::is_dict(vpc) || xvb::get(vpc, "vpc_id").is_none()) xvb::bad_input(where + "missing key " + vat + ".vpc_id");
            p = form_problem(VPC_ID, vpc["vpc_id"], vat + ".vpc_id");
            if (!p.empty()) xvb::bad_input(where + p);
        }
    }
}

// The checks of an AWS YAML input that every AWS command shares, made before anything changes: the
// label, the output folder, the controller address (`controller`: the command logs in), the delay
// and template settings, every account entry, and (`work_folders`: the command keeps files in the
// accounts' work folders) the work-folder tag that terraform.tmp_folder_id makes of the YAML's path or
// of its first VPC id. One line and status 1 on the first fault.
inline void check_aws_yaml(py::dict data, const std::string &path, bool controller, bool work_folders = true) {
    std::string where = "YAML File " + path + ": ";
    auto py_eq = [](py::handle a, py::handle b) { return a.equal(b); };
    auto is_nonempty_text = [](py::handle v) { return xvb::is_str(v) && xvb::truthy(v); };

    // The AWS YAML carries no label; a label names another layout (AZURE, VNET_CIDR_OPS).
    py::object label = xvb::get(data, "label");
    if (!label.is_none() && !py_eq(label, py::str("AWS")))
        xvb::bad_input("**Alert** Expect YAML for AWS, got " + xvb::str(label) + " instead!");

    if (!is_nonempty_text(need(data, {"terraform", "terraform_output"}, path)))
        xvb::bad_input(where + "terraform.terraform_output is not a folder name");
    if (controller) {
        std::string why = xvb::host_problem(need(data, {"quorvane", "controller_ip"}, path));
        if (!why.empty()) xvb::bad_input(where + "quorvane.controller_ip " + why);
    }
    py::object config = xvb::get(data, "config");
    if (!config.is_none() && !xvb::is_dict(config)) xvb::bad_input(where + "config is not a mapping");
    if (xvb::is_dict(config)) {
        py::object delay = xvb::get(config, "tgw_delete_route_delay");
        if (!delay.is_none() && !delay_problem(delay).empty())
            xvb::bad_input(where + "config.tgw_delete_route_delay " + xvb::repr(delay) + " " + delay_problem(delay));
        py::object tpl = xvb::get(config, "template_type");
        if (!tpl.is_none() && (!has_form(FOLDER_NAME, tpl) || xvb::str(tpl).find("..") != std::string::npos))
            xvb::bad_input(where + "config.template_type " + xvb::repr(tpl) + " is not a template folder name");
    }
    py::object s3 = xvb::get(data, "s3");
    if (xvb::is_dict(s3) && !xvb::get(s3, "account").is_none() && !account_id_problem(s3["account"]).empty())
        xvb::bad_input(where + "s3.account " + xvb::repr(s3["account"]) + " " + account_id_problem(s3["account"]));
    py::object accounts = need(data, {"account_info"}, path);
    if (!xvb::is_list(accounts)) xvb::bad_input(where + "account_info is not a list");
    size_t i = 0;
    for (py::handle acc : accounts) check_account(acc, "account_info[" + std::to_string(i++) + "]", where);
    if (work_folders) {
        std::string why = xvb::work_folder_tag_problem(data, path);
        if (!why.empty()) xvb::bad_input(xvb::one_log_line(where + why));
    }
}

// The zone letter of an availability-zone name, as the per-zone switches key their tables: its last
// character, upper-cased.
inline py::object zone_letter(py::handle az) { return py::str(az)[py::int_(-1)].attr("upper")(); }

// Paths inside the account folder and the one-run lock are the bridge's (folders.hpp).
using xvb::LOCK_FILE;
using xvb::lock_account;
using xvb::unsafe_path;

// Why the account_info entries cannot each keep their files, or "": two entries whose account folders
// (<output>/<account_id>) are one folder, links resolved (the same account listed twice, or an account
// folder that is a link to another's), would take each other's records and lock.
inline std::string shared_account_folder_problem(py::handle data, const std::string &output) {
    std::vector<xvb::FolderUse> uses;
    std::vector<py::object> ids;
    for (py::handle entry : data["account_info"]) {
        py::object id = entry["account_id"];
        ids.push_back(id);
        uses.push_back({xvb::str(id), output + "/" + xvb::str(id)});
    }
    auto [first, second] = xvb::shared_folder(uses, true);
    if (second == std::string::npos) return "";
    std::string both = "account_info[" + std::to_string(first) + "] (account " + xvb::repr(ids[first]) +
                       ") and account_info[" + std::to_string(second) + "] (account " + xvb::repr(ids[second]) + ")";
    if (uses[first].owner == uses[second].owner)
        return both + " name one account and so one account folder, " + uses[second].folder +
               "; list each account once, with all its regions";
    return both + " would share one account folder (" + uses[second].folder + " and " + uses[first].folder +
           " are one folder once links are resolved); each account needs a folder of its own";
}

// Takes the lock of every account folder of the YAML input before the first change and returns the
// open lock files (the caller keeps them for the run). The work folder of each is the one the
// AWS-side Common sets up in Globals. Before anything is made: two entries that would share one
// folder end this run with one line naming both, and an account folder that is (or lies behind) a
// symbolic link, or a work folder or lock reached through one, with one line naming it; an account
// another run holds ends it with one line naming its folder. Status 1 each time.
inline py::list lock_accounts(py::handle common, py::handle globals, py::handle data, const std::string &input_file,
                              const std::string &target_folder) {
    std::string shared = shared_account_folder_problem(data, target_folder);
    if (!shared.empty()) xvb::bad_input(xvb::one_log_line("**Error** " + shared));
    py::list locks;
    for (py::handle entry : data["account_info"]) {
        std::string location = target_folder + "/" + xvb::str(entry["account_id"]);
        std::string tmp, why;
        py::object lock;
        // a file (or an unwritable entry) where the account's folders belong is the operator's to move
        xvb::guard_only(xvb::builtin("OSError"),
                        [&] {
                            common.attr("setupTargetFolder")(data, input_file, location);
                            tmp = xvb::str(globals.attr("getTmpPath")());
                            why = xvb::work_folder_problem(target_folder, location, tmp);
                            if (why.empty()) why = unsafe_path(location, tmp + "/" + LOCK_FILE);
                            if (why.empty()) lock = lock_account(tmp);
                        },
                        [&](py::object e) {
                            xvb::bad_input(xvb::one_log_line("**Error** the account folder " + location +
                                                             " cannot be used: " + xvb::str(e)));
                        });
        if (!why.empty()) xvb::bad_input(xvb::one_log_line("**Error** " + why + "; the account folder cannot be locked"));
        if (lock.is_none()) xvb::bad_input("**Error** another run is working on the account folder " + location);
        locks.append(lock);
    }
    return locks;
}

// ---------------------------------------------------------------------------------------------
// AWS refusals in the side commands
// ---------------------------------------------------------------------------------------------

// The status a side command ends with once AWS refused it: the status of a run that logged an error.
constexpr int REFUSED_STATUS = 40;

// Runs `f`; when AWS refuses it (botocore's ClientError, or any botocore error such as missing
// credentials or an unreachable endpoint), logs "  **Error** " + what + ": " + the refusal on the
// logger "xv" (unless `what` is empty: the refusal was logged already) and ends the run with status
// 40, never a traceback. Every other error passes on.
template <class F> void or_refused(const std::string &what, F &&f) {
    py::object exceptions = xvb::imp("botocore.exceptions");
    py::tuple refusals = py::make_tuple(exceptions.attr("ClientError"), exceptions.attr("BotoCoreError"));
    bool ok = xvb::guard_only(refusals, std::forward<F>(f), [&](py::object e) {
        if (!what.empty()) xvb::Log("xv").fault(what + ": " + xvb::str(e));
    });
    if (!ok) xvb::sys_exit(REFUSED_STATUS);
}

// The temporary credentials of a role for a side command. Common logs a refusal of the role (or the
// lack of any credential to ask with) at ERROR; the run then ends with status 40.
inline py::object role_credentials(py::handle common, py::handle role_arn) {
    py::object creds;
    or_refused("", [&] { creds = common.attr("get_temp_creds_for_account")(role_arn); });
    return creds;
}

}  // namespace xva
