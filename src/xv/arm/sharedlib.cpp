// xv.arm.sharedlib: the Azure Common, a subclass of the cross-cloud Common: resource-id positions,
// region display names, global options, subscription and credential readers, log banners, VNet,
// staging and cleanup options, account folder and log location.
#include "armids.hpp"
#include "folders.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

// Builds a Python class on top of the cross-cloud Common and gives it classmethods that turn
// parsed YAML into settings, credential records, folder paths and log banners. The methods keep no
// state between calls: they read constants through cls and either return a value or fill a
// settings map the caller passes in. getAzureSubscriptionInfo builds a map of credential records,
// getSubscription takes a copy of one and adds the account's name and alias, and getTargetLocation
// can then build a folder path from that copy. Bad input is handled per method, by a default,
// None, a Python exception or the end of the process, so check which one applies before relying on
// a reader.
XV_MODULE("xv.arm.sharedlib");

py::str s(const char *text) { return py::str(text); }

// True when the mapping holds the key (Python's `key in mapping`).

// str(value).lower(), the lower-case text form of a value.
py::object lower_text(py::handle value) { return py::str(value).attr("lower")(); }

// ---- YAML, global options, work-folder tag --------------------------------------------------

// The same steps as the cross-cloud loader (fetched-file guard, load_from_yaml, dump_to_dict).
py::object convert_yaml_to_json(py::object cls, py::object file_path) {
    // Looking up a classmethod on the base yields a method already bound to the base, so __func__
    // unwraps it and this cls is passed instead. Called directly, the loader would run with the
    // base class and miss whatever this class or a subclass overrides.
    return xvb::attr_of("xv.MultiCloudCoreLib", "Common").attr("convert_yaml_to_json").attr("__func__")(cls, file_path);
}

// Copies the global options of `config` (checked by kind) and four Terraform, controller and alert
// settings into the run's settings map.
void read_global_config_option(py::object cls, py::object data, py::object YAML) {
    py::object config = data[s("config")];
    // The list is read through cls, so a subclass can supply its own. Names in config that the
    // list lacks are ignored. With config holding just configure_gw_name: true, the map gets True
    // for that name and False for the other three.
    for (auto kv : py::dict(cls.attr("GLOBAL_ATTRIBUTE_LIST"))) {
        py::object name = py::reinterpret_borrow<py::object>(kv.first);
        std::string kind = xvb::str(kv.second);
        // Tests presence, not value: an option written as null goes to the validator and does not
        // get the default of the branches below.
        if (config.attr("__contains__")(name).cast<bool>()) {
            py::object value = config[name];
            if (kind == "boolean") cls.attr("validateBoolean")("Global", name, value);
            else if (kind == "string") cls.attr("validateString")("Global", name, value);
            // The value is stored as the YAML gave it; what the validator returns is not used, so
            // a validator can stop a bad value only by raising or exiting.
            YAML[name] = value;
        } else if (kind == "boolean") {
            YAML[name] = py::bool_(false);
        } else if (kind == "string") {
            YAML[name] = py::str("");
        }
    }
    // These four have no default: a missing section or key raises KeyError, and by then the
    // options above are already in the caller's map.
    YAML[s("tf_controller_access")] = data[s("quorvane")][s("tf_controller_access")];
    YAML[s("tf_cloud")] = data[s("terraform")][s("tf_cloud")];
    YAML[s("module_name")] = data[s("terraform")][s("module_name")];
    YAML[s("check_gateway_existence")] = data[s("alert")][s("check_gateway_existence")];
}

