// xv.arm._stage: the Azure staging command, run in the folder that holds rt.json. Forward it creates
// the route tables rt.json describes for this subscription, adds the spoke-gateway subnet to each
// listed VNet and asks the controller for a spoke gateway in each; --revert removes those route
// tables and spoke subnets again (the gateways stay).
//
// Everything that can be known wrong is refused before the login and before any Azure call, each with
// one ERROR line and status 1: the command line's needs, the YAML, the Azure variables (named, never
// shown), rt.json's form, and the service principal's login.
#include "armlisted.hpp"
#include "azure.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *MODULE = "xv.arm._stage";
const char *const AZURE_VARIABLES[] = {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID",
                                       "AZURE_CLIENT_SECRET"};

xvb::Log log() { return xvb::Log("xv"); }
py::object self_module() { return xvb::imp(MODULE); }
py::object mod(const char *name) { return self_module().attr(name); }

[[noreturn]] void stop(const std::string &text) {
    log().error(text);
    xvb::sys_exit(1);
}

std::string lower(py::handle text) { return xvb::str(py::str(text).attr("lower")()); }

py::object parse_options() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")("prog"_a = "python -m xv.arm.stage",
                                                              "description"_a = "Get VPC info from account(s)");
    p.attr("add_argument")("file_path", "metavar"_a = "yaml_file_path");
    p.attr("add_argument")("--ctrl_user", "help"_a = "Quorvane Controller username");
    p.attr("add_argument")("--revert", "action"_a = "store_true", "default"_a = false, "help"_a = "revert staging");
    p.attr("add_argument")("--tfvars_json", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Output route table in tfvars.json");
    return p.attr("parse_args")();
}

py::object load_yaml(const std::string &path) {
    py::object data;
    xvb::guard([&] { data = mod("Common").attr("convert_yaml_to_json")(path); },
               [&](py::object e) { stop("YAML File " + path + " cannot be read: " + xvb::str(e)); });
    if (!xvb::is_dict(data)) stop("YAML File " + path + ": expected a mapping at the top level");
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
    if (py::len(unset) > 0) stop("Azure variables not set: " + xvb::str(py::str(", ").attr("join")(unset)));
    return values;
}

// rt.json: absent (empty), or an object whose members are objects.
py::object route_tables_file() {
    py::object allsubs;
    xvb::guard([&] { allsubs = mod("ArmIO").attr("readJsonInfo")("rt.json"); },
               [&](py::object e) { stop("rt.json cannot be read: " + xvb::str(e)); });
    bool ok = xvb::is_dict(allsubs);
    if (ok)
        for (auto kv : py::reinterpret_borrow<py::dict>(allsubs)) ok = ok && xvb::is_dict(kv.second);
    if (!ok) stop("rt.json must be an object of objects, one member per subscription");
    return allsubs;
}

bool is_pair(py::handle v) { return xvb::is_list(v) && py::len(v) == 2; }

// What a forward run needs before it logs in: the controller, the staging keys, the subscription's
// entry with its VNets, and the high-performance encryption mode on (the only mode a VNet can take:
// the other reads its subnets from AWS).
void check_forward(py::handle data, const std::string &path, py::handle sub) {
    std::string where = "YAML File " + path + ": ";
    py::object ip = xvb::get(data, "controller_ip");
    if (!xvb::is_str(ip) || !xvb::truthy(ip)) stop(where + "missing controller_ip");
    for (const char *key : {"acc_name", "aws_region", "transit_gw", "kestro_az1", "kestro_az2", "spoke_routes",
                            "kestro_mode"})
        if (!xvb::truthy(data.attr("__contains__")(key))) stop(where + "missing " + key);
    for (const char *key : {"kestro_az1", "kestro_az2"})
        if (!is_pair(data[key])) stop(where + key + " must be a list of two values");
    if (!xvb::is_list(data["spoke_routes"])) stop(where + "spoke_routes must be a list");
    if (!py::object(data["kestro_mode"]).is(py::bool_(true))) stop(where + "kestro_mode must be on");
    py::object entry = xvb::account_entry(data, sub);
    if (entry.is_none()) stop(where + "no account_info entry for subscription " + xvb::str(sub));
    py::object vnets = xvb::get(entry, "vnets");
    if (!xvb::is_list(vnets)) stop(where + "missing account_info.vnets");
    for (py::handle v : vnets)
        if (!xvb::is_dict(v) || xvb::get(v, "vnet_name").is_none()) stop(where + "missing account_info.vnets.vnet_name");
}

