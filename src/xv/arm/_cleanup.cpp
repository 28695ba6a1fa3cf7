// xv.arm._cleanup: the Azure cleanup command, the last step of a migration. Per subscription it
// removes the account's revert record (locally and in the S3 store); per listed VNet it removes, in
// this order, the VNet's lock (when asked), the original route tables the staged copies replaced,
// the pre-staging route table, the peerings to ExpressRoute peers and the VNet's own ExpressRoute
// gateway.
//
// Wrong input ends the run with one line and status 1 before anything is deleted, and so does a
// subscription without credential or whose login is refused: all are checked before the first
// change. Every value the run uses is type-checked first (a subscription id is a GUID, an account
// folder name a plain folder name). A failure that stops a subscription or a VNet is logged and the
// next one follows; the run ends with the process exit status, never a traceback.
//
// One run at a time: the run holds the lock of its log folder and of every account's work folder
// (fcntl.flock on .xv-account.lock); a second run ends with one line naming the folder, status 1.
// The work folder also keeps cleanup-record.json, what an interrupted run left to finish (peering
// pairs, public IPs of removed gateways); every run finishes it first. A record that cannot be used
// (not JSON, or not whole: a member or key missing or of the wrong type, an entry that is no mapping,
// a member of unknown kind) ends the run before the first change with one ERROR line naming the file
// and what is wrong; the file stays as it is. Nothing is written or removed through a symbolic link
// below terraform_output, and the lock and records of an account lie inside its account folder: a
// work-folder tag made of a VNet name is a plain folder name, two subscriptions never share an
// account folder, and no account folder is the log folder (one line, status 1, before anything is
// locked or changed).
#include "armids.hpp"
#include "armlisted.hpp"
#include "armlogin.hpp"
#include "armnames.hpp"
#include "azure.hpp"
#include "folders.hpp"
#include "masking.hpp"
#include "options.hpp"
#include "yamlinput.hpp"

#include <initializer_list>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv.arm._cleanup", "xv");
constexpr const char *RECORD = "cleanup-record.json";

// A name or error text from outside, fit for one log line.
std::string shown(py::handle o) { return xvb::one_log_line(S(o)); }
std::string shown(const std::string &text) { return xvb::one_log_line(text); }

py::object parse_options() {
    xvb::Options p("xv.arm.cleanup", "Delete origin UDRs, and Peerings");
    p.s3_yaml_download().yaml_file().dry_run("Dry run cleanup logic and show what will be done");
    return p.parse();
}

[[noreturn]] void bad_value(const std::string &path, const std::string &text) {
    xvb::bad_input("YAML File " + path + ": " + text);
}

// A key the command compares as a text (VNet names).
void need_text(py::handle mapping, const char *key, const std::string &path, const std::string &name) {
    if (!xvb::is_str(xvb::need(mapping, key, path, name))) bad_value(path, name + " must be a text");
}

void need_guid(py::handle value, const std::string &path, const std::string &name) {
    if (!xvb::is_guid(value))
        bad_value(path,
                  name + " must be a subscription id (a GUID as text), not " + xvb::one_log_line(xvb::repr(value)));
}

// A section that may be absent or empty (null), else a mapping.
py::object section(py::handle data, const char *key, const std::string &path) {
    py::object value = xvb::get(data, key);
    if (!value.is_none() && !xvb::is_dict(value)) bad_value(path, std::string(key) + " must be a mapping");
    return value;
}

// The keys the command walks without a default; with account folders named after the accounts,
// every account needs its name, a plain folder name.
void check_accounts(py::handle data, const std::string &path) {
    py::object terraform = section(data, "terraform", path);
    py::object output = xvb::need_key(terraform, "terraform_output", path, "terraform.terraform_output");
    if (!xvb::is_str(output) || !xvb::truthy(output))
        bad_value(path, "terraform.terraform_output must be a folder path");
    py::object folder = xvb::get(terraform, "account_folder");
    if (!folder.is_none() && !xvb::is_str(folder)) bad_value(path, "terraform.account_folder must be a text");
    bool by_name = xvb::is_str(folder) && S(py::str(folder).attr("lower")()) == "name";
    size_t i = 0;
    for (py::handle account : xvb::need_list(data, "account_info", path)) {
        std::string where = "account_info[" + std::to_string(i++) + "]";
        if (!xvb::is_dict(account)) bad_value(path, where + " must be a mapping");
        need_guid(xvb::need(account, "subscription_id", path, where + ".subscription_id"), path,
                  where + ".subscription_id");
        if (by_name) {
            py::object name = xvb::need(account, "account_name", path, where + ".account_name");
            std::string why = xvb::folder_name_problem(name, where + ".account_name");
            if (!why.empty()) bad_value(path, xvb::one_log_line(why));
        }
        size_t j = 0;
        for (py::handle vnet : xvb::need_list(account, "vnets", path, where + ".vnets")) {
            std::string at = where + ".vnets[" + std::to_string(j++) + "]";
            if (!xvb::is_dict(vnet)) bad_value(path, at + " must be a mapping");
            need_text(vnet, "vnet_name", path, at + ".vnet_name");
        }
    }
    xvb::require_own_account_folders(data, path);
}