// The work-folder tag: first VNet's name for "VNET_ID", the file name with "-" for "." for "YAML_ID".
// A VNet name that cannot name a folder, or a path holding a control character, never becomes a tag:
// ValueError saying why (the commands refuse such a YAML before they write anything).
py::object get_tmp_folder_id(py::object /*cls*/, py::object data, py::object yamlFileName) {
    // The key must exist, though it may be null. The comparisons below are exact and
    // case-sensitive, so "vnet_id" counts as no tag.
    py::object tag = data[s("terraform")][s("tmp_folder_id")];
    if (xvb::is_str(tag) && tag.equal(s("VNET_ID"))) {
        py::object name = py::none();
        // A failed lookup, such as an empty account_info list, is logged and leaves name as None.
        // The problem check still runs after it, and None is returned if that check has no
        // complaint.
        xvb::guard([&] { name = data[s("account_info")][py::int_(0)][s("vnets")][py::int_(0)][s("vnet_name")]; },
                   [&](py::object) {
                       log().error("**Error** tmp_folder_id VNET_ID needs a VNet in the first 'account_info' "
                                    "entry, no work-folder tag used");
                   });
        std::string why = xvb::work_folder_tag_problem(data);
        if (!why.empty()) xvb::raise(PyExc_ValueError, why);
        return name;
    }
    if (xvb::is_str(tag) && tag.equal(s("YAML_ID"))) {
        std::string why = xvb::yaml_tag_problem(data, xvb::str(yamlFileName));
        if (!why.empty()) xvb::raise(PyExc_ValueError, why);
        // Python's replace changes every dot, not just the one before the extension: "site.v2.yml"
        // becomes "site-v2-yml".
        return py::str(yamlFileName).attr("replace")(".", "-");
    }
    return py::none();
}

// ---- log banners ----------------------------------------------------------------------------

// The banner of the cross-cloud module, on this module's logger.
void banner(int level, const char *rule, py::tuple lines) {
    xvb::attr_of("xv.MultiCloudCoreLib", "_log_banner")(MODULE, level, rule, lines);
}

// Logged at WARNING where the VNet and route-table banners use INFO, so a logger set to WARNING
// still shows which subscription the following messages belong to.
void log_subscription(py::object /*cls*/, py::object id) {
    banner(xvb::WARNING, "+", py::make_tuple("    Subscription ID :  " + xvb::str(id)));
}

void log_vnet_header(py::object cls, py::object vnet) {
    py::object name = vnet.attr("name");
    py::object region = vnet.attr("location");
    py::object rg = xvb::id_segment(vnet.attr("id"), cls.attr("RG_I"));
    py::object cidrs = vnet.attr("address_space").attr("address_prefixes");
    banner(xvb::INFO, "-",
           py::make_tuple("    Vnet Name : " + xvb::str(name), "    CIDRs     : " + xvb::str(cidrs),
                          "    Region    : " + xvb::str(region), "    RG        : " + xvb::str(rg)));
}

void log_routing_table_header(py::object /*cls*/) { banner(xvb::INFO, "-", py::make_tuple("    Route Tables")); }

// ---- subscription and credential readers ----------------------------------------------------

py::object get_arm_account_name(py::object /*cls*/, py::object yamlObj) {
    py::object name = py::str("AzureDev");
    // The default applies when a lookup raises, for instance on a missing section. An account_name
    // that is present but null is returned as None.
    xvb::guard([&] { name = yamlObj[s("terraform")][s("quorvane_account")][s("account_name")]; },
               [&](py::object) {
                   name = py::str("AzureDev");
                   log().error("**Error** failed to read account name from yaml. Use default AzureDev");
               });
    return name;
}

// Each key read here is required and raises KeyError when absent. Two entries with the same
// subscription id leave one record, the later one. Unlike the azure_cred records, these already
// carry alias and account_name.
py::dict get_azurerm_subscription_info(py::object /*cls*/, py::object yamlObj) {
    py::dict result;
    for (py::handle entry : yamlObj[s("terraform")][s("azurerm")]) {
        py::object sub = entry[s("arm_subscription_id")];
        py::dict record;
        // The map holds a reference to this same dict, so the fields set after this line show up
        // in the result.
        result[sub] = record;
        record["secret_env"] = entry[s("arm_application_secret_env")];
        record["app_id"] = entry[s("arm_application_id")];
        record["dir_id"] = entry[s("arm_directory_id")];
        record["alias"] = entry[s("alias")];
        record["account_name"] = entry[s("account_name")];
        record["sub_id"] = sub;
    }
    return result;
}

