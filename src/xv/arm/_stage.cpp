// xv.arm._stage: the Azure staging command, run in the folder that holds rt.json. Forward it creates
// the route tables rt.json describes for this subscription, adds the spoke-gateway subnet to each
// listed VNet and asks the controller for a spoke gateway in each; --revert removes those route
// tables and spoke subnets again (the gateways stay).
//
// Everything that can be known wrong is refused before the login and before any Azure call, each with
// one ERROR line and status 1: a second run in the same folder (one run at a time: a lock beside the
// logs), the command line's needs, the password prompt left without an answer, the YAML and the
// type of every value the run uses, the Azure variables (named, never shown), rt.json's form, and the
// service principal's login. After that a failing Azure call, a VNet whose name or resource group
// cannot be used in a request, or a listed name that no VNet of the subscription holds, is an ERROR
// naming it: that VNet (or route table) stops, the others go on, the run ends 40. Every secret (the client secret, the password, the token, the CID) is masked in
// every log line.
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

XV_MODULE_LOGGING_TO("xv.arm._stage", "xv");
const char *const AZURE_VARIABLES[] = {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID",
                                       "AZURE_CLIENT_SECRET"};

// Ends the run: one ERROR line, status 1.
[[noreturn]] void stop(const std::string &text) {
    log().error(text);
    xvb::sys_exit(1);
}

std::string lower(py::handle text) { return S(py::str(text).attr("lower")()); }

py::object parse_options() {
    xvb::Options p("xv.arm.stage", "Get VPC info from account(s)");
    p.yaml_path().ctrl_user().revert("revert staging").flag("--tfvars_json", "Output route table in tfvars.json");
    return p.parse();
}

// The YAML file as a mapping whose switches are true or false; anything else ends the run.
py::object load_yaml(const std::string &path) {
    py::object data;
    xvb::guard([&] { data = mod("Common").attr("convert_yaml_to_json")(path); },
               [&](py::object e) { stop(xvb::unreadable(path, e)); });
    if (!xvb::is_dict(data)) stop("YAML File " + path + ": expected a mapping at the top level");
    std::string why = xvb::switch_problem(data, xvb::Cloud::AZURE);
    if (!why.empty()) stop("YAML File " + path + ": " + why);
    return data;
}

// The four Azure variables; the line names those unset, never a value.
py::dict azure_variables() {
    py::object environ = xvb::attr_of("os", "environ");
    py::dict values;
    py::list unset;
    for (const char *name : AZURE_VARIABLES) {
        py::object v = environ.attr("get")(name);
        if (v.is_none() || !xvb::truthy(v)) unset.append(py::str(name));
        values[name] = v;
    }
    if (py::len(unset) > 0) stop("Azure variables not set: " + S(py::str(", ").attr("join")(unset)));
    xvb::remember_secret(values["AZURE_CLIENT_SECRET"]);
    std::string why = xvb::guid_problem(values["AZURE_SUBSCRIPTION_ID"]);
    if (!why.empty()) stop("AZURE_SUBSCRIPTION_ID " + why);
    return values;
}

// rt.json: absent (empty), or an object of subscription members, each an object of resource groups,
// each a list of route tables with a valid Azure name, a location text and a list of routes.
py::object route_tables_file() {
    py::object allsubs;
    xvb::guard([&] { allsubs = mod("ArmIO").attr("readJsonInfo")("rt.json"); },
               [&](py::object e) { stop("rt.json cannot be read: " + xvb::failure_line(e)); });
    bool ok = xvb::is_dict(allsubs);
    if (ok)
        for (auto kv : py::reinterpret_borrow<py::dict>(allsubs)) ok = ok && xvb::is_dict(kv.second);
    if (!ok) stop("rt.json must be an object of objects, one member per subscription");
    for (auto sub : py::reinterpret_borrow<py::dict>(allsubs)) {
        for (auto group : py::reinterpret_borrow<py::dict>(sub.second)) {
            std::string at = "rt.json " + xvb::shown_name(sub.first) + ": resource group " + xvb::shown_name(group.first);
            std::string why = xvb::arm_segment_problem(group.first, 90);
            if (!why.empty()) stop(at + " " + why);
            if (!xvb::is_list(group.second)) stop(at + " must hold a list of route tables");
            for (py::handle table : group.second) {
                if (!xvb::is_dict(table)) stop(at + ": every route table must be an object");
                py::object name = xvb::get(table, "name"), location = xvb::get(table, "location");
                why = xvb::arm_resource_name_problem(name);
                if (!why.empty()) stop(at + ": route-table name " + xvb::shown_name(name) + " " + why);
                if (!xvb::is_str(location) || !xvb::truthy(location))
                    stop(at + ": route table " + S(name) + ": location must be text");
                py::object routes = xvb::get(table, "routes");
                if (!routes.is_none() && !xvb::is_list(routes))
                    stop(at + ": route table " + S(name) + ": routes must be a list");
            }
        }
    }
    return allsubs;
}

