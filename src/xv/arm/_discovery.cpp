// xv.arm._discovery: the Azure discovery command.
//
// Reads an AZURE YAML and, subscription by subscription, surveys the VNets that the YAML lists and
// has the Azure Terraform writer lay out the subscription's account folder: its common Terraform
// files, a copy of the YAML and, per VNet, its Terraform files, route tables, subnets and their
// import and undo-import lines. It only reads Azure. With --s3backup every finished account folder
// goes to the S3 store.
//
// Settings live in three levels of dictionaries (global, account, VNet), each level a deep copy of
// the one above, so nothing set for one VNet or account reaches another. The subscription's VNets,
// route tables and gateways are each listed once per subscription and handed to the discovery
// library, never once per VNet.
//
// Every value of the YAML the command uses is checked for type and form before the first request
// (one line, status 1). Names from Azure are data: a VNet whose name or resource group cannot be used
// where it goes (a request path, a Resource Graph value, a file name) is an ERROR and skipped, as is
// one whose files would replace the account folder's own files or another VNet's, a listed name that
// no VNet of the subscription holds (names compared exactly), and a VNet or account whose survey or
// files fail; the run goes on and ends 40. Nothing is written through a
// symbolic link below terraform_output, and an account's work folder lies inside its account folder:
// a work-folder tag made of a VNet name is a plain folder name, two subscriptions never share an
// account folder, and neither an account folder nor the module folder is the log folder (one line,
// status 1, before anything is written). The client secrets are known to the log mask from
// the moment they are read, and an unforeseen error is left to the launcher (one masked line, status 1).
#include "armids.hpp"
#include "armlisted.hpp"
#include "armlogin.hpp"
#include "armnames.hpp"
#include "awsinput.hpp"
#include "azure.hpp"
#include "folders.hpp"
#include "hcl.hpp"
#include "options.hpp"
#include "yamlinput.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv.arm._discovery", "xv");
constexpr const char *COMMAND = "xv.arm.discovery";
// The versions of the terraform section, taken as read and written in their text form.
constexpr const char *VERSION_KEYS[] = {"terraform_version", "quorvane_provider", "aws_provider", "arm_provider"};

// The command's own lines go to the logger "xv", line ends in names shown escaped.
xvb::OneLineLog log_() { return xvb::OneLineLog("xv"); }

// ---- collaborators, looked up at call time ---------------------------------------------------

py::object Common() { return mod("Common"); }
py::object Terraform() { return mod("Terraform"); }
py::object SurveyLib() { return mod("SurveyLib"); }
py::object Globals() { return mod("Globals"); }
py::object Aws() { return mod("Aws"); }
py::object Alert() { return mod("Alert"); }
py::object ConfigContext() { return mod("ConfigContext")(); }
py::object TrafficCutover() { return mod("TrafficCutover"); }

// ---- text forms and copies -------------------------------------------------------------------

py::str s(const char *text) { return py::str(text); }

// The text form of a value: str() ("True", "None", digits); the lower-case text form: its lower case.
py::str text_form(py::handle v) { return py::str(v); }
py::object lower_text(py::handle v) { return py::str(v).attr("lower")(); }

// ---- bad input ---------------------------------------------------------------------------------

// Every key that the command or the option readers index without a default; one that the YAML
// leaves out (or leaves empty where a value is needed) ends the command with one line, before
// anything is logged or written.
void check_input(py::handle data, const std::string &path) {
    py::object terraform = xvb::need(data, "terraform", path);
    xvb::need(terraform, "terraform_output", path, "terraform.terraform_output");
    for (const char *key : {"enable_s3_backend", "terraform_version", "quorvane_provider", "aws_provider",
                            "arm_provider", "tf_cloud"})
        xvb::need_key(terraform, key, path, std::string("terraform.") + key);
    xvb::need(terraform, "module_name", path, "terraform.module_name");
    py::object quorvane = xvb::need(data, "quorvane", path);
    for (const char *key : {"controller_ip", "tf_controller_access"})
        xvb::need_key(quorvane, key, path, std::string("quorvane.") + key);
    if (!xvb::is_dict(xvb::need(data, "config", path))) xvb::bad_input("YAML File " + path + ": config must be a mapping");
    xvb::need_key(xvb::need(data, "alert", path), "check_gateway_existence", path, "alert.check_gateway_existence");
    size_t i = 0;
    for (py::handle entry : xvb::need_list(data, "account_info", path)) {
        std::string where = "account_info[" + std::to_string(i++) + "]";
        if (!xvb::is_dict(entry)) xvb::bad_input("YAML File " + path + ": " + where + " must be a mapping");
        xvb::need(entry, "subscription_id", path, where + ".subscription_id");
        size_t j = 0;
        for (py::handle vnet : xvb::need_list(entry, "vnets", path, where + ".vnets")) {
            std::string at = where + ".vnets[" + std::to_string(j++) + "]";
            if (!xvb::is_dict(vnet)) xvb::bad_input("YAML File " + path + ": " + at + " must be a mapping");
            xvb::need(vnet, "vnet_name", path, at + ".vnet_name");
        }
    }
}