// The cleanup section: steps as a list of names, the lock switch a boolean; the pre-staging table's
// suffix a valid part of an Azure route-table name.
void check_steps(py::handle data, const std::string &path) {
    py::object cleanup = section(data, "cleanup", path);
    if (xvb::is_dict(cleanup)) {
        py::object resources = xvb::get(cleanup, "resources");
        if (!resources.is_none()) {
            if (!xvb::is_list(resources)) bad_value(path, "cleanup.resources must be a list");
            for (py::handle step : resources)
                if (!xvb::is_str(step)) bad_value(path, "cleanup.resources must be a list of step names");
        }
        py::object lock = xvb::get(cleanup, "delete_vnet_lock");
        if (!lock.is_none() && !xvb::is_bool(lock)) bad_value(path, "cleanup.delete_vnet_lock must be true or false");
    }
    py::object prestage = section(data, "prestage", path);
    py::object table = xvb::is_dict(prestage) ? xvb::get(prestage, "default_route_table") : py::object(py::none());
    if (table.is_none()) return;
    if (!xvb::is_str(table) ||
        xvb::attr_of("re", "fullmatch")("[A-Za-z0-9_.-]{0,78}[A-Za-z0-9_]", table).is_none())
        bad_value(path, "prestage.default_route_table must be a route-table name (letters, digits, '_', '.', "
                        "'-'), not " + xvb::one_log_line(xvb::repr(table)));
}

// The credential section's values, by type: the variable names and ids are texts, the subscription
// ids GUIDs. Each variable's secret becomes a known secret at once, masked in every text that
// leaves the process.
void check_credentials_section(py::handle data, const std::string &path) {
    py::object creds = xvb::get(data, "azure_cred");
    if (!xvb::is_dict(creds)) return;  // reported after logging is set up, as the settings are read
    for (auto kv : py::reinterpret_borrow<py::dict>(creds)) {
        std::string where = "azure_cred." + xvb::one_log_line(S(kv.first));
        if (!xvb::is_dict(kv.second)) bad_value(path, where + " must be a mapping");
        for (const char *key : {"arm_application_secret_env", "arm_application_id", "arm_directory_id"}) {
            py::object value = xvb::get(kv.second, key);
            if (!value.is_none() && (!xvb::is_str(value) || !xvb::truthy(value)))
                bad_value(path, where + "." + key + " must be a text");
        }
        py::object subs = xvb::get(kv.second, "arm_subscription_id");
        if (xvb::is_list(subs))
            for (py::handle sub : subs) need_guid(sub, path, where + ".arm_subscription_id");
        py::object env = xvb::get(kv.second, "arm_application_secret_env");
        if (xvb::is_str(env)) xvb::remember_secret(xvb::attr_of("os", "environ").attr("get")(env));
    }
}

// The folder the run's logs go to, <terraform_output>/log, made (never through a link) and locked
// before anything is logged.
py::object lock_log_folder(py::handle data) {
    std::string output = S(data["terraform"]["terraform_output"]);
    std::string folder = output + "/" + xvb::LOG_FOLDER;
    std::string why = xvb::make_folder_inside(output, folder);
    if (!why.empty()) xvb::bad_input("**Error** " + xvb::one_log_line(why) + "; nothing is logged or changed");
    py::object lock = xvb::lock_account(folder);
    if (lock.is_none()) xvb::bad_input("**Error** another run holds the lock of the log folder " + folder);
    return lock;
}