// The message supplies the opening quote and the caller's text must supply the closing one, which
// is why callers pass name + "' ...". For the name dev this logs: YAML azure_cred: 'dev' missing
// 'arm_directory_id'.
[[noreturn]] void cred_fault(const std::string &text) {
    log().error("**Error** YAML azure_cred: '" + text);
    xvb::sys_exit(1);
}

// One credential record of an azure_cred entry; a missing required key ends the process.
py::dict credential_record(py::handle name, py::handle entry, py::object sub_id, py::object apps) {
    // Keys are checked in this order and the first missing one ends the process, so a YAML lacking
    // several reports one per run. Only presence is tested; a null value passes into the record.
    for (const char *key : {"arm_application_secret_env", "arm_application_id", "arm_directory_id"})
        if (!has(entry, key)) cred_fault(xvb::str(name) + "' missing '" + key + "'");
    py::dict record;
    record["secret_env"] = entry[s("arm_application_secret_env")];
    // Optional, unlike the three keys above. Absence is stored as an empty text, so readers of the
    // record can index the key without testing for it.
    record["secret_data_src"] =
        has(entry, "arm_application_secret_data_src") ? py::object(entry[s("arm_application_secret_data_src")]) : py::str("");
    record["app_id"] = entry[s("arm_application_id")];
    record["dir_id"] = entry[s("arm_directory_id")];
    record["sub_id"] = sub_id;
    record["apps"] = apps;
    return record;
}

// The subscription map: subscription id to credential record, the default under "quorvane".
py::dict get_azure_subscription_info(py::object /*cls*/, py::object yamlObj) {
    // A section that is null or a list is treated like a missing one, because the loop below needs
    // name and entry pairs.
    if (!has(yamlObj, "azure_cred") || !xvb::is_dict(yamlObj[s("azure_cred")])) {
        log().error("**Error** YAML missing 'azure_cred' definition");
        xvb::sys_exit(1);
    }
    py::dict result;
    // Each id in an entry's list gets its own record: an entry dev with ids [s1, s2] yields keys
    // s1 and s2, both with apps "dev" and each with its own sub_id. An empty list yields nothing,
    // and an id repeated in a later entry takes that later entry's record.
    for (auto kv : py::dict(yamlObj[s("azure_cred")])) {
        py::handle name = kv.first, entry = kv.second;
        if (!xvb::is_dict(entry)) cred_fault(xvb::str(name) + "' entry must be a mapping");
        if (xvb::is_str(name) && py::str(name).equal(s("quorvane"))) {
            // The default entry needs no arm_subscription_id. Its sub_id is just a placeholder
            // here, which getSubscription replaces with the id actually asked for.
            result["quorvane"] = credential_record(name, entry, s("quorvane"), s("quorvane"));
            continue;
        }
        if (!has(entry, "arm_subscription_id")) cred_fault(xvb::str(name) + "' missing 'arm_subscription_id'");
        py::object ids = entry[s("arm_subscription_id")];
        // A single id written as plain text would also iterate, one character at a time, and fill
        // the map with one-letter keys; hence the insistence on a list.
        if (!xvb::is_list(ids))
            cred_fault(xvb::str(name) + "' arm_subscription_id - list of subscription Id strings expected");
        for (py::handle id : ids)
            result[id] = credential_record(name, entry, py::reinterpret_borrow<py::object>(id),
                                           py::reinterpret_borrow<py::object>(name));
    }
    return result;
}