// ---- types and forms of the values used -------------------------------------------------------

struct Checks {
    std::string path;
    [[noreturn]] void refuse(const std::string &key, const std::string &what) const {
        xvb::bad_input("YAML File " + path + ": " + key + " " + what);
    }
    // A text (not empty where `empty_ok` is false).
    void text(py::handle v, const std::string &key, bool empty_ok = false) const {
        if (!xvb::is_str(v)) refuse(key, "must be text, not " + xvb::repr(v));
        if (!empty_ok && py::len(v) == 0) refuse(key, "must not be empty");
    }
    void text_or_null(py::handle v, const std::string &key) const {
        if (!v.is_none()) text(v, key, true);
    }
    // The reader takes a value that is not a boolean as true, with an alert: refused only where the
    // value says false (a text such as 'false', a zero), which it would turn into its opposite.
    // The other switches are the input loader's (its one table of switches).
    void regenerate_switch(py::handle v, const std::string &key) const {
        if (!v.is_none() && !xvb::is_bool(v) && xvb::switch_says(v) == 0)
            refuse(key, xvb::repr(v) + " would be taken as true (only the booleans true and false are read as they are)");
    }
    void mapping(py::handle v, const std::string &key) const {
        if (!xvb::is_dict(v)) refuse(key, "must be a mapping, not " + xvb::repr(v));
    }
    // A version or version constraint, taken as read and written in its text form: text, or a number
    // as YAML reads an unquoted 1.5.
    void version(py::handle v, const std::string &key) const {
        if (xvb::is_bool(v) || !(xvb::is_str(v) || py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)))
            refuse(key, "must be text or a number, not " + xvb::repr(v));
        if (py::len(py::str(v)) == 0) refuse(key, "must not be empty");
    }
    void list_or_null(py::handle v, const std::string &key) const {
        if (!v.is_none() && !xvb::is_list(v)) refuse(key, "must be a list, not " + xvb::repr(v));
    }
    // A subscription id: text in the GUID form.
    void guid(py::handle v, const std::string &key) const {
        static const char *const form = "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";
        if (!xvb::is_str(v) || xvb::attr_of("re", "fullmatch")(form, v).is_none())
            refuse(key, "must be a subscription id (GUID text), not " + xvb::repr(v));
    }
    void folder(py::handle v, const std::string &key) const {
        std::string why = xvb::folder_name_problem(v, key);
        if (!why.empty()) xvb::bad_input("YAML File " + path + ": " + why);
    }
    // The suffix of the pre-staging's default route table "<vnet>-<suffix>": an Azure route-table
    // name is letters, digits, "_", "." and "-", ends with a letter, digit or "_", at most 80 long.
    void route_table_suffix(py::handle v, const std::string &key) const {
        if (v.is_none()) return;
        text(v, key);
        if (xvb::attr_of("re", "fullmatch")("[A-Za-z0-9_.-]{0,78}[A-Za-z0-9_]", v).is_none())
            refuse(key, xvb::repr(v) + " cannot end an Azure route-table name (letters, digits, '_', '.', '-')");
    }
};

py::object item(py::handle mapping, const char *key) { return xvb::get(mapping, key); }

