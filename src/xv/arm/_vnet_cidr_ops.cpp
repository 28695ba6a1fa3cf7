// xv.arm._vnet_cidr_ops: the YAML-driven VNet CIDR command. It widens (or with --delete narrows) the
// address space of every VNet that a "VNET_CIDR_OPS" or "AZURE" YAML names, through
// VnetManager.updateVnetCidr, which keeps peerings and virtual-hub connections consistent.
//
// Before any Azure request the whole input is checked: the YAML's shape, a credential for every
// account with VNets (and for the subscription of its virtual hub), every CIDR in strict form. Bad
// input ends with one line and status 1. Each account's VNets are listed once; a VNet name held by
// two VNets of the subscription is an error and that VNet is left alone.
#include "armlisted.hpp"
#include "armrecord.hpp"
#include "azure.hpp"
#include "options.hpp"
#include "yamlinput.hpp"

#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv.arm._vnet_cidr_ops", "xv");
constexpr const char *COMMAND = "xv.arm.vnet_cidr_ops";
constexpr const char *RECORD_FILE = "vnet_cidr_ops-record.json";
constexpr const char *LABEL_ALERT = "**Alert** expecting VNET_CIDR_OPS or AZURE type yaml";

py::str k(const char *key) { return py::str(key); }

py::object parse_options() {
    xvb::Options p(COMMAND, "add qrvn_cidr to vnet");
    p.yaml_path().flag("--delete", "remove given cidrs").dry_run("Dry run vnet_cidr_ops logic and show what will be done");
    return p.parse();
}

// Bad input once logging is set up: one ERROR line, status 1.
[[noreturn]] void refuse_logged(const std::string &text) {
    log().error(text);
    xvb::sys_exit(1);
}

// ---- the YAML's shape (before logging: one line on standard output, status 1) -------------------

std::string entry_name(const char *list, int index) { return std::string(list) + " entry " + std::to_string(index); }

// One value's type and form (before logging: one line on standard output, status 1).
void need_text(py::handle value, const std::string &path, const std::string &name) {
    if (!xvb::is_str(value) || py::len(value) == 0)
        xvb::bad_input("YAML File " + path + ": " + name + " must be a non-empty text, not " +
                       xvb::one_log_line(xvb::repr(value)));
}

void need_guid(py::handle value, const std::string &path, const std::string &name) {
    if (!xvb::is_guid(value))
        xvb::bad_input("YAML File " + path + ": " + name + " must be a subscription id (GUID text), not " +
                       xvb::one_log_line(xvb::repr(value)));
}

void need_mapping(py::handle value, const std::string &path, const std::string &name) {
    if (!xvb::is_dict(value)) xvb::bad_input("YAML File " + path + ": " + name + " must be a mapping");
}

// An entry's account_name, when given, is a plain folder name.
void check_account_name(py::handle entry, const std::string &path) {
    py::object name = xvb::get(entry, "account_name");
    if (name.is_none()) return;
    std::string why = xvb::folder_name_problem(name, "account_name");
    if (!why.empty()) xvb::bad_input("YAML File " + path + ": " + xvb::one_log_line(why));
}

// A "vwan" value: empty, or a mapping with the hub's subscription, resource group and name.
void check_vwan(py::handle entry, const std::string &path, const std::string &where) {
    py::object vwan = xvb::get(entry, "vwan");
    if (!xvb::truthy(vwan)) return;
    need_mapping(vwan, path, "vwan of " + where);
    for (const char *key : {"subscription_id", "resource_group", "vhub"})
        xvb::need_key(vwan, key, path, std::string(key) + " of vwan of " + where);
    need_guid(vwan[k("subscription_id")], path, "subscription_id of vwan of " + where);
    for (const char *key : {"resource_group", "vhub"})
        if (!vwan[k(key)].is_none()) need_text(vwan[k(key)], path, std::string(key) + " of vwan of " + where);
}

