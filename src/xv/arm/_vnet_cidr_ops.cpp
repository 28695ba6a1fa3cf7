// xv.arm._vnet_cidr_ops: the YAML-driven VNet CIDR command. It widens (or with --delete narrows) the
// address space of every VNet that a "VNET_CIDR_OPS" or "AZURE" YAML names, through
// VnetManager.updateVnetCidr, which keeps peerings and virtual-hub connections consistent.
//
// Before any Azure request the whole input is checked: the YAML's shape, a credential for every
// account with VNets (and for the subscription of its virtual hub), every CIDR in strict form. Bad
// input ends with one line and status 1. Each account's VNets are listed once; a VNet name held by
// two VNets of the subscription is an error and that VNet is left alone.
#include "azure.hpp"
#include "yamlinput.hpp"

#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *MODULE = "xv.arm._vnet_cidr_ops";
constexpr const char *COMMAND = "xv.arm.vnet_cidr_ops";
constexpr const char *LABEL_ALERT = "**Alert** expecting VNET_CIDR_OPS or AZURE type yaml";

std::string S(py::handle o) { return xvb::str(o); }
py::str k(const char *key) { return py::str(key); }
bool has(py::handle mapping, const char *key) { return xvb::truthy(mapping.attr("__contains__")(key)); }
xvb::Log log() { return xvb::Log("xv"); }

py::object parse_options() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")("description"_a = "add qrvn_cidr to vnet");
    p.attr("add_argument")("file_path", "metavar"_a = "yaml_file_path");
    p.attr("add_argument")("--delete", "action"_a = "store_true", "default"_a = false, "help"_a = "remove given cidrs");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run vnet_cidr_ops logic and show what will be done");
    return p.attr("parse_args")();
}

// Bad input once logging is set up: one ERROR line, status 1.
[[noreturn]] void refuse_logged(const std::string &text) {
    log().error(text);
    xvb::sys_exit(1);
}

// ---- the YAML's shape (before logging: one line on standard output, status 1) -------------------

std::string entry_name(const char *list, int index) { return std::string(list) + " entry " + std::to_string(index); }

// A "vwan" value: empty, or a mapping with the hub's subscription, resource group and name.
void check_vwan(py::handle entry, const std::string &path, const std::string &where) {
    py::object vwan = xvb::get(entry, "vwan");
    if (!xvb::truthy(vwan)) return;
    for (const char *key : {"subscription_id", "resource_group", "vhub"})
        xvb::need_key(vwan, key, path, std::string(key) + " of vwan of " + where);
}

void check_cluster_yaml(py::handle data, const std::string &path) {
    xvb::need(data, "log_output", path);
    int i = 0;
    for (py::handle entry : xvb::need_list(data, "vnet_cidr", path)) {
        std::string where = entry_name("vnet_cidr", ++i);
        for (const char *key : {"arm_subscription_id", "arm_directory_id", "arm_application_id",
                                "arm_application_secret_env"})
            xvb::need(entry, key, path, std::string(key) + " of " + where);
        check_vwan(entry, path, where);
        py::object vnets = xvb::get(entry, "vnets");
        if (!vnets.is_none() && !xvb::is_dict(vnets))
            xvb::bad_input("YAML File " + path + ": vnets of " + where + " must map VNet names to CIDRs");
    }
}