// A copy of one subscription's record (or of the default), with the account's name and alias.
py::object get_subscription(py::object /*cls*/, py::object subscriptionMap, py::object subscriptionId, py::object account) {
    py::dict copy;
    // Both branches copy before changing anything, since one record can serve several accounts,
    // above all the default. Writing the name and alias into the shared record would carry one
    // account's values over to the next.
    if (subscriptionMap.attr("__contains__")(subscriptionId).cast<bool>()) {
        copy = py::dict(subscriptionMap[subscriptionId].attr("copy")());
    } else if (has(subscriptionMap, "quorvane")) {
        copy = py::dict(subscriptionMap[s("quorvane")].attr("copy")());
        // The default record holds "quorvane" as its sub_id, so the requested id must be put in
        // its place. Asking for s9 when the map has only the default returns the default
        // credentials with sub_id "s9".
        copy["sub_id"] = subscriptionId;
    } else {
        // Nothing is logged when neither the id nor a default is known; the caller has to test for
        // None.
        return py::none();
    }
    if (account.is_none()) return copy;
    if (has(account, "account_name")) {
        copy["account_name"] = account[s("account_name")];
        // The account name doubles as the alias until tf_provider_alias overrides it below, so the
        // order matters. With account_name dev and tf_provider_alias p2 the result has
        // account_name "dev" and alias "p2"; without the latter both are "dev".
        copy["alias"] = account[s("account_name")];
    }
    if (has(account, "tf_provider_alias")) copy["alias"] = account[s("tf_provider_alias")];
    return copy;
}

// ---- controller address and label -----------------------------------------------------------

py::object get_controller_private_ip(py::object /*cls*/, py::object yamlObj) {
    py::object ip = py::none();
    // Any failed lookup, including a missing section, gives None without a log message.
    xvb::guard([&] { ip = yamlObj[s("quorvane")][s("controller_private_ip")]; }, [&](py::object) { ip = py::none(); });
    return ip;
}

// Returns when the YAML's label is the expected one; otherwise prints the alert and exits 1.
void expect_yaml_type(py::object cls, py::object accounts_data, py::object expectYamlFile) {
    py::object label = cls.attr("getLabel")(accounts_data);
    if (label.equal(expectYamlFile)) return;
    label = cls.attr("getLabel")(accounts_data);
    xvb::print("**Alert** Expect YAML for " + xvb::str(expectYamlFile) + ", got " + xvb::str(label) + " instead!");
    xvb::sys_exit(1);
}

// ---- staging, VNet-CIDR and cut-over options ------------------------------------------------

py::object get_prestage_default_routing_table(py::object /*cls*/, py::object yamlObj) {
    py::object value = py::none();
    xvb::guard([&] { value = yamlObj[s("prestage")][s("default_route_table")]; }, [&](py::object) { value = py::none(); });
    return value;
}

py::object get_log_folder(py::object /*cls*/, py::object yamlObj) {
    py::object value;
    // Whatever log_output holds is returned unchanged, even null; the warning and the default are
    // for a failed lookup.
    if (xvb::guard([&] { value = yamlObj[s("log_output")]; }, [](py::object) {})) return value;
    log().warning("**Alert** output folder attribute log_output not defined, default to \"./\"");
    return py::str("./");
}

// Points the two log files into <log_output>/log, without adding the DETAIL level.
py::object int_log_location_vnet_cidr_ops(py::object /*cls*/, py::object accounts_data) {
    // Reads log_output directly, so the "./" default of getLogFolder does not apply and a missing
    // key raises KeyError. A value of "out" gives "out/log".
    py::str folder(xvb::str(accounts_data[s("log_output")]) + "/log");
    py::object logsetup = xvb::attr_of("xv.MultiCloudCoreLib", "_point_log_files")(folder);
    return logsetup;
}

