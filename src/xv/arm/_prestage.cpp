// xv.arm._prestage: the Azure pre-staging command. For every listed VNet of every listed
// subscription it has PreStage create the pre-stage default route table and put the subnets without
// a route table under it; with --revert it takes them off the table and deletes the table.
//
// Everything that can be known wrong before a change is refused first, with one line and status 1:
// the YAML (missing, unreadable, not a mapping, wrong label, a key read without a default, a value of
// the wrong type or form), a second run on the same output folder (one run at a time: a lock in the
// log folder), and every listed subscription's credential and login. The command writes nothing into
// account folders (its logs and lock go to <terraform_output>/log), so entries that share an
// account_name, or a work-folder tag, are no concern of its own. After that a failing Azure call,
// or a VNet whose name or resource group cannot be used in a request, is an ERROR naming the VNet:
// that VNet stops, the others go on, the run ends 40. A listed name that no VNet of the subscription
// holds (names compared exactly), or that VNets of several resource groups hold, is an ERROR and no
// VNet is touched for it.
#include "armcommand.hpp"
#include "armids.hpp"
#include "armlisted.hpp"
#include "armlogin.hpp"
#include "armnames.hpp"
#include "azure.hpp"
#include "folders.hpp"
#include "options.hpp"
#include "yamlinput.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE("xv.arm._prestage");
constexpr const char *COMMAND = "xv.arm.prestage";

py::object parse_options() {
    xvb::Options p(COMMAND, "Associate subnet without UDR to a default route table with route propagation enable");
    p.s3_yaml_download()
        .yaml_file()
        .revert("revert subnet to default route table association")
        .dry_run("Dry run prestaging logic and show what will be done");
    return p.parse();
}

// The keys this command and the global-option reader index without a default, and the type and
// form of every value the run uses, before the first request: one line naming the key, status 1.
void check_keys(py::handle data, const std::string &path) {
    const std::string where = "YAML File " + path + ": ";
    xvb::need_key(data, "config", path, "config");
    if (!xvb::is_dict(data["config"])) xvb::bad_input("YAML File " + path + ": missing config");
    xvb::need_key(xvb::get(data, "quorvane"), "tf_controller_access", path, "quorvane.tf_controller_access");
    xvb::need_key(data["terraform"], "tf_cloud", path, "terraform.tf_cloud");
    xvb::need_key(data["terraform"], "module_name", path, "terraform.module_name");
    xvb::need_key(xvb::get(data, "alert"), "check_gateway_existence", path, "alert.check_gateway_existence");
    // its value is read for its truth: the loader's switch table refuses a text that says otherwise
    py::object module_name = data["terraform"]["module_name"];
    if (!module_name.is_none()) {
        std::string why = xvb::folder_name_problem(module_name, "terraform.module_name");
        if (!why.empty()) xvb::bad_input(where + why);
    }
    py::object prestage = xvb::get(data, "prestage");
    if (!prestage.is_none() && !xvb::is_dict(prestage)) xvb::bad_input(where + "prestage must be a mapping");
    // a missing section reads as a missing value, as the settings reader takes it: no pre-stage table
    py::object suffix = xvb::is_dict(prestage) ? xvb::get(prestage, "default_route_table") : py::object(py::none());
    if (!suffix.is_none()) {
        bool number = py::isinstance<py::int_>(suffix) && !py::isinstance<py::bool_>(suffix);
        if (!xvb::is_str(suffix) && !number)
            xvb::bad_input(where + "prestage.default_route_table must be text, not " + xvb::shown_name(suffix));
        // the table's name is "<VNet>-<this>": this must end it as a valid Azure name ends
        std::string why = xvb::arm_resource_name_problem(py::str("x-" + xvb::str(suffix)));
        if (!why.empty())
            xvb::bad_input(where + "prestage.default_route_table " + xvb::shown_name(suffix) +
                           " cannot end a route-table name: it " + why);
    }
    py::object creds = xvb::get(data, "azure_cred");
    if (xvb::is_dict(creds)) {
        for (auto kv : py::reinterpret_borrow<py::dict>(creds)) {
            std::string name = "azure_cred." + xvb::str(kv.first);
            if (!xvb::is_dict(kv.second)) xvb::bad_input(where + name + " must be a mapping");
            for (const char *key : {"arm_application_secret_env", "arm_application_id", "arm_directory_id"}) {
                py::object v = xvb::get(kv.second, key);
                if (!v.is_none() && (!xvb::is_str(v) || !xvb::truthy(v)))
                    xvb::bad_input(where + name + "." + key + " must be text, not " + xvb::shown_name(v));
            }
            py::object ids = xvb::get(kv.second, "arm_subscription_id");
            if (xvb::str(kv.first) == "quorvane" || ids.is_none()) continue;
            if (!xvb::is_list(ids)) xvb::bad_input(where + name + ".arm_subscription_id must be a list of subscription ids");
            for (py::handle id : ids) {
                std::string why = xvb::guid_problem(id);
                if (!why.empty()) xvb::bad_input(where + name + ".arm_subscription_id " + why);
            }
        }
    }
    size_t i = 0;
    for (py::handle account : xvb::need_list(data, "account_info", path)) {
        std::string at = "account_info[" + std::to_string(i++) + "]";
        if (!xvb::is_dict(account)) xvb::bad_input(where + at + " must be a mapping");
        py::object sub = xvb::need(account, "subscription_id", path, "account_info.subscription_id");
        std::string why = xvb::guid_problem(sub);
        if (!why.empty()) xvb::bad_input(where + at + ".subscription_id " + why);
        py::object account_name = xvb::get(account, "account_name");
        if (!account_name.is_none()) {
            why = xvb::folder_name_problem(account_name, at + ".account_name");
            if (!why.empty()) xvb::bad_input(where + why);
        }
        size_t j = 0;
        for (py::handle vnet : xvb::need_list(account, "vnets", path, "account_info.vnets")) {
            std::string vat = at + ".vnets[" + std::to_string(j++) + "]";
            if (!xvb::is_dict(vnet)) xvb::bad_input(where + vat + " must be a mapping");
            py::object name = xvb::need(vnet, "vnet_name", path, "account_info.vnets.vnet_name");
            if (!xvb::is_str(name) || !xvb::truthy(name))
                xvb::bad_input(where + vat + ".vnet_name must be text, not " + xvb::shown_name(name));
        }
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
        xvb::require_azure_login(sub, cred.is_none() ? py::object(py::none()) : py::object(cred.attr("getCSC")()),
                                 MODULE);
        found[sub] = cred;
    }
    return found;
}

