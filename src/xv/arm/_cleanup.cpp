// xv.arm._cleanup: the Azure cleanup command, the last step of a migration. Per subscription it
// removes the account's revert record (locally and in the S3 store); per listed VNet it removes, in
// this order, the VNet's lock (when asked), the original route tables the staged copies replaced,
// the pre-staging route table, the peerings to ExpressRoute peers and the VNet's own ExpressRoute
// gateway.
//
// Wrong input ends the run with one line and status 1 before anything is deleted, and so does a
// subscription without credential or whose login is refused: all are checked before the first
// change. A failure that stops a subscription or a VNet is logged and the next one follows; the run
// ends with the process exit status, never a traceback.
#include "azure.hpp"
#include "masking.hpp"
#include "yamlinput.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *MODULE = "xv.arm._cleanup";
constexpr const char *MASK = "************";

xvb::Log log() { return xvb::Log("xv"); }
py::object self_module() { return xvb::imp(MODULE); }
py::object mod(const char *name) { return self_module().attr(name); }
std::string S(py::handle o) { return xvb::str(o); }

py::object parse_options() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")("prog"_a = "python -m xv.arm.cleanup",
                                                              "description"_a = "Delete origin UDRs, and Peerings");
    p.attr("add_argument")("--s3_yaml_download", "help"_a = "a list of comma separated strings in the form: "
                                                             "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    p.attr("add_argument")("--yaml_file", "help"_a = "specify input <yaml_file>");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run cleanup logic and show what will be done");
    return p.attr("parse_args")();
}

// A key the command compares as a text (subscription ids, VNet names).
void need_text(py::handle mapping, const char *key, const std::string &path, const std::string &name) {
    if (!xvb::is_str(xvb::need(mapping, key, path, name)))
        xvb::bad_input("YAML File " + path + ": " + name + " must be a text");
}

// The keys the command walks without a default; with account folders named after the accounts,
// every account needs its name.
void check_accounts(py::handle data, const std::string &path) {
    py::object folder = xvb::get(xvb::get(data, "terraform", py::dict()), "account_folder");
    bool by_name = xvb::is_str(folder) && S(py::str(folder).attr("lower")()) == "name";
    size_t i = 0;
    for (py::handle account : xvb::need_list(data, "account_info", path)) {
        std::string where = "account_info[" + std::to_string(i++) + "]";
        need_text(account, "subscription_id", path, where + ".subscription_id");
        if (by_name) xvb::need(account, "account_name", path, where + ".account_name");
        size_t j = 0;
        for (py::handle vnet : xvb::need_list(account, "vnets", path, where + ".vnets"))
            need_text(vnet, "vnet_name", path, where + ".vnets[" + std::to_string(j++) + "].vnet_name");
    }
}

// The steps the cleanup section chooses: a list of step names, or none (every step).
void check_steps(py::handle data, const std::string &path) {
    py::object section = xvb::get(data, "cleanup");
    if (!xvb::is_dict(section)) return;
    py::object resources = xvb::get(section, "resources");
    if (!resources.is_none() && !xvb::is_list(resources))
        xvb::bad_input("YAML File " + path + ": cleanup.resources must be a list");
}

// The client secret a credential record names (through its environment variable), or "".
std::string client_secret(py::handle record) {
    py::object name = xvb::get(record, "secret_env");
    if (!xvb::is_str(name)) return std::string();
    py::object value = xvb::attr_of("os", "environ").attr("get")(name);
    return xvb::is_str(value) ? S(value) : std::string();
}