void check_azure_yaml(py::handle data, const std::string &path) {
    xvb::need(xvb::need(data, "terraform", path), "terraform_output", path, "terraform_output of terraform");
    int i = 0;
    for (py::handle entry : xvb::need_list(data, "account_info", path)) {
        std::string where = entry_name("account_info", ++i);
        xvb::need(entry, "subscription_id", path, "subscription_id of " + where);
        check_vwan(entry, path, where);
        py::object vnets = xvb::get(entry, "vnets");
        if (vnets.is_none()) continue;
        if (!xvb::is_list(vnets)) xvb::bad_input("YAML File " + path + ": vnets of " + where + " must be a list");
        for (py::handle vnet : vnets) {
            py::object name = xvb::need(vnet, "vnet_name", path, "vnet_name of a vnet of " + where);
            xvb::need(vnet, "qrvn_cidr", path, "qrvn_cidr of vnet " + S(name) + " of " + where);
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
std::map<std::string, std::vector<py::object>> vnets_by_name(py::object client) {
    std::map<std::string, std::vector<py::object>> index;
    for (py::handle vnet : client.attr("virtual_networks").attr("list_all")())
        index[S(vnet.attr("name"))].push_back(py::reinterpret_borrow<py::object>(vnet));
    return index;
}

void main_() {
    py::object args = parse_options();
    py::object self = xvb::imp(MODULE);
    py::object common = self.attr("common");

    std::string file_path = S(args.attr("file_path"));
    if (!xvb::is_file(file_path)) xvb::bad_input("YAML File does not exist");
    py::object accounts_data = xvb::load_yaml_mapping(common, file_path);

    py::object label = common.attr("getLabel")(accounts_data);
    py::object plan;
    if (label.equal(py::str("VNET_CIDR_OPS"))) {
        check_cluster_yaml(accounts_data, file_path);
        plan = self.attr("ClusterVnetCidrPlan")();
    } else if (label.equal(py::str("AZURE"))) {
        check_azure_yaml(accounts_data, file_path);
        plan = self.attr("MigrateVnetCidrPlan")();
    } else {
        xvb::bad_input(LABEL_ALERT);
    }

    py::object config = plan.attr("intLogLocation")(accounts_data).attr("logging_config");
    config[k("handlers")][k("consoleHandler")][k("level")] = xvb::attr_of("logging", "INFO");
    xvb::attr_of("logging.config", "dictConfig")(config);
    common.attr("logCommandOptions")(std::string(COMMAND) + " " + xvb::argv_text());

    py::object manager = self.attr("VnetManager");
    py::object ctx = self.attr("ConfigContext")();
    if (xvb::truthy(args.attr("dry_run"))) {
        manager.attr("setDryRun")();
        ctx.attr("setDryRun")();
    }
    py::dict settings;
    py::object subscriptionMap = plan.attr("getVnetCidrSubscriptionInfo")(accounts_data);
    settings["subscriptionMap"] = subscriptionMap;
    ctx.attr("setSubscriptionMap")(subscriptionMap);

    py::object accounts;
    xvb::guard([&] { accounts = plan.attr("getAccountList")(accounts_data); },
               [&](py::object e) { refuse_logged("**Error** " + S(e)); });

    // Every account with VNets: its CIDRs, its credential and that of its virtual hub.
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

    for (py::handle account : accounts) {
        py::object vnets = common.attr("getSubscriptionVnets")(account);
        if (py::len(vnets) == 0) continue;
        py::object sub = account[k("arm_subscription_id")];
        common.attr("logSubscription")(sub);
        settings["vwan"] = account[k("vwan")];
        py::object cred = creds[S(sub)];
        py::object client = xvb::arm_client(self, "NetworkManagementClient", cred.attr("getCSC")(), cred.attr("getSubId")());
        auto index = vnets_by_name(client);
        for (auto kv : py::dict(vnets)) {
            py::object name = py::reinterpret_borrow<py::object>(kv.first);
            auto found = index.find(S(name));
            if (found == index.end()) {
                log().error("**Error** vnet " + S(name) + " not found");
                continue;
            }
            if (found->second.size() > 1) {
                std::string groups;
                for (const auto &v : found->second)
                    groups += (groups.empty() ? "" : ", ") + S(v.attr("id").attr("split")("/")[common.attr("RG_I")]);
                log().error("**Error** vnet " + S(name) + " is held by more than one resource group (" + groups +
                            "), not changed");
                continue;
            }
            py::object vnet = found->second.front();
            common.attr("logVnetHeader")(vnet);
            manager.attr("updateVnetCidr")(args, kv.second, settings, vnet);
        }
    }
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_vnet_cidr_ops, m) {
    for (const char *name : {"argparse", "logging", "logging.config", "os.path", "sys"}) xvb::imp(name);
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("ClusterVnetCidrPlan") = xvb::attr_of("xv.arm.imp.VnetCidrPlanImpl", "ClusterVnetCidrPlan");
    m.attr("MigrateVnetCidrPlan") = xvb::attr_of("xv.arm.imp.VnetCidrPlanImpl", "MigrateVnetCidrPlan");
    m.attr("VnetManager") = xvb::attr_of("xv.arm.vnetkeeper", "VnetManager");
    m.attr("ProcessExitStatus") = xvb::attr_of("xv.core.ProcessExitStatus", "ProcessExitStatus");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.def("main", &main_, "Adds CIDRs to (or with --delete removes them from) the VNets a YAML file names.");
}