void check_cluster_yaml(py::handle data, const std::string &path) {
    need_text(xvb::need(data, "log_output", path), path, "log_output");
    int i = 0;
    for (py::handle entry : xvb::need_list(data, "vnet_cidr", path)) {
        std::string where = entry_name("vnet_cidr", ++i);
        need_mapping(entry, path, where);
        for (const char *key : {"arm_subscription_id", "arm_directory_id", "arm_application_id",
                                "arm_application_secret_env"})
            xvb::need(entry, key, path, std::string(key) + " of " + where);
        need_guid(entry[k("arm_subscription_id")], path, "arm_subscription_id of " + where);
        for (const char *key : {"arm_directory_id", "arm_application_id", "arm_application_secret_env"})
            need_text(entry[k(key)], path, std::string(key) + " of " + where);
        check_account_name(entry, path);
        check_vwan(entry, path, where);
        py::object vnets = xvb::get(entry, "vnets");
        if (!vnets.is_none() && !xvb::is_dict(vnets))
            xvb::bad_input("YAML File " + path + ": vnets of " + where + " must map VNet names to CIDRs");
        if (vnets.is_none()) continue;
        for (auto kv : py::reinterpret_borrow<py::dict>(vnets)) {
            need_text(kv.first, path, "a VNet name of vnets of " + where);
            need_text(kv.second, path, "the CIDRs of vnet " + xvb::one_log_line(S(kv.first)) + " of " + where);
        }
    }
}

// The azure_cred section: each entry a mapping of texts, its subscriptions a list of GUID texts.
void check_azure_cred(py::handle data, const std::string &path) {
    py::object creds = xvb::get(data, "azure_cred");
    if (creds.is_none()) return;  // the configuration's own reader names it
    need_mapping(creds, path, "azure_cred");
    for (auto kv : py::reinterpret_borrow<py::dict>(creds)) {
        std::string where = "azure_cred entry " + xvb::one_log_line(S(kv.first));
        need_mapping(kv.second, path, where);
        for (const char *key : {"arm_application_id", "arm_application_secret_env", "arm_directory_id"}) {
            py::object v = xvb::get(kv.second, key);
            if (!v.is_none()) need_text(v, path, std::string(key) + " of " + where);
        }
        py::object subs = xvb::get(kv.second, "arm_subscription_id");
        if (subs.is_none() || !xvb::is_list(subs)) continue;  // the configuration's own reader names it
        for (py::handle sub : subs) need_guid(sub, path, "arm_subscription_id of " + where);
    }
}

void check_azure_yaml(py::handle data, const std::string &path) {
    py::object tf = xvb::need(data, "terraform", path);
    need_mapping(tf, path, "terraform");
    need_text(xvb::need(tf, "terraform_output", path, "terraform_output of terraform"), path,
              "terraform_output of terraform");
    check_azure_cred(data, path);
    int i = 0;
    for (py::handle entry : xvb::need_list(data, "account_info", path)) {
        std::string where = entry_name("account_info", ++i);
        need_mapping(entry, path, where);
        need_guid(xvb::need(entry, "subscription_id", path, "subscription_id of " + where), path,
                  "subscription_id of " + where);
        check_account_name(entry, path);
        check_vwan(entry, path, where);
        py::object vnets = xvb::get(entry, "vnets");
        if (vnets.is_none()) continue;
        if (!xvb::is_list(vnets)) xvb::bad_input("YAML File " + path + ": vnets of " + where + " must be a list");
        for (py::handle vnet : vnets) {
            need_mapping(vnet, path, "a vnet of " + where);
            py::object name = xvb::need(vnet, "vnet_name", path, "vnet_name of a vnet of " + where);
            need_text(name, path, "vnet_name of a vnet of " + where);
            std::string shown = xvb::one_log_line(S(name));
            need_text(xvb::need(vnet, "qrvn_cidr", path, "qrvn_cidr of vnet " + shown + " of " + where), path,
                      "qrvn_cidr of vnet " + shown + " of " + where);
        }
    }
}

// ---- checks before any Azure request ------------------------------------------------------------