// Why files `names` of the account's work folder cannot be used, or "": the account folder lies inside
// terraform_output, the work folder and those files inside the account folder, none reached through a
// symbolic link.
std::string account_paths_problem(const std::string &output, const std::string &folder, const std::string &tmp,
                                  std::initializer_list<const char *> names) {
    std::string why = xvb::work_folder_problem(output, folder, tmp);
    for (const char *name : names)
        if (why.empty()) why = xvb::unsafe_path(folder, tmp + "/" + name);
    return why;
}

// The work folder of every account (<account folder>/tmp), checked and locked before the first
// change, and the cleanup record in it checked whole; the locks are held until the process ends.
py::list lock_account_folders(py::handle data, const std::string &path, py::handle settings) {
    py::object common = mod("Common"), globals = mod("Globals");
    std::string output = S(data["terraform"]["terraform_output"]);
    py::list locks;
    py::set seen;
    for (py::handle account : data["account_info"]) {
        py::object record =
            common.attr("getSubscription")(settings["subscriptionMap"], account["subscription_id"], account);
        if (record.is_none()) continue;  // reported by the credential check
        py::object folder = common.attr("getTargetLocation")(record, data);
        common.attr("setupTargetFolder")(data, path, folder);
        std::string tmp = S(globals.attr("getTmpPath")());
        py::str key(S(xvb::attr_of("os.path", "abspath")(tmp)));
        if (xvb::truthy(seen.attr("__contains__")(key))) continue;
        seen.add(key);
        std::string why = account_paths_problem(output, S(folder), tmp, {xvb::LOCK_FILE});
        if (!why.empty())
            xvb::bad_input("**Error** " + xvb::one_log_line(why) + "; the account folder cannot be locked");
        py::object lock = xvb::lock_account(tmp);
        if (lock.is_none()) xvb::bad_input("**Error** another run is working on the account folder " + S(folder));
        locks.append(lock);
        xvb::guard([&] { mod("CleanUp").attr("checkRecord")(tmp + "/" + RECORD, output, py::make_tuple(account["subscription_id"])); },
                   [&](py::object e) {
                       log().fault(shown(e) + "; the file is kept as it is and nothing is changed");
                       xvb::sys_exit(xvb::process_exit_status());
                   });
    }
    return locks;
}

// Every account's credential record and credential, each with one token, before the first change.
py::dict check_credentials(py::handle data, py::handle settings) {
    py::object common = mod("Common"), context = mod("ConfigContext")();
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
        // the first line of the identity service's refusal says why (its help links follow), masked
        std::string why = xvb::azure_login_problem(cred.attr("getCSC")());
        if (!why.empty()) {
            log().fault("Azure login for subscription " + S(sub) + " refused: " + why);
            xvb::sys_exit(1);
        }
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
    if (py::object(settings["delete_vnet_lock"]).equal(py::bool_(true))) {
        // finishing a recorded peering pair of this VNet may have removed its lock already
        py::object removed = cleanup.attr("LocksRemoved");
        if (xvb::is_dict(removed) && xvb::has(removed, py::str(vnet.attr("id")).attr("lower")()))
            log().info("- Delete vnet lock in " + shown(vnet.attr("name")) + ": removed already by this run");
        else
            cleanup.attr("removeVnetLock")(cred, vnet);
    }

    py::dict originals;
    cleanup.attr("lookupOrgRoutingTable")(client, vnet, originals, routeTables);
    log().info("- Delete original route tables");
    py::object rg = xvb::id_segment(py::str(vnet.attr("id")), mod("SurveyLib").attr("RG_I"));
    py::object suffix = settings["default_route_table"];
    for (auto kv : originals) cleanup.attr("deleteRoutingTable")(client, rg, kv.first, vnet.attr("name"));
    if (!suffix.is_none())
        cleanup.attr("deleteRoutingTable")(client, rg, xvb::prestage_table_name(vnet.attr("name"), suffix),
                                           vnet.attr("name"));

    if (wants(settings, "PEERING"))
        cleanup.attr("deletePeeringsToPeerWithVngEr")(settings, sub, vnet, client, "exclude"_a = "qv-peer-");
    if (wants(settings, "VNG_ER")) cleanup.attr("deleteVngInVnet")(client, cred, vnet, cutover.attr("ER"));
}