bool is_pair(py::handle v) { return xvb::is_list(v) && py::len(v) == 2; }

// What a forward run needs before it logs in: the controller, the staging keys, the subscription's
// entry with its VNets, and the high-performance encryption mode on (the only mode a VNet can take:
// the other reads its subnets from AWS). Every run, revert included, needs the subscription's entry
// (its VNets are the ones changed). Each value is checked for its type.
void check_input(py::handle data, const std::string &path, py::handle sub, bool revert) {
    std::string where = "YAML File " + path + ": ";
    auto text = [&](py::handle v) { return xvb::is_str(v) && xvb::truthy(v); };
    if (!revert) {
        py::object ip = xvb::get(data, "controller_ip");
        if (ip.is_none()) stop(where + "missing controller_ip");
        if (std::string why = xvb::host_problem(ip); !why.empty()) stop(where + "controller_ip " + why);
        for (const char *key : {"acc_name", "aws_region", "transit_gw", "kestro_az1", "kestro_az2", "spoke_routes",
                                "kestro_mode"})
            if (!xvb::truthy(data.attr("__contains__")(key))) stop(where + "missing " + key);
        for (const char *key : {"acc_name", "aws_region", "transit_gw"})
            if (!text(data[key])) stop(where + key + " must be text, not " + xvb::shown_name(data[key]));
        for (const char *key : {"kestro_az1", "kestro_az2"}) {
            if (!is_pair(data[key])) stop(where + key + " must be a list of two values");
            for (py::handle v : data[key])
                if (!text(v)) stop(where + key + " must be a list of two texts, not " + xvb::shown_name(data[key]));
        }
        if (!xvb::is_list(data["spoke_routes"])) stop(where + "spoke_routes must be a list");
        for (py::handle v : data["spoke_routes"])
            if (!text(v)) stop(where + "spoke_routes must be a list of texts, not " + xvb::shown_name(data["spoke_routes"]));
        if (!py::object(data["kestro_mode"]).is(py::bool_(true))) stop(where + "kestro_mode must be on");
    }
    py::object accounts = xvb::get(data, "account_info");
    if (!xvb::is_list(accounts)) stop(where + "account_info must be a list");
    for (py::handle a : accounts) {
        if (!xvb::is_dict(a)) stop(where + "every account_info entry must be a mapping");
        std::string why = xvb::guid_problem(xvb::get(a, "subscription_id"));
        if (!why.empty()) stop(where + "account_info.subscription_id " + why);
    }
    py::object entry = xvb::account_entry(data, sub);
    if (entry.is_none()) stop(where + "no account_info entry for subscription " + S(sub));
    py::object vnets = xvb::get(entry, "vnets");
    if (!xvb::is_list(vnets)) stop(where + "missing account_info.vnets");
    for (const char *key : {"spoke_gw_size", "spoke_gw_name"}) {
        py::object v = xvb::get(entry, key);
        if (!v.is_none() && !text(v)) stop(where + "account_info." + key + " must be text, not " + xvb::shown_name(v));
    }
    for (py::handle v : vnets) {
        if (!xvb::is_dict(v) || xvb::get(v, "vnet_name").is_none()) stop(where + "missing account_info.vnets.vnet_name");
        if (!text(v["vnet_name"]))
            stop(where + "account_info.vnets.vnet_name must be text, not " + xvb::shown_name(v["vnet_name"]));
        for (const char *key : {"spoke_gw_size", "spoke_gw_name"}) {
            py::object value = xvb::get(v, key);
            if (!value.is_none() && !text(value))
                stop(where + "account_info.vnets." + key + " must be text, not " + xvb::shown_name(value));
        }
    }
}