// The type and form of every value the command uses, after check_input found the keys it needs.
void check_types(py::handle data, const std::string &path) {
    Checks c{path};
    py::object terraform = data[s("terraform")];
    c.text(terraform[s("terraform_output")], "terraform.terraform_output");
    c.folder(terraform[s("module_name")], "terraform.module_name");
    for (const char *key : VERSION_KEYS) c.version(terraform[s(key)], std::string("terraform.") + key);
    for (const char *key : {"module_source", "account_folder"}) c.text_or_null(item(terraform, key), std::string("terraform.") + key);
    c.regenerate_switch(item(terraform, "regenerate_common_tf"), "terraform.regenerate_common_tf");
    // tmp_folder_id: only VNET_ID and YAML_ID make a tag (the first checked with the other inputs);
    // any other value means no tag and never reaches a path

    if (std::string why = xvb::host_problem(data[s("quorvane")][s("controller_ip")]); !why.empty()) c.refuse("quorvane.controller_ip", why);
    py::object alert = data[s("alert")];
    py::object config = data[s("config")];
    for (const char *key : {"subnet_tags", "route_table_tags"}) c.list_or_null(item(config, key), std::string("config.") + key);
    py::object prestage = item(data, "prestage");
    if (!prestage.is_none()) {
        c.mapping(prestage, "prestage");
        c.route_table_suffix(item(prestage, "default_route_table"), "prestage.default_route_table");
    }

    py::object creds = item(data, "azure_cred");
    if (!creds.is_none()) {
        c.mapping(creds, "azure_cred");
        for (auto kv : py::dict(creds)) {
            std::string where = "azure_cred." + xvb::str(kv.first);
            c.mapping(kv.second, where);
            for (const char *key : {"arm_application_secret_env", "arm_application_id", "arm_directory_id"})
                c.text(item(kv.second, key), where + "." + key);
            py::object ids = item(kv.second, "arm_subscription_id");
            c.list_or_null(ids, where + ".arm_subscription_id");
            if (!ids.is_none()) {
                size_t k = 0;
                for (py::handle id : ids) c.guid(id, where + ".arm_subscription_id[" + std::to_string(k++) + "]");
            }
        }
    }

    py::object folder_kind = item(terraform, "account_folder");
    bool by_name = xvb::is_str(folder_kind) && xvb::str(folder_kind.attr("lower")()) == "name";
    size_t i = 0;
    for (py::handle entry : data[s("account_info")]) {
        std::string where = "account_info[" + std::to_string(i++) + "]";
        c.guid(entry[s("subscription_id")], where + ".subscription_id");
        // (a missing or empty one is the account's ERROR, from Common.getAccountName)
        py::object name = item(entry, "account_name");
        if (!name.is_none()) c.folder(name, where + ".account_name");
        // an account folder named after the account lies beside the module folder, never in its place
        if (by_name && xvb::is_str(name) && name.equal(terraform[s("module_name")]))
            c.refuse(where + ".account_name", xvb::repr(name) + " is the module folder's name (terraform.module_name)");
        c.text_or_null(item(entry, "spoke_gw_size"), where + ".spoke_gw_size");
        size_t j = 0;
        for (py::handle vnet : entry[s("vnets")]) {
            std::string at = where + ".vnets[" + std::to_string(j++) + "]";
            c.text(vnet[s("vnet_name")], at + ".vnet_name");
            c.text_or_null(item(vnet, "qrvn_cidr"), at + ".qrvn_cidr");
            c.text_or_null(item(vnet, "spoke_gw_size"), at + ".spoke_gw_size");
        }
    }
    xvb::require_own_account_folders(data, path, true);
}

// A version the YAML gives as a decimal number is used in that number's text form, which may not be
// what the operator wrote ("1.10" reads as 1.1): said as an alert, so that the value can be quoted.
void alert_decimal_versions(py::handle data) {
    py::object terraform = data[s("terraform")];
    for (const char *key : VERSION_KEYS) {
        py::object value = terraform[s(key)];
        if (!py::isinstance<py::float_>(value)) continue;
        log_().alert(std::string("terraform.") + key + " is the number " + xvb::str(value) + " in the YAML and is used as " +
                     xvb::repr(py::str(value)) + "; quote the value to keep the text as written");
    }
}

// Every client secret the YAML's credentials name, read from its variable and made known to the
// log mask before any request or log line could echo it.
void remember_secrets(py::handle data) {
    py::object creds = item(data, "azure_cred");
    if (creds.is_none()) return;
    py::object environ = xvb::attr_of("os", "environ");
    for (auto kv : py::dict(creds)) xvb::remember_secret(environ.attr("get")(kv.second[s("arm_application_secret_env")]));
}

// The YAML dictionary of an existing file, or one line and status 1.
py::object load_yaml(const std::string &path) {
    if (!xvb::is_file(path)) xvb::bad_input("YAML File does not exist");
    return xvb::load_yaml_mapping(Common(), path);
}

