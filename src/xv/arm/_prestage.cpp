// xv.arm._prestage: the Azure pre-staging command. For every listed VNet of every listed
// subscription it has PreStage create the pre-stage default route table and put the subnets without
// a route table under it; with --revert it takes them off the table and deletes the table.
//
// Everything that can be known wrong before a change is refused first, with one line and status 1:
// the YAML (missing, unreadable, not a mapping, wrong label, a key read without a default) and every
// listed subscription's credential and login. A listed name held by VNets of several resource groups
// is an ERROR and none of them is touched.
#include "armlisted.hpp"
#include "azure.hpp"
#include "yamlinput.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *MODULE = "xv.arm._prestage";
constexpr const char *COMMAND = "xv.arm.prestage";

xvb::Log log() { return xvb::Log(MODULE); }
py::object self_module() { return xvb::imp(MODULE); }
py::object mod(const char *name) { return self_module().attr(name); }

py::object parse_options() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")(
        "prog"_a = "python -m xv.arm.prestage",
        "description"_a = "Associate subnet without UDR to a default route table with route propagation enable");
    p.attr("add_argument")("--s3_yaml_download", "help"_a = "a list of comma separated strings in the form: "
                                                             "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    p.attr("add_argument")("--yaml_file", "help"_a = "specify input <yaml_file>");
    p.attr("add_argument")("--revert", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "revert subnet to default route table association");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run prestaging logic and show what will be done");
    return p.attr("parse_args")();
}

// The keys this command and the global-option reader index without a default.
void check_keys(py::handle data, const std::string &path) {
    xvb::need_key(data, "config", path, "config");
    if (!xvb::is_dict(data["config"])) xvb::bad_input("YAML File " + path + ": missing config");
    xvb::need_key(xvb::get(data, "quorvane"), "tf_controller_access", path, "quorvane.tf_controller_access");
    xvb::need_key(data["terraform"], "tf_cloud", path, "terraform.tf_cloud");
    xvb::need_key(data["terraform"], "module_name", path, "terraform.module_name");
    xvb::need_key(xvb::get(data, "alert"), "check_gateway_existence", path, "alert.check_gateway_existence");
    for (py::handle account : xvb::need_list(data, "account_info", path)) {
        xvb::need(account, "subscription_id", path, "account_info.subscription_id");
        for (py::handle vnet : xvb::need_list(account, "vnets", path, "account_info.vnets"))
            xvb::need(vnet, "vnet_name", path, "account_info.vnets.vnet_name");
    }
}

// Every listed subscription's credential, each checked with one token before anything changes.
py::dict credentials(py::handle data) {
    py::object context = mod("ConfigContext")();
    py::dict found;
    for (py::handle account : data["account_info"]) {
        py::object sub = account["subscription_id"];
        if (xvb::truthy(found.attr("__contains__")(sub))) continue;
        py::object cred = context.attr("generateAzureCredential")(sub);
        if (cred.is_none()) {
            log().fault("no Azure credential for subscription " + xvb::str(sub));
            xvb::sys_exit(1);
        }
        py::object scope = xvb::attr_of("xv.arm.res.ConfigContext", "MANAGEMENT_SCOPE");
        xvb::guard([&] { cred.attr("getCSC")().attr("get_token")(scope); },
                   [&](py::object e) {
                       log().fault("Azure login for subscription " + xvb::str(sub) + " refused: " + xvb::str(e));
                       xvb::sys_exit(1);
                   });
        found[sub] = cred;
    }
    return found;
}

// The listed names held by VNets of more than one resource group, each logged once as an ERROR.
py::dict ambiguous_names(const py::list &vnets, const py::set &listed, py::handle rg_i) {
    py::dict ambiguous = xvb::names_in_several_groups(vnets, listed, rg_i);
    for (auto kv : ambiguous)
        log().fault("VNet name " + xvb::str(kv.first) + " used in resource groups " + xvb::group_list(kv.second) +
                    " -- none of them pre-staged");
    return ambiguous;
}

void prestage_subscription(py::handle account, py::dict &settings, py::handle cred, bool revert) {
    py::object common = mod("Common"), prestage = mod("PreStage"), survey = mod("SurveyLib");
    py::object sub = account["subscription_id"];
    common.attr("logSubscription")(sub);
    settings["subscriptionId"] = sub;
    py::object client = xvb::arm_client(self_module(), "NetworkManagementClient", cred.attr("getCSC")(),
                                        cred.attr("getSubId")());
    py::set listed;
    for (py::handle v : account["vnets"]) listed.add(v["vnet_name"]);
    py::list vnets(client.attr("virtual_networks").attr("list_all")());
    py::dict ambiguous = ambiguous_names(vnets, listed, survey.attr("RG_I"));

    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!xvb::truthy(listed.attr("__contains__")(name)) || xvb::truthy(ambiguous.attr("__contains__")(name)))
            continue;
        if (xvb::truthy(settings["check_gateway_existence"]) &&
            xvb::truthy(survey.attr("discoverSpokeGw")(cred, vnet)))
            continue;
        py::object suffix = settings["default_route_table"];
        if (suffix.is_none()) continue;
        py::str table(xvb::str(name) + "-" + xvb::str(suffix));
        py::object rev = py::bool_(revert);
        if (!revert) {
            prestage.attr("createRoutingTable")(settings, rev, client, vnet, table);
            prestage.attr("updateSubnetAssociation")(settings, rev, client, vnet, table);
        } else {
            prestage.attr("updateSubnetAssociation")(settings, rev, client, vnet, table);
            prestage.attr("createRoutingTable")(settings, rev, client, vnet, table);
        }
    }
}

void main_() {
    py::object args = parse_options();
    py::object common = mod("Common");
    std::string path = xvb::choose_yaml(mod("Aws"), args);
    if (!xvb::is_file(path)) xvb::bad_input("YAML File " + path + " does not exist");
    py::object data = xvb::load_yaml_mapping(common, path);
    xvb::need_key(xvb::get(data, "terraform"), "terraform_output", path, "terraform.terraform_output");

    xvb::full_log_setup(common, data, COMMAND);
    common.attr("expectYamlType")(data, "AZURE");
    check_keys(data, path);
    bool revert = xvb::truthy(args.attr("revert"));
    if (xvb::truthy(args.attr("dry_run"))) mod("PreStage").attr("setDryRun")();

    py::dict settings;
    settings["allow_vnet_cidrs"] = common.attr("getAllowVpcCidr")(data);
    settings["subscriptionMap"] = common.attr("getAzureSubscriptionInfo")(data);
    settings["ctrl_private_ip"] = common.attr("getControllerPrivateIp")(data);
    settings["default_route_table"] = common.attr("getPreStageDefaultRoutingTable")(data);
    mod("ConfigContext")().attr("setSubscriptionMap")(settings["subscriptionMap"]);
    common.attr("readGlobalConfigOption")(data, settings);

    py::dict creds = credentials(data);
    for (py::handle account : data["account_info"])
        prestage_subscription(account, settings, creds[account["subscription_id"]], revert);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_prestage, m) {
    // The collaborators, bound under the names the command looks them up by.
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("Aws") = xvb::attr_of("xv.aws", "Aws");
    m.attr("PreStage") = xvb::attr_of("xv.arm.prestagekit", "PreStage");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.def("main", &main_, "Runs the Azure pre-staging (or its revert with --revert) from the command line.");
}