// Every account's credential record and credential, each with one token, before the first change.
py::dict check_credentials(py::handle data, py::handle settings) {
    py::object common = mod("Common"), context = mod("ConfigContext")();
    py::object scope = xvb::attr_of("xv.arm.res.ConfigContext", "MANAGEMENT_SCOPE");
    py::dict creds;
    for (py::handle account : data["account_info"]) {
        py::object sub = account["subscription_id"];
        if (xvb::truthy(creds.attr("__contains__")(sub))) continue;
        py::object record = common.attr("getSubscription")(settings["subscriptionMap"], sub, account);
        py::object cred = record.is_none() ? py::object(py::none()) : context.attr("generateAzureCredential")(sub);
        if (cred.is_none()) {
            common.attr("logSubscription")(sub);
            log().warning("**Alert** missing Azure credential for " + S(sub));
            xvb::sys_exit(1);
        }
        // The identity service's refusal spans several lines (help links); its first says why. Should
        // it ever quote the client secret, the mask stands in its place.
        xvb::guard([&] { cred.attr("getCSC")().attr("get_token")(scope); },
                   [&](py::object e) {
                       py::list lines = py::str(e).attr("splitlines")();
                       std::string why = py::len(lines) ? S(lines[0]) : S(e);
                       log().fault("Azure login for subscription " + S(sub) +
                                   " refused: " + xvb::mask_secrets(why, {client_secret(record)}, MASK));
                       xvb::sys_exit(1);
                   });
        creds[sub] = cred;
    }
    return creds;
}

bool wants(py::handle settings, const char *step) {
    py::object resources = settings["cleanup_resources"];
    return resources.is_none() || xvb::truthy(resources.attr("__contains__")(step));
}

// The steps of one listed VNet, in their order.
void clean_vnet(py::handle settings, py::handle sub, py::handle cred, py::handle client, py::handle vnet,
                py::handle routeTables) {
    py::object cleanup = mod("CleanUp"), cutover = mod("TrafficCutover");
    if (py::object(settings["delete_vnet_lock"]).equal(py::bool_(true))) cutover.attr("deleteVnetLock")(cred, vnet);

    py::dict originals;
    cleanup.attr("lookupOrgRoutingTable")(client, vnet, originals, routeTables);
    log().info("- Delete original route tables");
    py::object rg = py::str(vnet.attr("id")).attr("split")("/")[mod("SurveyLib").attr("RG_I")];
    for (auto kv : originals) cleanup.attr("deleteRoutingTable")(client, rg, kv.first);
    py::object suffix = settings["default_route_table"];
    if (!suffix.is_none())
        cleanup.attr("deleteRoutingTable")(client, rg, py::str(S(vnet.attr("name")) + "-" + S(suffix)));

    if (wants(settings, "PEERING"))
        cleanup.attr("deletePeeringsToPeerWithVngEr")(settings, sub, vnet, client, "exclude"_a = "qv-peer-");
    if (wants(settings, "VNG_ER")) cleanup.attr("deleteVngInVnet")(client, cred, vnet, cutover.attr("ER"));
}

// The account folder's revert record, removed locally and in the S3 store: the cut-over is final.
void remove_revert_record(py::handle data, const std::string &path, py::handle account, py::handle settings) {
    py::object common = mod("Common"), terraform = mod("Terraform");
    py::object sub = account["subscription_id"];
    py::object record = common.attr("getSubscription")(settings["subscriptionMap"], sub, account);
    py::object folder = common.attr("getTargetLocation")(record, data);
    common.attr("setupTargetFolder")(data, path, folder);
    terraform.attr("setTrafficCutoverTargetFolder")();
    if (!xvb::truthy(terraform.attr("isRevertInfoExist")())) {
        log().warning("**Alert** revert.json NOT found for account " + S(sub));
        return;
    }
    terraform.attr("deleteRevertInfo")();
    py::str name(S(mod("Globals").attr("getRelativeTmpPath")()) + "/revert.json");
    mod("Aws").attr("deleteBucketObj")(data, folder, name);
}