// ---- command line ------------------------------------------------------------------------------

py::object parse_args() {
    xvb::Options p(COMMAND, "Get VPC info from account(s)");
    p.yaml_path()
        .flag("--s3backup", "At the end of discovery, backup all generated files into S3")
        .flag("-v", "--verbose", "verbose mode")
        .flag("--tfvars_json", "Output route table in tfvars.json");
    return p.parse();
}

// ---- global settings ---------------------------------------------------------------------------

// The four provider-version gates: true where the configured provider is older than the threshold.
void set_version_gates(py::dict YAML) {
    static const char *const gates[][3] = {
        {"pre_v2_21_0", "2.21.0", "obsolete enable_active_mesh attribute if quorvane_provider >= 2.21.0"},
        {"pre_v2_22_3", "2.22.3", "support max_hpe_performance attribute if quorvane_provider >= 2.22.3"},
        {"pre_v2_23_0", "2.23.0",
         "replace quorvane_segmentation_security_domain_association with "
         "quorvane_segmentation_network_domain_association if quorvane_provider >= 2.23.0"},
        {"pre_v3_0_0", "3.0.0", "manage_transit_gateway_attachment is deprecated if quorvane_provider >= 3.0.0"},
    };
    // read from its text form, so that an unquoted number is the version it reads as
    py::object version = mod("QuorvaneProviderVersion")(text_form(YAML[s("quorvane_provider")]));
    for (const auto &gate : gates) YAML[gate[0]] = version.attr("lessThan")(gate[1], gate[2]);
}

// The first eleven global settings, in their order.
py::dict global_settings(py::handle data) {
    py::object common = Common();
    py::object terraform = data[s("terraform")];
    py::dict YAML;
    YAML["subnet_tags"] = common.attr("getSubnetTags")(data);
    YAML["route_table_tags"] = common.attr("getRoutingTableTags")(data);
    for (const char *key : VERSION_KEYS) YAML[key] = terraform[s(key)];
    YAML["subscriptionMap"] = common.attr("getAzureSubscriptionInfo")(data);
    YAML["default_route_table"] = common.attr("getPreStageDefaultRoutingTable")(data);
    YAML["module_source"] = common.attr("getTerraformModuleSrcAttribute")(data);
    YAML["regenerate_common_tf"] = common.attr("getReGenerateCommonTf")(data);
    YAML["terraform"] = terraform;
    return YAML;
}

// ---- one subscription --------------------------------------------------------------------------

// What one account entry's pass works with.
struct Account {
    py::object data, file_path, YAML, entry;
    bool s3backup = false;

    py::dict acc;  // accYaml
    py::object subId, record, cred, client, vnetsInYaml, path;
    py::object routeTables = py::none(), vnet2Vng = py::none();  // listed once, when first needed
    std::vector<std::string> not_written;  // listed names whose files are not written
};

// The subscription's route tables, listed once.
py::object route_tables(Account &a) {
    if (a.routeTables.is_none()) a.routeTables = py::list(a.client.attr("route_tables").attr("list_all")());
    return a.routeTables;
}

// The subscription's VNet-to-gateway map, built once over its resource groups.
py::object vnet_gateways(Account &a) {
    if (a.vnet2Vng.is_none()) {
        py::object survey = SurveyLib();
        a.vnet2Vng = survey.attr("deduceVnet2VngMap")(a.cred, survey.attr("getAllResourceGroup")(a.cred));
    }
    return a.vnet2Vng;
}

// False after the ERROR line when the subscription has no usable credential or its login is refused.
bool credential_usable(Account &a) {
    std::string id = xvb::str(a.subId);
    if (a.cred.is_none()) {
        log_().fault("no Azure credential for subscription " + id + " -- skipped");
        return false;
    }
    std::string why = xvb::azure_login_problem(a.cred.attr("getCSC")());
    if (why.empty()) return true;
    log_().fault("Azure login for subscription " + id + " refused: " + why);
    return false;
}