// Logs in; the session id, or the end of the run with one ERROR line.
py::object login(py::handle data, py::handle user, py::handle password, std::string &api_ep_url) {
    api_ep_url = "https://" + xvb::url_host(data["controller_ip"]) + "/v1/";
    py::object answer;
    xvb::guard(
        [&] {
            py::object response = mod("Quorvane").attr("login")("api_endpoint_url"_a = py::str(api_ep_url + "api"),
                                                                 "username"_a = user, "password"_a = password);
            answer = response.attr("json")();
        },
        [&](py::object e) { stop(xvb::failure_line(e)); });
    py::object cid = xvb::is_dict(answer) ? xvb::get(answer, "CID") : py::object(py::none());
    if (cid.is_none()) stop("Check your password");
    xvb::remember_secret(cid);
    return cid;
}

// The VNets of the entry's list, minus names that VNets of several resource groups hold; a listed
// name that no VNet of the subscription holds (names compared exactly) is an ERROR.
py::list listed_vnets(py::handle entry, const py::list &vnets, py::handle sub) {
    py::list listed;
    if (!entry.is_none())
        for (py::handle v : entry["vnets"]) listed.append(v["vnet_name"]);
    py::set names(listed);
    for (const std::string &line : xvb::missing_vnet_lines(listed, vnets, sub))
        log().error("  **Error** " + line);
    py::dict ambiguous = xvb::names_in_several_groups(vnets, names, py::int_(4));
    for (auto kv : ambiguous)
        log().error("  **Error** VNet name " + xvb::one_log_line(S(kv.first)) + " used in resource groups " +
                    xvb::one_log_line(xvb::group_list(kv.second)) + " -- spoke subnet left as it is");
    py::list chosen;
    for (py::handle v : vnets) {
        py::object name = v.attr("name");
        if (xvb::truthy(names.attr("__contains__")(name)) && !xvb::truthy(ambiguous.attr("__contains__")(name)))
            chosen.append(v);
    }
    return chosen;
}

// The accounts data the gateway step gets: the subscription's entry without the VNets whose subnet
// step failed (they stop there), everything else as it is.
py::object without_vnets(py::handle data, py::handle sub, const py::set &stopped) {
    if (py::len(stopped) == 0) return py::reinterpret_borrow<py::object>(data);
    py::dict copy = py::reinterpret_borrow<py::dict>(data).attr("copy")();
    py::list accounts;
    py::object wanted = py::str(sub).attr("lower")();
    for (py::handle a : data["account_info"]) {
        if (!py::str(xvb::get(a, "subscription_id")).attr("lower")().equal(wanted)) {
            accounts.append(a);
            continue;
        }
        py::dict entry = py::reinterpret_borrow<py::dict>(a).attr("copy")();
        py::list kept;
        for (py::handle v : a["vnets"])
            if (!xvb::truthy(stopped.attr("__contains__")(v["vnet_name"]))) kept.append(v);
        entry["vnets"] = kept;
        accounts.append(entry);
    }
    copy["account_info"] = accounts;
    return std::move(copy);
}

// The route tables of rt.json created (or on --revert dropped), for the subscription of the
// credential only: a member naming another subscription is an ERROR and skipped.
void stage_route_tables(py::object utils, py::object sub, py::object credential, py::object allsubs, bool revert) {
    for (auto kv : py::reinterpret_borrow<py::dict>(allsubs)) {
        mod("Common").attr("logSubscription")(kv.first);
        if (lower(kv.first) != lower(sub)) {
            log().error("  **Error** rt.json member " + xvb::one_log_line(S(kv.first)) + " is not subscription " +
                        S(sub) + " -- skipped");
            continue;
        }
        utils.attr(revert ? "drop_route_tables" : "create_route_tables")(sub, credential, kv.second);
    }
}

// The VNets of the subscription that the YAML lists, or none after an ERROR when they cannot be listed.
py::list chosen_vnets(py::object utils, py::object data, py::object sub, py::object credential) {
    py::list vnets;
    bool listed = xvb::guard([&] { vnets = py::list(utils.attr("get_all_vnets")(sub, credential)); },
                             [&](py::object e) {
                                 log().error("  **Error** VNets of subscription " + S(sub) +
                                             " cannot be listed: " + xvb::failure_line(e) + " -- no VNet staged");
                             });
    return listed ? listed_vnets(xvb::account_entry(data, sub), vnets, sub) : py::list();
}