// All four keys are required in each entry, and a repeated subscription id keeps the later entry.
// The records have no sub_id, account_name or alias, so they cannot stand in for those that
// getTargetLocation reads.
py::dict get_vnet_cidr_subscription_info(py::object /*cls*/, py::object yamlObj) {
    py::dict result;
    for (py::handle entry : yamlObj[s("vnet_cidr")]) {
        py::object sub = entry[s("arm_subscription_id")];
        py::object secret_env = entry[s("arm_application_secret_env")];
        py::object app_id = entry[s("arm_application_id")];
        py::object dir_id = entry[s("arm_directory_id")];
        py::dict record;
        result[sub] = record;
        record["secret_env"] = secret_env;
        record["app_id"] = app_id;
        record["dir_id"] = dir_id;
    }
    return result;
}

py::object get_subscription_vnets(py::object /*cls*/, py::object subscription) {
    py::object vnets;
    bool filled = false;
    xvb::guard([&] {
        vnets = subscription[s("vnets")];
        // Taking the length also catches a null value: len(None) raises, the handler clears the
        // flag, and the empty mapping is returned. The flag is needed because vnets has already
        // been assigned by then. A non-empty value is returned in its own type.
        filled = py::len(vnets) != 0;
    }, [&](py::object) { filled = false; });
    return filled ? vnets : py::object(py::dict());
}

py::object get_transit_peering_map(py::object /*cls*/, py::object yamlObj) {
    py::object value;
    try {
        value = yamlObj[s("traffic_cutover")][s("transit_peerings")];
    } catch (py::error_already_set &e) {
        // Only a missing key means "no peerings". A traffic_cutover section that is itself null
        // raises TypeError on the inner lookup, and that error goes on to the caller.
        if (!e.matches(PyExc_KeyError)) throw;
        return py::dict();
    }
    return value.is_none() ? py::object(py::dict()) : value;
}

// The account folder: <terraform_output>/<subscription id or account name>.
py::str get_target_location(py::object /*cls*/, py::object subscriptionInfo, py::object accounts_data) {
    // The terraform section and terraform_output are required and raise KeyError when absent; only
    // account_folder is optional.
    std::string output = xvb::str(accounts_data[s("terraform")][s("terraform_output")]) + "/";
    py::object folder;
    // An absent account_folder selects the subscription id silently, while null or an unknown
    // value reaches the ERROR below and then selects the same id.
    if (!xvb::guard([&] { folder = accounts_data[s("terraform")][s("account_folder")]; }, [](py::object) {}))
        return py::str(output + xvb::str(subscriptionInfo[s("sub_id")]));
    if (xvb::is_str(folder)) {
        std::string kind = xvb::str(lower_text(folder));
        // The comparison ignores case: terraform_output "out", account_folder "Name" and
        // account_name "dev" give "out/dev". The record must hold account_name, which
        // getSubscription adds only when given an account that has one; otherwise this lookup
        // raises.
        if (kind == "name") return py::str(output + xvb::str(subscriptionInfo[s("account_name")]));
        if (kind == "id") return py::str(output + xvb::str(subscriptionInfo[s("sub_id")]));
    }
    log().error("**Error** unknown account_folder value: " + xvb::str(folder) +
                 ", use default subscription ID as folder name");
    return py::str(output + xvb::str(subscriptionInfo[s("sub_id")]));
}

// delete_vnet_lock of a section: a boolean, False when absent or of another type (with an ERROR).
py::object delete_vnet_lock(py::object accounts_data, const char *section) {
    py::object value = py::bool_(false);
    xvb::guard(
        [&] {
            py::object v = accounts_data[s(section)][s("delete_vnet_lock")];
            // The type test is strict because a true here allows locks to be deleted: a quoted
            // "true", the number 1 or a null logs the ERROR and stays False. A missing section or
            // key gives False without a message.
            if (xvb::is_bool(v)) {
                value = v;
            } else {
                log().error("**Error** expect a boolean value for delete_vnet_lock, False by default");
            }
        },
        [&](py::object) { value = py::bool_(false); });
    return value;
}

py::object get_sw_delete_vnet_lock(py::object /*cls*/, py::object accounts_data) {
    return delete_vnet_lock(accounts_data, "traffic_cutover");
}
py::object get_cu_delete_vnet_lock(py::object /*cls*/, py::object accounts_data) {
    return delete_vnet_lock(accounts_data, "cleanup");
}