// Names of the YAML that are not written, each logged as an ERROR: those that no VNet of the
// subscription holds (compared exactly; they match no VNet, so they need no place in the answer),
// those that match VNets in more than one resource group (their files and route-table variables would
// collide, so none of them is written), and those whose files would collide with the account's own
// files or another VNet's.
std::vector<std::string> names_not_written(Account &a, py::list vnets) {
    for (const std::string &line : xvb::missing_vnet_lines(a.vnetsInYaml, vnets, a.subId)) log_().fault(line);
    py::dict several = xvb::names_in_several_groups(vnets, a.vnetsInYaml, SurveyLib().attr("RG_I"));
    std::vector<std::string> names;
    for (auto kv : several) {
        names.push_back(xvb::str(kv.first));
        log_().fault("Vnet " + xvb::str(kv.first) + " found in several resource groups (" +
                     xvb::group_list(kv.second) + ") -- none of them written");
    }
    // A VNet whose file would replace one of the account folder's own files is not written; two VNets
    // that would share a file ("a" and "a-resources") are neither.
    xvb::AccountFileOwners owners;
    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!has(a.vnetsInYaml, name) || has(several, name)) continue;
        for (const auto &clash : owners.take(name)) {
            names.push_back(xvb::str(name));
            if (clash.other.is_none()) {
                log_().fault("Vnet " + xvb::shown_name(py::str(name)) + " would write " + xvb::shown_name(clash.file) +
                             ", a file of the account folder itself -- skipped");
                continue;
            }
            names.push_back(xvb::str(clash.other));
            log_().fault("Vnets " + xvb::shown_name(py::str(clash.other)) + " and " + xvb::shown_name(py::str(name)) +
                         " would both write " + xvb::shown_name(clash.file) + " -- neither written");
        }
    }
    return names;
}

// True when the VNet has route tables: an entry under its name with at least one table.
bool has_route_tables(py::handle rtMap, const std::string &name) {
    return has(rtMap, py::str(name)) && (rtMap[py::str(name)].attr("getRoutingTableCount")() > py::int_(0));
}

// Why the VNet cannot be surveyed safely, or "": its name and resource group go into request paths
// and Resource Graph values, its name into file names (the longest "<name>-resources.tf").
std::string unusable_vnet(py::handle vnet) {
    std::string name = xvb::str(vnet.attr("name"));
    std::string rg = xvb::str(xvb::id_segment(py::str(vnet.attr("id")), SurveyLib().attr("RG_I")));
    for (const std::string &why : {xvb::path_segment_problem(name), xvb::graph_value_problem(name),
                                   xvb::file_name_problem(name, xvb::VNET_FILE_SUFFIX_MAX)})
        if (!why.empty()) return "name " + why;
    for (const std::string &why : {xvb::path_segment_problem(rg), xvb::graph_value_problem(rg)})
        if (!why.empty()) return "resource group " + xvb::shown_name(py::str(rg)) + " " + why;
    return "";
}

// An error as one masked line: "<type>: <text>".
std::string error_line(py::handle e) {
    return xvb::mask_known(xvb::str(py::type::handle_of(e).attr("__name__")) + ": " + xvb::one_line(e));
}

// The twelve VNet keys, computed in their order and added together.
void add_vnet_keys(Account &a, py::object vnetYaml, py::object vnet, py::object rtMap, bool vpn) {
    py::object name = vnet.attr("name");
    py::object entry = a.vnetsInYaml[name];
    py::object space = vnet.attr("address_space");
    // each prefix an HCL quoted string (the escaping of every other text), joined by ","
    std::string cidrs;
    if (!space.is_none() && !space.attr("address_prefixes").is_none())
        for (py::handle prefix : space.attr("address_prefixes")) cidrs += (cidrs.empty() ? "" : ",") + xvr::hcl_quote(prefix);
    bool has_tables = has_route_tables(rtMap, xvb::str(name));
    std::string variable = xvr::route_tables_variable(name);

    py::dict keys;
    keys["vnet_name"] = name;
    keys["vnet_cidr"] = py::str("[" + cidrs + "]");
    keys["qrvn_cidr"] = entry[s("qrvn_cidr")];
    keys["region"] = Common().attr("REGION")[vnet.attr("location")];
    keys["resource_group"] = xvb::id_segment(vnet.attr("id"), SurveyLib().attr("RG_I"));
    keys["var_route_tables"] = has_tables ? py::str("variable \"" + variable + "\" {}") : py::str("");
    keys["route_tables"] = has_tables ? py::object(py::str("var." + variable)) : py::object(py::dict());
    keys["use_azs"] = lower_text(entry[s("use_azs")]);
    keys["provider"] = xvb::get(a.record, "alias");
    py::object tags = vnet.attr("tags");
    keys["tags"] = tags.is_none() ? py::object(py::dict()) : tags;
    py::object dhcp = vnet.attr("dhcp_options");
    keys["dns_servers"] = dhcp.is_none() ? py::object(py::list()) : py::object(dhcp.attr("dns_servers"));
    keys["disable_bgp_propagation"] = lower_text(py::bool_(!vpn));
    vnetYaml.attr("update")(keys);
}