// Each chosen VNet's spoke subnet created (on --revert deleted); a VNet whose names cannot be used or
// whose change fails is an ERROR and joins `stopped`. Returns the VNets staged.
py::list stage_subnets(py::object utils, py::object sub, py::object credential, py::list chosen, bool revert,
                       py::set &stopped) {
    py::list staged;
    for (py::handle vnet : chosen) {
        py::object name = vnet.attr("name");
        std::string why = xvb::vnet_problem(vnet);
        if (!why.empty()) {
            log().error("  **Error** VNet " + xvb::shown_name(name) + ": " + why + " -- skipped");
            stopped.add(name);
            continue;
        }
        bool done = xvb::guard(
            [&] { utils.attr(revert ? "delete_spoke_subnet" : "create_spoke_subnet")(sub, credential, vnet); },
            [&](py::object e) {
                log().error("  **Error** VNet " + S(name) + " (resource group " +
                            S(xvb::id_resource_group(vnet.attr("id"))) + "): " + xvb::failure_line(e) +
                            " -- this VNet stopped");
            });
        if (done) staged.append(vnet);
        else stopped.add(name);
    }
    return staged;
}

// The spoke gateways of the staged VNets requested from the controller (VNets that stopped left out).
void deploy_gateways(py::object data, py::object sub, py::object credential, const py::set &stopped,
                     const std::string &api_ep_url, py::object cid) {
    xvb::guard(
        [&] {
            mod("StageKit").attr("deploy_spoke_gw_in_vnet")(sub, credential, without_vnets(data, sub, stopped),
                                                            py::str(api_ep_url), cid);
        },
        [&](py::object e) {
            log().error("  **Error** spoke gateways of subscription " + S(sub) + ": " + xvb::failure_line(e));
        });
}

void run() {
    xvb::plain_log_setup();
    py::object args = parse_options();
    // One run at a time in this folder, where the logs are: a second one ends before its prompt.
    std::string here = S(xvb::attr_of("os", "getcwd")());
    py::object lock = xvb::lock_account(here);
    if (lock.is_none()) stop("another run is working in the folder " + here);
    bool revert = xvb::truthy(args.attr("revert"));
    py::object user = args.attr("ctrl_user");
    bool with_user = !user.is_none() && xvb::truthy(user);
    if (!revert && !with_user) stop("A forward run needs --ctrl_user: the spoke gateways are requested from the controller");

    py::object password = py::none();
    if (with_user) {
        password = xvb::prompt_password(mod("getpass"), "Quorvane Controller Password:");
        log().info("");
    }
    mod("Common").attr("logCommandOptions")("xv.stage " + xvb::argv_text());

    std::string path = S(args.attr("file_path"));
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) stop("YAML File does not exist");
    py::object data = load_yaml(path);

    py::dict env = azure_variables();
    py::object sub = env["AZURE_SUBSCRIPTION_ID"];
    py::object allsubs = route_tables_file();
    check_input(data, path, sub, revert);
    xvb::Place working_in("subscription " + S(sub));

    std::string api_ep_url;
    py::object cid = py::str("");
    if (with_user) cid = login(data, user, password, api_ep_url);

    py::object utils = mod("arm_utils");
    py::object credential = utils.attr("get_ad_sp_credential")(env["AZURE_TENANT_ID"], env["AZURE_CLIENT_ID"],
                                                                env["AZURE_CLIENT_SECRET"]);
    xvb::require_azure_login(sub, credential);

    stage_route_tables(utils, sub, credential, allsubs, revert);
    py::set stopped;
    py::list staged = stage_subnets(utils, sub, credential, chosen_vnets(utils, data, sub, credential), revert, stopped);
    if (!revert && py::len(staged) > 0) deploy_gateways(data, sub, credential, stopped, api_ep_url, cid);
    lock.attr("close")();
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_stage, m) {
    m.doc() = "The Azure staging command: route tables, spoke subnets and spoke gateways of the listed VNets.";
    // ArmIO is loaded first: without its data folder the command cannot start.
    m.attr("ArmIO") = xvb::attr_of("xv.arm.io", "ArmIO");
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("Quorvane") = xvb::attr_of("xv.arm.quorvane", "Quorvane");
    m.attr("StageKit") = xvb::attr_of("xv.arm.stagekit", "StageKit");
    m.attr("arm_utils") = xvb::imp("xv.arm.lib.arm_utils");
    m.attr("getpass") = xvb::imp("getpass");
    m.def("main", &run, "Runs the Azure staging (or its revert with --revert) from the command line.");
}