// Every piece of a VNet's CIDR text is a network in strict form.
void check_cidrs(py::handle vnetName, py::handle cidrs) {
    if (!xvb::is_str(cidrs)) refuse_logged("**Error** vnet " + S(vnetName) + ": CIDR text expected, got " + xvb::repr(cidrs));
    for (py::handle piece : cidrs.attr("split")(",")) {
        xvb::guard([&] { xvb::attr_of("ipaddress", "ip_network")(piece); },
                   [&](py::object e) { refuse_logged("**Error** vnet " + S(vnetName) + ": " + S(e)); });
    }
}

// The credential of a subscription; a subscription without one ends the run. The configuration
// context logs a missing secret variable itself, so only the case it passes over silently gets a line.
py::object credential_for(py::object ctx, py::object subscriptionMap, py::object sub, const std::string &what) {
    py::object cred = ctx.attr("generateAzureCredential")(sub);
    if (!cred.is_none()) return cred;
    if (has(subscriptionMap, "quorvane") || xvb::truthy(subscriptionMap.attr("__contains__")(sub))) xvb::sys_exit(1);
    refuse_logged("**Error** no Azure credential for subscription " + S(sub) + " (" + what + ")");
}

// ---- the run ------------------------------------------------------------------------------------

// The VNets of a subscription, listed once, by name.
std::map<std::string, std::vector<py::object>> vnets_by_name(py::handle listed) {
    std::map<std::string, std::vector<py::object>> index;
    for (py::handle vnet : listed) index[S(vnet.attr("name"))].push_back(py::reinterpret_borrow<py::object>(vnet));
    return index;
}

// The folder the log files were pointed at (the run's lock and record live there).
std::string log_folder_of(py::object config) {
    py::object file = config[k("handlers")][k("logConsoleHandler")][k("filename")];
    return S(xvb::attr_of("os.path", "dirname")(xvb::attr_of("os.path", "abspath")(file)));
}

// Puts back what the record of an interrupted run says is missing, before anything else changes. The
// hub connections whose entries go (re-created, or found in place) are kept in the settings
// ("recoveredHubConnections"): the hub peering check of their VNet counts them as put back by this run.
void recover(py::object self, py::object ctx, py::dict settings, const std::string &folder, const std::string &file,
             bool dryRun) {
    py::dict before = xvb::record_entries(folder, file);
    xvb::RecordRecovery how;
    how.client_for = [&](py::object sub) -> py::object {
        py::object cred = ctx.attr("generateAzureCredential")(sub);
        if (cred.is_none()) return py::none();
        return xvb::network_client(self, cred);
    };
    how.say = [](const std::string &line) { log().info(line); };
    how.fail = [](const std::string &line) { log().error("**Error** " + xvb::one_log_line(xvb::mask_known(line))); };
    how.dry_run = dryRun;
    xvb::record_recover(folder, file, how);
    if (dryRun) return;
    py::dict left = xvb::record_entries(folder, file);
    py::list back;
    for (auto kv : before)
        if (!left.contains(kv.first) && S(kv.second[k("kind")]) == "hubConnection") back.append(kv.second);
    settings["recoveredHubConnections"] = back;
}

// One VNet: its name and resource group must stand in a resource path; a failure stops this VNet only.
void change_one(py::object common, py::object manager, py::object args, py::handle cidrs, py::object settings,
                py::object vnet) {
    py::object name = vnet.attr("name");
    py::object rg = xvb::id_segment(vnet.attr("id"), common.attr("RG_I"));
    for (auto [value, what] : {std::pair<py::object, const char *>{name, "vnet"}, {rg, "resource group"}}) {
        std::string why = xvb::arm_name_problem(value, what);
        if (!why.empty()) {
            log().error("**Error** " + why + ", not changed");
            return;
        }
    }
    common.attr("logVnetHeader")(vnet);
    xvb::guard([&] { manager.attr("updateVnetCidr")(args, cidrs, settings, vnet); },
               [&](py::object e) {
                   log().error("**Error** vnet " + xvb::one_log_line(S(name)) + ": " +
                               xvb::one_log_line(xvb::mask_known(S(e))));
               });
}