// The survey and the Terraform output of one VNet of the listing.
void survey_vnet(Account &a, py::object vnet) {
    py::object name = vnet.attr("name");
    std::string text_name = xvb::str(name);
    py::object common = Common(), survey = SurveyLib(), tf = Terraform();
    common.attr("logVnetHeader")(vnet);
    py::object location = vnet.attr("location");
    log_().warning("- Process " + xvb::str(location) + "/" + text_name);
    if (!has(common.attr("REGION"), location)) {
        log_().fault("Vnet " + text_name + ": location " + xvb::str(location) + " has no region name -- skipped");
        return;
    }
    if (xvb::truthy(a.YAML[s("check_gateway_existence")]) &&
        xvb::truthy(survey.attr("discoverSpokeGw")(a.cred, vnet)))
        return;

    py::object vnetYaml = deepcopy(a.acc);
    common.attr("readVnetOption")(a.vnetsInYaml, vnet, vnetYaml);
    survey.attr("discoverVnet")(vnet, a.cred, vnet_gateways(a));
    py::object subnets = survey.attr("discoverSubnets")(vnet, vnetYaml);
    survey.attr("discover_route_table_without_subnet_in_region")(a.client, location, route_tables(a));
    // one gateway query per VNet: the route tables' propagation and the VNet's setting share it
    bool vpn = xvb::truthy(survey.attr("isVnetWithVng")(a.cred, vnet, TrafficCutover().attr("VPN")));
    py::object rtMap = survey.attr("discover_route_tables")(a.cred, vnetYaml, vnet, route_tables(a), py::bool_(vpn));
    add_vnet_keys(a, vnetYaml, vnet, rtMap, vpn);

    tf.attr("generateVnetTf")(vnetYaml);
    tf.attr("generateVnetResourceTf")(vnetYaml);
    py::str key = text_form(name);
    if (has(rtMap, key)) tf.attr("routingTablesToHcl")(name, rtMap[key]);
    tf.attr("subnetsToHcl")(name, subnets);
    tf.attr("subnetsToTfImport")(vnet, subnets);
    tf.attr("undoSubnetsToTfImport")(vnet, subnets);
}

// One VNet of the listing: skipped without a line when the YAML does not list it; an ERROR naming it
// when its name cannot be used safely or its survey or files fail, and the run goes on.
void vnet_pass(Account &a, py::object vnet) {
    py::object name = vnet.attr("name");
    if (!has(a.vnetsInYaml, name)) return;
    std::string text_name = xvb::str(name);
    for (const auto &n : a.not_written)
        if (n == text_name) return;
    std::string why = unusable_vnet(vnet);
    if (!why.empty()) {
        log_().fault("Vnet " + xvb::shown_name(py::str(name)) + ": " + why + " -- skipped");
        return;
    }
    xvb::guard([&] { survey_vnet(a, vnet); },
               [&](py::object e) {
                   log_().fault("Vnet " + xvb::shown_name(py::str(name)) + ": " + error_line(e) + " -- skipped");
               });
}

// The common files of the account folder, written when one is missing or when they are to be
// regenerated.
void common_files(Account &a) {
    py::object tf = Terraform();
    bool present = xvb::truthy(tf.attr("isAllCommonFilesExist")(a.path, a.acc[s("isMainTfRequired")]));
    if (present && !xvb::truthy(a.acc[s("regenerate_common_tf")])) return;
    tf.attr("initAccountFolder")(a.acc);
    tf.attr("generateProviderTf")(a.acc);
    py::dict versions;
    for (const char *key : VERSION_KEYS) versions[key] = text_form(a.acc[s(key)]);
    versions["tf_cloud"] = a.acc[s("tf_cloud")];
    tf.attr("generateVersionTf")(versions);
    py::dict variables;
    variables["account_name"] = text_form(a.acc[s("account_name")]);
    variables["controller_ip"] = a.data[s("quorvane")][s("controller_ip")];
    variables["tf_controller_access"] = a.acc[s("tf_controller_access")];
    variables["subscription_id"] = a.entry[s("subscription_id")];
    variables["tf_cloud"] = a.acc[s("tf_cloud")];
    tf.attr("generateTfVars")(variables);
}