// True when the subscription onboards its account or the account folders keep state in S3.
py::bool_ is_main_tf_required(py::object /*cls*/, py::object accounts_data, py::object subsId) {
    bool onboard = false;
    for (py::handle entry : accounts_data[s("account_info")]) {
        // The scan does not stop at the first match, so when a subscription has several entries,
        // one that asks for onboarding is enough.
        if (!py::object(entry[s("subscription_id")]).equal(subsId)) continue;
        if (has(entry, "onboard_account") && xvb::truthy(entry[s("onboard_account")])) onboard = true;
    }
    // Read even when onboard is already true, so enable_s3_backend must be present. It is compared
    // with True, so a text such as "yes" does not count, whereas onboard_account above accepts any
    // truthy value.
    bool s3_backend = py::object(accounts_data[s("terraform")][s("enable_s3_backend")]).equal(py::bool_(true));
    return py::bool_(onboard || s3_backend);
}

py::object get_account_name(py::object /*cls*/, py::object account) {
    // The ERROR text reads subscription_id, so an entry lacking both keys raises KeyError instead
    // of returning None.
    if (!has(account, "account_name")) {
        log().error("**Error** missing 'account_name' for " + xvb::str(account[s("subscription_id")]) +
                     " in 'account_info'");
        return py::none();
    }
    py::object name = account[s("account_name")];
    if (xvb::is_str(name)) return name;
    log().error("**Error** expect 'account_name' to be a string but got " + xvb::str(name));
    return py::none();
}

// Completes a VNet's settings map from its YAML entry.
void read_vnet_option(py::object cls, py::object vnetInYaml, py::object vnet, py::object YAML) {
    py::object name = vnet.attr("name");
    YAML[s("spoke_gw_name")] = cls.attr("getSpokeGatewayName")(vnetInYaml, name, cls.attr("VPC_NAME_MAX_LENGTH"));
    YAML[s("transit_gw_name")] = cls.attr("getTransitGatewayName")(vnetInYaml, name);
    YAML[s("spoke_gw_tags")] = cls.attr("getSpokeGatewayTags")(vnetInYaml, name);
    // Plain indexing: in an ordinary dict each key read through this helper must exist, with null
    // meaning unset.
    auto entry = [&](const char *key) { return py::object(vnetInYaml[name][s(key)]); };
    // An unset or empty size leaves the qrvn_gw_size already in the map, so a VNet without its own
    // size uses the subscription's.
    if (xvb::truthy(entry("spoke_gw_size"))) YAML[s("qrvn_gw_size")] = entry("spoke_gw_size");
    // Null keeps the caller's value. Otherwise the setting is stored as lower-case text, so a YAML
    // boolean True becomes "true".
    if (!entry("hpe").is_none()) YAML[s("hpe")] = lower_text(entry("hpe"));
    py::object inspection = entry("inspection");
    // Inspection has no inherited value: null overwrites whatever the map held with None.
    YAML[s("inspection")] = inspection.is_none() ? py::object(py::none()) : lower_text(inspection);
    YAML[s("domain")] = entry("domain");
    if (!entry("max_hpe_performance").is_none()) YAML[s("max_hpe_performance")] = lower_text(entry("max_hpe_performance"));
    // Runs after both merges, so it judges the effective values. The map must have hpe by now,
    // from this entry or from the caller, or the lookup raises. With hpe false on the VNet and
    // max_hpe_performance inherited as "true", the ERROR is logged and both settings stay as they
    // are.
    if (py::object(YAML[s("hpe")]).equal(s("false")) && !py::object(YAML[s("max_hpe_performance")]).is_none())
        log().error("  **Error** max_hpe_performance can only be set when hpe is set to True");
    YAML[s("copy_quad_zero_route")] = entry("copy_quad_zero_route");
}

}  // namespace