// Logs in; the session id, or the end of the run with one ERROR line.
py::object login(py::handle data, py::handle user, py::handle password, std::string &api_ep_url) {
    api_ep_url = "https://" + xvb::str(data["controller_ip"]) + "/v1/";
    py::object answer;
    xvb::guard(
        [&] {
            py::object response = mod("Quorvane").attr("login")("api_endpoint_url"_a = py::str(api_ep_url + "api"),
                                                                 "username"_a = user, "password"_a = password);
            answer = response.attr("json")();
        },
        [&](py::object e) { stop(xvb::str(e)); });
    py::object cid = xvb::is_dict(answer) ? xvb::get(answer, "CID") : py::object(py::none());
    if (cid.is_none()) stop("Check your password");
    return cid;
}

// The VNets of the entry's list, minus names that VNets of several resource groups hold.
py::list listed_vnets(py::handle entry, const py::list &vnets) {
    py::set names;
    if (!entry.is_none())
        for (py::handle v : entry["vnets"]) names.add(v["vnet_name"]);
    py::dict ambiguous = xvb::names_in_several_groups(vnets, names, py::int_(4));
    for (auto kv : ambiguous)
        log().error("  **Error** VNet name " + xvb::str(kv.first) + " used in resource groups " +
                    xvb::group_list(kv.second) + " -- spoke subnet left as it is");
    py::list chosen;
    for (py::handle v : vnets) {
        py::object name = v.attr("name");
        if (xvb::truthy(names.attr("__contains__")(name)) && !xvb::truthy(ambiguous.attr("__contains__")(name)))
            chosen.append(v);
    }
    return chosen;
}

void main_() {
    py::object logsetup = xvb::imp("xv.logsetup");
    xvb::attr_of("logging.config", "dictConfig")(logsetup.attr("logging_config"));
    py::object args = parse_options();
    bool revert = xvb::truthy(args.attr("revert"));
    py::object user = args.attr("ctrl_user");
    bool with_user = !user.is_none() && xvb::truthy(user);
    if (!revert && !with_user) stop("A forward run needs --ctrl_user: the spoke gateways are requested from the controller");

    py::object password = py::none();
    if (with_user) {
        password = mod("getpass").attr("getpass")("Quorvane Controller Password:");
        log().info("");
    }
    mod("Common").attr("logCommandOptions")("xv.stage " + xvb::argv_text());

    std::string path = xvb::str(args.attr("file_path"));
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) stop("YAML File does not exist");
    py::object data = load_yaml(path);

    py::dict env = azure_variables();
    py::object sub = env["AZURE_SUBSCRIPTION_ID"];
    py::object allsubs = route_tables_file();
    if (!revert) check_forward(data, path, sub);

    std::string api_ep_url;
    py::object cid = py::str("");
    if (with_user) cid = login(data, user, password, api_ep_url);

    py::object utils = mod("arm_utils");
    py::object credential = utils.attr("get_ad_sp_credential")(env["AZURE_TENANT_ID"], env["AZURE_CLIENT_ID"],
                                                                env["AZURE_CLIENT_SECRET"]);
    py::object scope = xvb::attr_of("xv.arm.res.ConfigContext", "MANAGEMENT_SCOPE");
    xvb::guard([&] { credential.attr("get_token")(scope); },
               [&](py::object e) {
                   stop("  **Error** Azure login for subscription " + xvb::str(sub) + " refused: " + xvb::str(e));
               });

    for (auto kv : py::reinterpret_borrow<py::dict>(allsubs)) {
        mod("Common").attr("logSubscription")(kv.first);
        if (lower(kv.first) != lower(sub)) {
            log().error("  **Error** rt.json member " + xvb::str(kv.first) + " is not subscription " + xvb::str(sub) +
                        " -- skipped");
            continue;
        }
        utils.attr(revert ? "drop_route_tables" : "create_route_tables")(sub, credential, kv.second);
    }

    py::list vnets(utils.attr("get_all_vnets")(sub, credential));
    py::list chosen = listed_vnets(xvb::account_entry(data, sub), vnets);
    for (py::handle vnet : chosen)
        utils.attr(revert ? "delete_spoke_subnet" : "create_spoke_subnet")(sub, credential, vnet);
    if (!revert && py::len(chosen) > 0)
        mod("StageKit").attr("deploy_spoke_gw_in_vnet")(sub, credential, data, py::str(api_ep_url), cid);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_stage, m) {
    // ArmIO is loaded first: without its data folder the command cannot start.
    m.attr("ArmIO") = xvb::attr_of("xv.arm.io", "ArmIO");
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("Quorvane") = xvb::attr_of("xv.arm.quorvane", "Quorvane");
    m.attr("StageKit") = xvb::attr_of("xv.arm.stagekit", "StageKit");
    m.attr("arm_utils") = xvb::imp("xv.arm.lib.arm_utils");
    m.attr("getpass") = xvb::imp("getpass");
    m.def("main", &main_, "Runs the Azure staging (or its revert with --revert) from the command line.");
}