// The account's settings: a copy of the global ones with the entry's own. False when the subscription
// has no credential entry (after the ERROR line) or the account has no name.
bool account_settings(Account &a) {
    py::object common = Common(), entry = a.entry;
    a.acc = deepcopy(a.YAML);
    a.subId = entry[s("subscription_id")];
    common.attr("logSubscription")(a.subId);
    a.record = common.attr("getSubscription")(a.acc[s("subscriptionMap")], a.subId, entry);
    a.acc["subscriptionId"] = a.subId;
    a.acc["onboard_account"] = entry[s("onboard_account")];
    a.acc["subscriptionInfo"] = a.record;
    if (!xvb::is_dict(a.record)) {
        log_().error("Failed to get 'azure_cred' for " + xvb::str(a.subId));
        return false;
    }
    a.acc["hpe"] = lower_text(entry[s("hpe")]);
    a.acc["qrvn_gw_size"] = entry[s("spoke_gw_size")];
    a.acc["provider"] = xvb::get(a.record, "alias");
    a.acc["account_name"] = common.attr("getAccountName")(entry);
    a.acc["max_hpe_performance"] = py::none();
    if (!entry[s("max_hpe_performance")].is_none()) a.acc["max_hpe_performance"] = lower_text(entry[s("max_hpe_performance")]);
    return !a.acc[s("account_name")].is_none();
}

// The subscription's credential, its network client and the VNets the entry lists; false after the
// ERROR line when the credential cannot be used.
bool account_credential(Account &a) {
    a.cred = ConfigContext().attr("generateAzureCredential")(a.subId);
    if (!credential_usable(a)) return false;
    a.vnetsInYaml = py::dict();
    for (py::handle vnet : a.entry[s("vnets")]) a.vnetsInYaml[vnet[s("vnet_name")]] = vnet;
    a.client = xvb::network_client(self_module(), a.cred);
    return true;
}

// The account folder set up; false after the ERROR line when it would not stay below
// terraform_output, its work folder (with the lock and the YAML's copy) not inside it, or either would
// be reached through a link.
bool account_folder_safe(Account &a) {
    py::object common = Common();
    a.path = common.attr("getTargetLocation")(a.record, a.data);
    common.attr("setupTargetFolder")(a.data, a.file_path, a.path);
    std::string output = xvb::str(a.data[s("terraform")][s("terraform_output")]);
    std::string why = xvb::work_folder_problem(output, xvb::str(a.path), xvb::str(Globals().attr("getTmpPath")()));
    if (why.empty()) return true;
    log_().fault("account folder of subscription " + xvb::str(a.subId) + ": " + why + " -- nothing written");
    return false;
}

// The account folder made ready for this run's files: its common files, the YAML's copy, the import
// lists of an earlier run removed.
void prepare_account_folder(Account &a) {
    py::object tf = Terraform();
    tf.attr("setDiscoveryTargetFolder")();
    a.acc["isMainTfRequired"] = Common().attr("isMainTfRequired")(a.data, a.subId);
    common_files(a);
    tf.attr("copyYaml")(Globals().attr("getTmpPath")(), a.file_path);
    tf.attr("deleteTfImport")();
    tf.attr("deleteUndoSubnetsTfImport")();
}

// The subscription's VNets, listed once for the quota check, the table and the survey of each.
void survey_account_vnets(Account &a) {
    py::object survey = SurveyLib();
    py::list vnets(a.client.attr("virtual_networks").attr("list_all")());
    py::object alert = Alert();
    if (xvb::truthy(alert.attr("AlertTable").attr("get")(alert.attr("VCPU_LIMIT"))))
        survey.attr("discoverCpuQuotaInRegion")(a.client, a.vnetsInYaml, a.cred, a.entry[s("spoke_gw_size")], vnets);
    survey.attr("list_vnet")(a.client, a.vnetsInYaml, vnets);
    a.not_written = names_not_written(a, vnets);
    for (py::handle vnet : vnets) vnet_pass(a, py::reinterpret_borrow<py::object>(vnet));
}