// The account folder's revert record, removed locally and in the S3 store: the cut-over is final.
// The cleanup's own record goes beside it, in the account's work folder.
void remove_revert_record(py::handle data, const std::string &path, py::handle account, py::handle settings) {
    py::object common = mod("Common"), terraform = mod("Terraform");
    py::object sub = account["subscription_id"];
    py::object record = common.attr("getSubscription")(settings["subscriptionMap"], sub, account);
    py::object folder = common.attr("getTargetLocation")(record, data);
    common.attr("setupTargetFolder")(data, path, folder);
    terraform.attr("setTrafficCutoverTargetFolder")();
    std::string output = S(data["terraform"]["terraform_output"]);
    std::string tmp = S(mod("Globals").attr("getTmpPath")());
    std::string why = account_paths_problem(output, S(folder), tmp, {"revert.json", RECORD});
    if (!why.empty()) xvb::raise(PyExc_ValueError, why + "; nothing is written or removed there");
    mod("CleanUp").attr("setRecord")(tmp + "/" + RECORD, S(folder));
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
// a failure inside a VNet's steps stops that VNet only. A listed name that no VNet of the
// subscription holds (names compared exactly) is an ERROR, and the other VNets go on.
void clean_subscription(py::handle data, const std::string &path, py::handle account, py::dict &settings,
                        py::handle cred) {
    py::object sub = account["subscription_id"];
    xvb::Place working_in("subscription " + S(sub));
    mod("Common").attr("logSubscription")(sub);
    py::list listed;
    for (py::handle v : account["vnets"]) listed.append(v["vnet_name"]);
    py::set names(listed);
    py::object client;
    py::list vnets, routeTables;
    bool ready = xvb::guard(
        [&] {
            // The subscription's VNets and route tables, each listed once for all its VNets, read
            // before the first change: a subscription Azure will not list keeps its revert record.
            client = xvb::network_client(self_module(), cred);
            vnets = py::list(client.attr("virtual_networks").attr("list_all")());
            routeTables = py::list(client.attr("route_tables").attr("list_all")());
            remove_revert_record(data, path, account, settings);
            settings["subscriptionId"] = sub;
        },
        [&](py::object e) { log().fault("cleanup of subscription " + S(sub) + " stopped: " + shown(e)); });
    if (!ready) return;
    for (const std::string &line : xvb::missing_vnet_lines(listed, vnets, sub)) log().fault(line);
    // what an earlier run left to finish (each entry reports its own failure and stays)
    xvb::guard([&] { mod("CleanUp").attr("finishRecorded")(); },
               [&](py::object e) {
                   log().fault("cleanup of subscription " + S(sub) + " stopped: " + shown(e));
                   ready = false;
               });
    if (!ready) return;

    for (py::handle vnet : vnets) {
        if (!xvb::truthy(names.attr("__contains__")(vnet.attr("name")))) continue;
        // a name that cannot go into a request path or a query is never sent
        std::string why = xvb::arm_id_problem(vnet.attr("id"), "VNet id");
        if (why.empty() && xvb::holds_any(vnet.attr("id"), "'\\"))
            why = "VNet id " + shown(xvb::repr(vnet.attr("id"))) + " holds a quote or a backslash";
        if (!why.empty()) {
            log().fault("VNet " + shown(xvb::repr(vnet.attr("name"))) + " skipped: " + why);
            continue;
        }
        xvb::guard([&] { clean_vnet(settings, sub, cred, client, vnet, routeTables); },
                   [&](py::object e) {
                       log().fault("cleanup of VNet " + shown(vnet.attr("name")) + " stopped: " + shown(e));
                   });
    }
}

void run() {
    py::object args = parse_options();
    py::object common = mod("Common");
    std::string path = xvb::choose_yaml(mod("Aws"), args);
    py::object data = xvb::load_yaml_mapping(common, path);
    common.attr("expectYamlType")(data, "AZURE");
    check_accounts(data, path);
    check_steps(data, path);
    check_credentials_section(data, path);
    py::object log_lock = lock_log_folder(data);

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

    py::list account_locks = lock_account_folders(data, path, settings);
    py::dict creds = check_credentials(data, settings);
    // one listing of connections per resource group for the whole run
    mod("CleanUp").attr("ConnectionLists") = py::dict();
    mod("CleanUp").attr("LocksRemoved") = py::dict();
    for (py::handle account : data["account_info"])
        clean_subscription(data, path, account, settings, creds[account["subscription_id"]]);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_cleanup, m) {
    m.doc() = "The Azure cleanup command: removes what a final cut-over left behind in the listed VNets.";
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
    m.def("main", &run, "Runs the Azure cleanup from the command line.");
}