// One subscription: its listings, its revert record, then its listed VNets. A failure before the
// first VNet (the client, a listing, the revert record) stops the subscription and leaves its VNets
// alone, so a revert record that could not be removed never outlives the tables it would restore;
// a failure inside a VNet's steps stops that VNet only.
void clean_subscription(py::handle data, const std::string &path, py::handle account, py::dict &settings,
                        py::handle cred) {
    py::object sub = account["subscription_id"];
    mod("Common").attr("logSubscription")(sub);
    py::set names;
    for (py::handle v : account["vnets"]) names.add(v["vnet_name"]);
    py::object client;
    py::list vnets, routeTables;
    bool ready = xvb::guard(
        [&] {
            // The subscription's VNets and route tables, each listed once for all its VNets, read
            // before the first change: a subscription Azure will not list keeps its revert record.
            client = xvb::arm_client(self_module(), "NetworkManagementClient", cred.attr("getCSC")(),
                                     cred.attr("getSubId")());
            vnets = py::list(client.attr("virtual_networks").attr("list_all")());
            routeTables = py::list(client.attr("route_tables").attr("list_all")());
            remove_revert_record(data, path, account, settings);
            settings["subscriptionId"] = sub;
        },
        [&](py::object e) { log().fault("cleanup of subscription " + S(sub) + " stopped: " + S(e)); });
    if (!ready) return;

    for (py::handle vnet : vnets) {
        if (!xvb::truthy(names.attr("__contains__")(vnet.attr("name")))) continue;
        xvb::guard([&] { clean_vnet(settings, sub, cred, client, vnet, routeTables); },
                   [&](py::object e) {
                       log().fault("cleanup of VNet " + S(vnet.attr("name")) + " stopped: " + S(e));
                   });
    }
}

void main_() {
    py::object args = parse_options();
    py::object common = mod("Common");
    std::string path = xvb::choose_yaml(mod("Aws"), args);
    py::object data = xvb::load_yaml_mapping(common, path);
    common.attr("expectYamlType")(data, "AZURE");
    xvb::need_key(xvb::get(data, "terraform"), "terraform_output", path, "terraform.terraform_output");
    check_accounts(data, path);
    check_steps(data, path);

    xvb::full_log_setup(common, data, "xv.arm.cleanup");
    if (!xvb::truthy(data.attr("__contains__")("cleanup"))) {
        log().error("Cleanup section in YAML File does not exist");
        xvb::sys_exit(1);
    }
    if (xvb::truthy(args.attr("dry_run")))
        for (const char *name : {"CleanUp", "TrafficCutover", "Terraform", "Aws"}) mod(name).attr("setDryRun")();

    py::dict settings;
    settings["allow_vnet_cidrs"] = common.attr("getAllowVpcCidr")(data);
    settings["subscriptionMap"] = common.attr("getAzureSubscriptionInfo")(data);
    settings["ctrl_private_ip"] = common.attr("getControllerPrivateIp")(data);
    settings["default_route_table"] = common.attr("getPreStageDefaultRoutingTable")(data);
    settings["cleanup_resources"] = common.attr("getCleanupResources")(data);
    settings["delete_vnet_lock"] = common.attr("getCUDeleteVnetLock")(data);
    mod("ConfigContext")().attr("setSubscriptionMap")(settings["subscriptionMap"]);

    py::dict creds = check_credentials(data, settings);
    for (py::handle account : data["account_info"])
        clean_subscription(data, path, account, settings, creds[account["subscription_id"]]);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_cleanup, m) {
    // The collaborators, bound under the names the command looks them up by.
    m.attr("CleanUp") = xvb::attr_of("xv.arm.teardownlib", "CleanUp");
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("TrafficCutover") = xvb::attr_of("xv.arm.cutoverlib", "TrafficCutover");
    m.attr("Aws") = xvb::attr_of("xv.aws", "Aws");
    m.attr("ProcessExitStatus") = xvb::attr_of("xv.core.ProcessExitStatus", "ProcessExitStatus");
    m.attr("Terraform") = xvb::attr_of("xv.arm.terraform", "Terraform");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("Globals") = xvb::attr_of("xv.arm.res.Globals", "Globals");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.def("main", &main_, "Runs the Azure cleanup from the command line.");
}