// The input check: the YAML file loaded and its shape checked for its kind; returns the plan of that
// kind. A missing file, a bad shape or another kind of YAML ends the run (one line, status 1).
py::object checked_plan(py::object self, py::object common, const std::string &file_path, py::object &accounts_data) {
    if (!xvb::is_file(file_path)) xvb::bad_input("YAML File does not exist");
    accounts_data = xvb::load_yaml_mapping(common, file_path);
    py::object label = common.attr("getLabel")(accounts_data);
    if (label.equal(py::str("VNET_CIDR_OPS"))) {
        check_cluster_yaml(accounts_data, file_path);
        return self.attr("ClusterVnetCidrPlan")();
    }
    if (label.equal(py::str("AZURE"))) {
        check_azure_yaml(accounts_data, file_path);
        return self.attr("MigrateVnetCidrPlan")();
    }
    xvb::bad_input(LABEL_ALERT);
}

// The run's log folder: logging set up there (console at INFO, secrets masked), the folder locked for
// this run (its record and logs are this run's alone) and the command line logged. Returns the folder
// and the lock, which the caller holds until the run ends.
std::pair<std::string, py::object> log_and_lock(py::object common, py::object plan, py::object accounts_data) {
    py::object config = plan.attr("intLogLocation")(accounts_data).attr("logging_config");
    xvb::apply_log_config(config, true);
    std::string folder = log_folder_of(config);
    py::object lock = xvb::lock_account(folder);
    if (lock.is_none()) refuse_logged("**Error** another run holds the lock of " + folder + " (" + xvb::LOCK_FILE + "); try again once it has ended");
    xvb::log_command_line(common, COMMAND);
    return {folder, lock};
}

// The settings every VNet's change is handed (the subscription map, the record's folder and file),
// the subscription map given to the configuration context, and every client secret known as one
// before the first request, so no echo of it is shown.
py::dict run_settings(py::object plan, py::object accounts_data, py::object ctx, const std::string &folder) {
    py::dict settings;
    py::object subscriptionMap = plan.attr("getVnetCidrSubscriptionInfo")(accounts_data);
    settings["subscriptionMap"] = subscriptionMap;
    settings["recordFolder"] = folder;
    settings["recordFile"] = folder + "/" + RECORD_FILE;
    ctx.attr("setSubscriptionMap")(subscriptionMap);
    py::object environ = xvb::attr_of("os", "environ");
    for (auto kv : py::dict(subscriptionMap))
        if (xvb::is_dict(kv.second) && xvb::is_str(xvb::get(kv.second, "secret_env")))
            xvb::remember_secret(environ.attr("get")(kv.second[k("secret_env")]));
    return settings;
}

// Every account with VNets: its CIDRs checked, its credential and that of its virtual hub made.
// Returns the credential of each account's subscription.
std::map<std::string, py::object> account_credentials(py::object common, py::object ctx, py::object subscriptionMap,
                                                      py::object accounts) {
    std::map<std::string, py::object> creds;
    for (py::handle account : accounts) {
        py::object vnets = common.attr("getSubscriptionVnets")(account);
        if (py::len(vnets) == 0) continue;
        for (auto kv : py::dict(vnets)) check_cidrs(kv.first, kv.second);
        py::object sub = account[k("arm_subscription_id")];
        creds[S(sub)] = credential_for(ctx, subscriptionMap, sub, "account");
        py::object vwan = account[k("vwan")];
        if (xvb::truthy(vwan)) credential_for(ctx, subscriptionMap, vwan[k("subscription_id")], "virtual hub");
    }
    return creds;
}