// The listed names held by VNets of more than one resource group, each logged once as an ERROR.
py::dict ambiguous_names(const py::list &vnets, const py::set &listed, py::handle rg_i) {
    py::dict ambiguous = xvb::names_in_several_groups(vnets, listed, rg_i);
    for (auto kv : ambiguous)
        log().fault("VNet name " + xvb::one_log_line(xvb::str(kv.first)) + " used in resource groups " +
                    xvb::one_log_line(xvb::group_list(kv.second)) + " -- none of them pre-staged");
    return ambiguous;
}

// One listed VNet: its checks and the two PreStage calls in the direction's order. A name that
// cannot be used, or a failing call, is an ERROR naming the VNet; it stops this VNet only.
void prestage_vnet(py::handle vnet, py::dict &settings, py::handle cred, py::handle client, bool revert) {
    py::object prestage = mod("PreStage"), survey = mod("SurveyLib");
    py::object name = vnet.attr("name");
    std::string why = xvb::vnet_problem(vnet);
    if (!why.empty()) {
        log().fault("VNet " + xvb::shown_name(name) + ": " + why + " -- skipped");
        return;
    }
    std::string rg = xvb::str(xvb::id_resource_group(vnet.attr("id")));
    const std::string which = "VNet " + xvb::str(name) + " (resource group " + rg + ")";
    xvb::guard(
        [&] {
            if (xvb::truthy(settings["check_gateway_existence"]) &&
                xvb::truthy(survey.attr("discoverSpokeGw")(cred, vnet)))
                return;
            py::object suffix = settings["default_route_table"];
            if (suffix.is_none()) return;
            py::str table = xvb::prestage_table_name(name, suffix);
            std::string bad = xvb::arm_resource_name_problem(table);
            if (!bad.empty()) {
                log().fault(which + ": route-table name " + xvb::shown_name(table) + " " + bad + " -- skipped");
                return;
            }
            py::object rev = py::bool_(revert);
            if (!revert) {
                prestage.attr("createRoutingTable")(settings, rev, client, vnet, table);
                prestage.attr("updateSubnetAssociation")(settings, rev, client, vnet, table);
            } else {
                prestage.attr("updateSubnetAssociation")(settings, rev, client, vnet, table);
                prestage.attr("createRoutingTable")(settings, rev, client, vnet, table);
            }
        },
        [&](py::object e) { log().fault(which + ": " + xvb::failure_line(e) + " -- this VNet stopped"); });
}