PYBIND11_MODULE(sharedlib, m) {
    m.doc() = "The Azure Common: resource-id positions, region names, and the readers of the YAML's Azure settings.";
    m.attr("logsetup") = xvb::imp("xv.logsetup");
    // Fetched while this module is being imported, so the cross-cloud module must be importable
    // first.
    py::object base = xvb::attr_of("xv.MultiCloudCoreLib", "Common");

    py::dict region;
    // Keys are the compact names that Azure puts in a resource's location, values the display
    // names. A region not listed here has no entry in REGION.
    const char *regions[][2] = {{"australiaeast", "Australia East"}, {"westus", "West US"},
                                {"eastus", "East US"},               {"centralus", "Central US"},
                                {"westus2", "West US 2"},            {"northeurope", "North Europe"},
                                {"westeurope", "West Europe"},       {"southeastasia", "South East Asia"},
                                {"japaneast", "Japan East"},         {"chinaeast2", "China East 2"},
                                {"chinanorth2", "China North 2"}};
    for (auto &r : regions) region[r[0]] = r[1];
    // Maps each option name to the kind that readGlobalConfigOption uses to choose its validator
    // and default, so a new global option is added here.
    py::dict global_attributes;
    for (const char *name : {"configure_gw_name", "configure_spoke_advertisement", "enable_spoke_split_cidr",
                             "configure_private_subnet"})
        global_attributes[name] = "boolean";

    // A module-level function, not a method of Common. It lets Python code learn the reason before
    // getTmpFolderId would raise it; passing a path selects the check for file-name tags as well
    // as a VNet name's.
    m.def("_work_folder_tag_problem",
          [](py::object data, py::object yamlFileName) {
              if (yamlFileName.is_none()) return py::str(xvb::work_folder_tag_problem(data));
              return py::str(xvb::work_folder_tag_problem(data, xvb::str(yamlFileName)));
          },
          py::arg("data"), py::arg("yamlFileName") = py::none(),
          "Why the work-folder tag that tmp_folder_id makes of a name of the YAML (or, given it, of the YAML path) cannot name a folder, or an empty text.");

    // Methods called through cls but not registered below, such as getLabel, validateBoolean and
    // getSpokeGatewayName, are resolved by inheritance, so renaming one in the base breaks the
    // callers here at run time, not at build time.
    auto c = Class::define(m, "Common", py::make_tuple(base))
                 .doc("The Azure side of the shared helpers: id positions, regions, credentials, options and folders.");
    // Positions in a resource id split at "/", where the leading slash makes piece 0 empty. In
    // /subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/v1/subnets/sn1,
    // piece 2 is s1, 4 is rg1, 8 is v1 and 10 is sn1. PEER_I is -1, the last piece in Python
    // indexing.
    c.set("SUB_I", py::int_(2)).set("RG_I", py::int_(4)).set("NSG_I", py::int_(8)).set("RT_I", py::int_(8));
    c.set("PEER_I", py::int_(-1)).set("VNET_I", py::int_(8)).set("IP_I", py::int_(8)).set("SUBNET_I", py::int_(10));
    c.set("REGION", region);
    c.set("DEFAULT_MODULE_SOURCE", py::str("../module_azure_brownfield_spoke_vnet"));
    c.set("GLOBAL_ATTRIBUTE_LIST", global_attributes);

    // The bound functions take cls as their first parameter, which Python supplies, so py::arg
    // names just the parameters after it. These names are the keyword names Python callers use.
    c.classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"),
                  "Loads the YAML file as the cross-cloud loader does and returns its data.");
    c.classmethod("readGlobalConfigOption", &read_global_config_option, py::arg("data"), py::arg("YAML"),
                  "Copies the global options and the Terraform, controller and alert settings into the run's settings map.");
    c.classmethod("getTmpFolderId", &get_tmp_folder_id, py::arg("data"), py::arg("yamlFileName"),
                  "The work-folder tag the YAML asks for (first VNet name or YAML file name), or None.");
    c.classmethod("logSubscription", &log_subscription, py::arg("id"), "Logs the banner of a subscription.");
    c.classmethod("logVnetHeader", &log_vnet_header, py::arg("vnet"),
                  "Logs the banner of a VNet: name, address prefixes, region and resource group.");
    c.classmethod("logRoutingTableHeader", &log_routing_table_header,
                  "Logs the banner of the route-table section.");
    c.classmethod("getArmAccountName", &get_arm_account_name, py::arg("yamlObj"),
                  "The controller's Azure account name from the YAML, AzureDev when absent.");
    c.classmethod("getAzurermSubscriptionInfo", &get_azurerm_subscription_info, py::arg("yamlObj"),
                  "The Terraform provider records of the YAML, by subscription id.");
    c.classmethod("getAzureSubscriptionInfo", &get_azure_subscription_info, py::arg("yamlObj"),
                  "The credential records of the YAML's azure_cred, by subscription id (the default under \"quorvane\"); a bad entry ends the process.");
    c.classmethod("getSubscription", &get_subscription, py::arg("subscriptionMap"), py::arg("subscriptionId"),
                  py::arg("account") = py::none(),
                  "A copy of a subscription's credential record (or of the default), with the account's name and alias.");
    c.classmethod("getControllerPrivateIp", &get_controller_private_ip, py::arg("yamlObj"),
                  "The controller's private IP address from the YAML, or None.");
    c.classmethod("expectYamlType", &expect_yaml_type, py::arg("accounts_data"), py::arg("expectYamlFile"),
                  "Returns when the YAML's label is the expected one; otherwise prints an alert and exits 1.");
    c.classmethod("getPreStageDefaultRoutingTable", &get_prestage_default_routing_table, py::arg("yamlObj"),
                  "The pre-stage default route table name from the YAML, or None.");
    c.classmethod("getLogFolder", &get_log_folder, py::arg("yamlObj"),
                  "The YAML's log_output folder, \"./\" when absent.");
    c.classmethod("intLogLocationVnetCidrOps", &int_log_location_vnet_cidr_ops, py::arg("accounts_data"),
                  "Points the two log files into <log_output>/log.");
    c.classmethod("getVnetCidrSubscriptionInfo", &get_vnet_cidr_subscription_info, py::arg("yamlObj"),
                  "The credential records of the YAML's vnet_cidr section, by subscription id.");
    c.classmethod("getSubscriptionVnets", &get_subscription_vnets, py::arg("subscription"),
                  "The subscription entry's VNets, or an empty mapping.");
    c.classmethod("getTransitPeeringMap", &get_transit_peering_map, py::arg("yamlObj"),
                  "The cut-over's transit_peerings mapping, or an empty mapping.");
    c.classmethod("getTargetLocation", &get_target_location, py::arg("subscriptionInfo"), py::arg("accounts_data"),
                  "The account folder: <terraform_output>/<subscription id or account name>.");
    c.classmethod("getSWDeleteVnetLock", &get_sw_delete_vnet_lock, py::arg("accounts_data"),
                  "Whether the cut-over deletes VNet locks (False when absent or not a boolean).");
    c.classmethod("getCUDeleteVnetLock", &get_cu_delete_vnet_lock, py::arg("accounts_data"),
                  "Whether the cleanup deletes VNet locks (False when absent or not a boolean).");
    c.classmethod("isMainTfRequired", &is_main_tf_required, py::arg("accounts_data"), py::arg("subsId"),
                  "Whether the subscription onboards its account or the account folders keep state in S3.");
    c.classmethod("getAccountName", &get_account_name, py::arg("account"),
                  "The account entry's name, or None (with an ERROR) when missing or not text.");
    c.classmethod("readVnetOption", &read_vnet_option, py::arg("vnetInYaml"), py::arg("vnet"), py::arg("YAML"),
                  "Completes a VNet's settings map (gateway names, tags, size, HPE and inspection) from its YAML entry.");
}