// One account entry: its settings, credential and folder, then (holding the folder's lock) its files,
// the survey of its VNets and, with --s3backup, the folder's upload.
void account_pass(Account &a) {
    if (!account_settings(a) || !account_credential(a) || !account_folder_safe(a)) return;
    // one run per account folder: the lock of its work folder, held until the account is done
    py::object lock = xvb::lock_account(xvb::str(Globals().attr("getTmpPath")()));
    if (lock.is_none()) {
        log_().fault("account folder " + xvb::str(a.path) + " is in use by another run -- skipped");
        return;
    }
    struct Release {
        py::object file;
        ~Release() { xvb::guard([&] { file.attr("close")(); }, [](py::object) {}); }
    } release{lock};
    // the temporary files a killed run's writes left beside the account's files (those of the work
    // folder went with the lock)
    xvb::remove_stale_temp_files(xvb::str(a.path));
    prepare_account_folder(a);
    survey_account_vnets(a);
    if (a.s3backup) Aws().attr("uploadAllFiles")("discovery", a.data, a.path);
}

// One account entry; a failure of its survey or files is an ERROR naming the subscription, and the
// run goes on with the next entry.
void subscription_pass(py::object data, py::object file_path, py::dict YAML, py::object entry, bool s3backup) {
    xvb::Place working_in("subscription " + xvb::str(entry[s("subscription_id")]));
    Account a;
    a.data = data;
    a.file_path = file_path;
    a.YAML = YAML;
    a.entry = entry;
    a.s3backup = s3backup;
    xvb::guard([&] { account_pass(a); }, [&](py::object e) {
        log_().fault("subscription " + xvb::str(entry[s("subscription_id")]) + ": " + error_line(e) + " -- stopped");
    });
}

// ---- the road of main --------------------------------------------------------------------------

void run() {
    py::object args = parse_args();
    py::object file_path = args.attr("file_path");
    std::string path = xvb::str(file_path);
    py::object data = load_yaml(path);
    py::object common = Common();
    common.attr("expectYamlType")(data, "AZURE");
    check_input(data, path);
    check_types(data, path);
    remember_secrets(data);

    xvb::apply_log_config(common.attr("initLogLocation")(data).attr("logging_config"),
                          xvb::truthy(args.attr("verbose")));
    xvb::log_command_line(common, COMMAND);
    alert_decimal_versions(data);

    py::object bucket_ok = Aws().attr("createBucketIfneeded")(data);
    if (xvb::is_bool(bucket_ok) && !xvb::truthy(bucket_ok)) xvb::sys_exit(1);

    py::object output = data[s("terraform")][s("terraform_output")];
    py::dict YAML = global_settings(data);
    ConfigContext().attr("setSubscriptionMap")(YAML[s("subscriptionMap")]);
    set_version_gates(YAML);
    Alert().attr("setupAlerts")(data);
    common.attr("readGlobalConfigOption")(data, YAML);
    py::object tf = Terraform();
    std::string module_folder = xvb::str(output) + "/" + xvb::str(data[s("terraform")][s("module_name")]);
    std::string why = xvb::unsafe_path(xvb::str(output), module_folder);
    if (!why.empty()) {
        log_().fault("module folder: " + why + " -- not written");
    } else {
        xvb::guard([&] {
            // a temporary file is left alone while the run that writes it lives, so no lock is needed
            xvb::remove_stale_temp_files(module_folder);
            tf.attr("generateModuleFolder")(output, YAML);
            tf.attr("generateModuleVersionsTf")(output, YAML);
        }, [&](py::object e) { log_().fault("module folder " + module_folder + ": " + error_line(e) + " -- not written"); });
    }

    bool s3backup = xvb::truthy(args.attr("s3backup"));
    for (py::handle entry : data[s("account_info")])
        subscription_pass(data, file_path, YAML, py::reinterpret_borrow<py::object>(entry), s3backup);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_discovery, m) {
    m.doc() = "The Azure discovery command: surveys the listed VNets and writes each subscription's account folder.";
    // The collaborators, bound under the names the command looks them up by at call time.
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("Terraform") = xvb::attr_of("xv.arm.terraform", "Terraform");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("TrafficCutover") = xvb::attr_of("xv.arm.cutoverlib", "TrafficCutover");
    m.attr("Globals") = xvb::attr_of("xv.arm.res.Globals", "Globals");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("Alert") = xvb::attr_of("xv.arm.alert", "Alert");
    m.attr("Aws") = xvb::attr_of("xv.aws", "Aws");
    m.attr("QuorvaneProviderVersion") = xvb::attr_of("xv.res.QuorvaneProviderVersion", "QuorvaneProviderVersion");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.def("main", &run, "Runs the Azure discovery from the command line.");
}