void prestage_subscription(py::handle account, py::dict &settings, py::handle cred, bool revert) {
    xvb::Place working_in("subscription " + S(account["subscription_id"]));
    py::object common = mod("Common"), survey = mod("SurveyLib");
    py::object sub = account["subscription_id"];
    common.attr("logSubscription")(sub);
    settings["subscriptionId"] = sub;
    // This subscription's route tables, listed once by the first VNet that needs them (PreStage).
    settings["route_table_listing"] = py::dict();
    py::list names;
    for (py::handle v : account["vnets"]) names.append(v["vnet_name"]);
    py::set listed(names);
    py::object client;
    py::list vnets;
    bool listed_ok = xvb::guard(
        [&] {
            client = xvb::network_client(self_module(), cred);
            vnets = py::list(client.attr("virtual_networks").attr("list_all")());
        },
        [&](py::object e) {
            log().fault("VNets of subscription " + xvb::str(sub) + " cannot be listed: " + xvb::failure_line(e) +
                        " -- none of them pre-staged");
        });
    if (!listed_ok) return;
    for (const std::string &line : xvb::missing_vnet_lines(names, vnets, sub)) log().fault(line);
    py::dict ambiguous = ambiguous_names(vnets, listed, survey.attr("RG_I"));

    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!xvb::truthy(listed.attr("__contains__")(name)) || xvb::truthy(ambiguous.attr("__contains__")(name)))
            continue;
        prestage_vnet(vnet, settings, cred, client, revert);
    }
}

// The output folder's log folder, made inside it without a symbolic link on the way, and this run's
// lock in it; a second run on the same folder ends here with one line.
py::object lock_output(py::handle data, const std::string &path) {
    py::object output = data["terraform"]["terraform_output"];
    if (!xvb::is_str(output) || !xvb::truthy(output))
        xvb::bad_input("YAML File " + path + ": terraform.terraform_output must be a folder path, not " +
                       xvb::shown_name(output));
    std::string base = xvb::str(output), folder = base + "/" + xvb::LOG_FOLDER;
    std::string why = xvb::make_folder_inside(base, folder);
    if (why.empty()) why = xvb::unsafe_path(base, folder + "/" + xvb::LOCK_FILE);
    if (!why.empty()) xvb::bad_input("**Error** " + xvb::one_log_line(why) + "; nothing written");
    py::object lock = xvb::lock_account(folder);
    if (lock.is_none()) xvb::bad_input("**Error** another run is working on the folder " + folder);
    return lock;
}

void run() {
    py::object args = parse_options();
    py::object common = mod("Common");
    std::string path = xvb::choose_yaml(mod("Aws"), args);
    if (!xvb::is_file(path)) xvb::bad_input("YAML File " + path + " does not exist");
    py::object data = xvb::load_yaml_mapping(common, path);
    xvb::need_key(xvb::get(data, "terraform"), "terraform_output", path, "terraform.terraform_output");
    py::object lock = lock_output(data, path);

    xvb::full_log_setup(common, data, COMMAND);
    common.attr("expectYamlType")(data, "AZURE");
    check_keys(data, path);
    bool revert = xvb::truthy(args.attr("revert"));
    if (xvb::truthy(args.attr("dry_run"))) mod("PreStage").attr("setDryRun")();

    py::dict settings;
    settings["allow_vnet_cidrs"] = common.attr("getAllowVpcCidr")(data);
    settings["subscriptionMap"] = common.attr("getAzureSubscriptionInfo")(data);
    xvb::remember_map_secrets(settings["subscriptionMap"]);
    settings["ctrl_private_ip"] = common.attr("getControllerPrivateIp")(data);
    settings["default_route_table"] = common.attr("getPreStageDefaultRoutingTable")(data);
    mod("ConfigContext")().attr("setSubscriptionMap")(settings["subscriptionMap"]);
    common.attr("readGlobalConfigOption")(data, settings);

    py::dict creds = credentials(data);
    for (py::handle account : data["account_info"])
        prestage_subscription(account, settings, creds[account["subscription_id"]], revert);
    lock.attr("close")();
    xvb::sys_exit(xvb::process_exit_status());
}

void main_() { run(); }

}  // namespace

PYBIND11_MODULE(_prestage, m) {
    m.doc() = "The Azure pre-staging command: the listed VNets' default route tables and their subnets.";
    // The collaborators, bound under the names the command looks them up by.
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("Aws") = xvb::attr_of("xv.aws", "Aws");
    m.attr("PreStage") = xvb::attr_of("xv.arm.prestagekit", "PreStage");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.def("main", &main_, "Runs the Azure pre-staging (or its revert with --revert) from the command line.");
}