// One account's pass: its subscription's VNets listed once, and each VNet the YAML names changed. A
// name no VNet holds, or one that VNets of several resource groups hold, is an error and that name is
// left alone.
void change_account(py::object self, py::object common, py::object manager, py::object args, py::dict settings,
                    py::handle account, std::map<std::string, py::object> &creds) {
    py::object vnets = common.attr("getSubscriptionVnets")(account);
    if (py::len(vnets) == 0) return;
    py::object sub = account[k("arm_subscription_id")];
    xvb::Place working_in("subscription " + S(sub));
    common.attr("logSubscription")(sub);
    settings["vwan"] = account[k("vwan")];
    py::object cred = creds[S(sub)];
    py::list listed;
    bool ok = xvb::guard([&] { listed = py::list(xvb::network_client(self, cred).attr("virtual_networks").attr("list_all")()); },
                         [&](py::object e) {
                             std::string names;
                             for (auto kv : py::dict(vnets)) names += (names.empty() ? "" : ", ") + S(kv.first);
                             log().error("**Error** subscription " + S(sub) + ": VNets not listed, vnet(s) " +
                                         xvb::one_log_line(names) + " not changed: " +
                                         xvb::one_log_line(xvb::mask_known(S(e))));
                         });
    if (!ok) return;
    std::map<std::string, std::vector<py::object>> index = vnets_by_name(listed);
    py::dict several = xvb::names_in_several_groups(listed, vnets, common.attr("RG_I"));
    for (auto kv : py::dict(vnets)) {
        py::object name = py::reinterpret_borrow<py::object>(kv.first);
        std::string shown = xvb::one_log_line(S(name));
        auto found = index.find(S(name));
        if (found == index.end()) {
            for (const std::string &line : xvb::missing_vnet_lines(py::make_tuple(name), listed, sub))
                log().error("**Error** " + line);
            continue;
        }
        if (several.contains(name)) {
            log().error("**Error** vnet " + shown + " is held by more than one resource group (" +
                        xvb::one_log_line(xvb::group_list(several[name])) + "), not changed");
            continue;
        }
        change_one(common, manager, args, kv.second, settings, found->second.front());
    }
}

void run() {
    py::object args = parse_options();
    py::object self = self_module();
    py::object common = self.attr("common");

    py::object accounts_data;
    py::object plan = checked_plan(self, common, S(args.attr("file_path")), accounts_data);
    std::pair<std::string, py::object> held = log_and_lock(common, plan, accounts_data);
    const std::string &folder = held.first;

    py::object manager = self.attr("VnetManager");
    py::object ctx = self.attr("ConfigContext")();
    bool dryRun = xvb::truthy(args.attr("dry_run"));
    if (dryRun) {
        manager.attr("setDryRun")();
        ctx.attr("setDryRun")();
    }
    py::dict settings = run_settings(plan, accounts_data, ctx, folder);

    py::object accounts;
    xvb::guard([&] { accounts = plan.attr("getAccountList")(accounts_data); },
               [&](py::object e) { refuse_logged("**Error** " + S(e)); });
    std::map<std::string, py::object> creds = account_credentials(common, ctx, settings["subscriptionMap"], accounts);

    // what an interrupted run took down comes back first, whichever direction this run goes; a record
    // that cannot be used (or kept) ends the run here, before any change, the file left as it is
    xvb::guard([&] { recover(self, ctx, settings, folder, S(settings["recordFile"]), dryRun); },
               [&](py::object e) {
                   log().error("**Error** " + xvb::one_log_line(xvb::mask_known(S(e))));
                   xvb::sys_exit(xvb::process_exit_status());
               });

    for (py::handle account : accounts) change_account(self, common, manager, args, settings, account, creds);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_vnet_cidr_ops, m) {
    m.doc() = "The command that adds CIDRs to (or removes them from) the address space of every VNet a YAML file "
              "names, keeping their peerings and virtual-hub connections consistent.";
    for (const char *name : {"argparse", "logging", "logging.config", "os.path", "sys"}) xvb::imp(name);
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("ClusterVnetCidrPlan") = xvb::attr_of("xv.arm.imp.VnetCidrPlanImpl", "ClusterVnetCidrPlan");
    m.attr("MigrateVnetCidrPlan") = xvb::attr_of("xv.arm.imp.VnetCidrPlanImpl", "MigrateVnetCidrPlan");
    m.attr("VnetManager") = xvb::attr_of("xv.arm.vnetkeeper", "VnetManager");
    m.attr("ProcessExitStatus") = xvb::attr_of("xv.core.ProcessExitStatus", "ProcessExitStatus");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.def("main", &run, "Adds CIDRs to (or with --delete removes them from) the VNets a YAML file names.");
}
