// xv.MultiCloudCoreLib: the cross-cloud helper class Common (YAML loading, data folder, logging
// set-up) and the installation base folders.
#include "armcommand.hpp"
#include "folders.hpp"
#include "xvbridge.hpp"
#include "yamlinput.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.MultiCloudCoreLib");

// base / "migration" / "fleet_transfer"; text is turned into a path first.
py::object data_path_from_base(py::object base_path) {
    py::object p = xvb::attr_of("pathlib", "Path")(base_path);
    return p.attr("__truediv__")("migration").attr("__truediv__")("fleet_transfer");
}

// The installation base folders: user base, prefix, and the fourth ancestor of this module's file.
py::list build_base_paths(py::module_ &m) {
    py::list bases;
    bases.append(py::str(xvb::attr_of("site", "USER_BASE")));
    bases.append(py::str(xvb::attr_of("sys", "prefix")));
    try {
        py::object here = xvb::attr_of("pathlib", "Path")(m.attr("__file__"));
        bases.append(here.attr("parents")[py::int_(3)].attr("resolve")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return bases;
}

// ---- YAML and data folder -------------------------------------------------------------------

// The YAML fetched from the S3 store lands in a fixed file of the shared temporary folder; another
// user could plant a link or a file of their own there before the download. Refuses to read that
// file when it is a symbolic link or belongs to another user: prints why and exits with status 1.
void check_fetched_yaml(py::object file_path) {
    py::object os = xvb::imp("os");
    py::object fetched = mod("FETCHED_YAML");
    py::object path = os.attr("path");
    if (!path.attr("abspath")(os.attr("fspath")(file_path)).equal(path.attr("abspath")(fetched))) return;
    py::object st;
    try {
        st = os.attr("lstat")(fetched);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return;  // the loader reports a missing file
        throw;
    }
    std::string why;
    if (xvb::truthy(xvb::attr_of("stat", "S_ISLNK")(st.attr("st_mode"))))
        why = "it is a symbolic link";
    else if (py::hasattr(os, "geteuid") && !py::object(st.attr("st_uid")).equal(os.attr("geteuid")()))
        why = "it is owned by another user (uid " + xvb::str(st.attr("st_uid")) + ")";
    if (why.empty()) return;
    xvb::print("**Error** refusing to read " + xvb::str(fetched) + ": " + why);
    xvb::sys_exit(1);
}

// The YAML file as a plain dictionary, through the loader's load_from_yaml and dump_to_dict; the
// client secrets its credentials name are known secrets before any of its values is checked.
py::object convert_yaml_to_json(py::object /*cls*/, py::object file_path) {
    check_fetched_yaml(file_path);
    py::object path = xvb::attr_of("pathlib", "Path")(file_path);
    py::object data = mod("dump_to_dict")(mod("load_from_yaml")(path));
    xvb::remember_named_secrets(data);
    return data;
}

// The first existing data folder under BASE_PATHS, searched anew on every call.
py::object get_data_path(py::object /*cls*/) {
    for (py::handle base : mod("BASE_PATHS")) {
        py::object candidate = mod("_data_path_from_base")(base);
        if (xvb::truthy(candidate.attr("exists")())) return candidate;
    }
    xvb::raise(PyExc_FileNotFoundError, "Fleet transfer data directory could not be found.");
}

// ---- logging --------------------------------------------------------------------------------

// A banner on the named logger at one level: blank, 45 times `rule`, blank, the lines (any
// iterable, each in its text form), blank, the rule again, blank. The Azure Common writes its
// subscription and VNet banners with it too.
void log_banner(const std::string &logger, int level, const std::string &rule, py::iterable lines) {
    xvb::Log out(logger);
    std::string line;
    for (int i = 0; i < 45; ++i) line += rule;
    for (const std::string &text : {std::string(), line, std::string()}) out.log(level, text);
    for (py::handle text : lines) out.log(level, xvb::str(text));
    for (const std::string &text : {std::string(), line, std::string()}) out.log(level, text);
}

// Writes the command line into the log as a seven-record banner at WARNING.
void log_command_options(py::object /*cls*/, py::object command) {
    log_banner(MODULE, xvb::WARNING, "#", py::make_tuple(command));
}

// Adds a named level: the level name on the logging module, a method on the logger class and a
// module-level function; every check comes before the first change.
void add_logging_level(py::object /*cls*/, py::object levelName, py::object levelNum, py::object methodName) {
    py::object logging = xvb::imp("logging");
    if (!xvb::truthy(methodName)) methodName = levelName.attr("lower")();
    py::object logger_class = logging.attr("getLoggerClass")();
    if (py::hasattr(logging, levelName))
        xvb::raise(PyExc_AttributeError, xvb::format("{} already defined in logging module", levelName));
    if (py::hasattr(logging, methodName))
        xvb::raise(PyExc_AttributeError, xvb::format("{} already defined in logging module", methodName));
    if (py::hasattr(logger_class, methodName))
        xvb::raise(PyExc_AttributeError, xvb::format("{} already defined in logger class", methodName));

    py::object logForLevel = py::cpp_function(
        [levelNum](py::object self, py::object message, py::args args, py::kwargs kwargs) {
            if (xvb::truthy(self.attr("isEnabledFor")(levelNum)))
                self.attr("_log")(levelNum, message, args, **kwargs);
        },
        py::name("logForLevel"), py::is_method(logger_class), py::arg("message"));
    py::object logToRoot = py::cpp_function(
        [levelNum](py::object message, py::args args, py::kwargs kwargs) {
            xvb::attr_of("logging", "log")(levelNum, message, *args, **kwargs);
        },
        py::name("logToRoot"), py::arg("message"));

    logging.attr("addLevelName")(levelNum, levelName);
    py::setattr(logging, levelName, levelNum);
    py::setattr(logger_class, methodName, logForLevel);
    py::setattr(logging, methodName, logToRoot);
}

// Ends the run before anything is logged: the line on standard output, status 1.
[[noreturn]] void refuse_log(const std::string &text) {
    xvb::print("**Error** " + text);
    xvb::sys_exit(1);
}

// A path as a refusal line shows it: on one line, cut to a readable length.
std::string shown_path(const std::string &path) { return xvb::cut_text(py::str(path), xvb::FAILURE_MAX); }

// Creates the log folder when missing and points "xv.log" and "xv.alert.log" into it; returns
// xv.logsetup. A folder that cannot be made (an output folder that names a file, say) or a log file
// that is no file ends the run with one line and status 1 before anything is logged.
py::object point_log_files(py::str log_folder) {
    std::string folder = xvb::str(log_folder);
    py::object os = xvb::imp("os");
    py::object osp = os.attr("path");
    // Two runs may create the folder at once: created when missing, never an error when present.
    // The logs are never written through a symbolic link planted at the folder or a log file.
    for (const std::string &p : {folder, folder + "/xv.log", folder + "/xv.alert.log"}) {
        if (!xvb::truthy(osp.attr("islink")(p))) continue;
        xvb::print("**Error** refusing to write the log through the symbolic link " + p);
        xvb::sys_exit(1);
    }
    std::string why;
    xvb::guard([&] { os.attr("makedirs")(folder, "exist_ok"_a = true); }, [&](py::object e) {
        std::string blocker = xvb::first_non_folder(folder);
        why = blocker.empty() ? xvb::str(e) : blocker + " is not a folder";
    });
    if (!why.empty()) refuse_log("the log folder " + shown_path(folder) + " cannot be made: " + shown_path(why));
    for (const std::string &p : {folder + "/xv.log", folder + "/xv.alert.log"})
        if (xvb::truthy(osp.attr("lexists")(p)) && !xvb::truthy(osp.attr("isfile")(p)))
            refuse_log("the log file " + shown_path(p) + " is not a file");
    py::object logsetup = mod("logsetup");
    py::object handlers = logsetup.attr("logging_config")[py::str("handlers")];
    handlers[py::str("logConsoleHandler")][py::str("filename")] = folder + "/xv.log";
    handlers[py::str("alertHandler")][py::str("filename")] = folder + "/xv.alert.log";
    return logsetup;
}

// Installs DETAIL and points the two log files at <terraform_output>/log; returns xv.logsetup.
py::object init_log_location(py::object cls, py::object accounts_data) {
    py::object logging = xvb::imp("logging");
    py::object info = logging.attr("INFO");
    cls.attr("addLoggingLevel")("DETAIL", info - py::int_(5));
    py::object output = accounts_data[py::str("terraform")][py::str("terraform_output")];
    py::object logsetup = point_log_files(py::str(xvb::str(output) + "/log"));
    logsetup.attr("logging_config")[py::str("handlers")][py::str("logConsoleHandler")][py::str("level")] =
        logging.attr("DETAIL");
    return logsetup;
}


// ---- option readers -------------------------------------------------------------------------

// yaml[section][key], raising as Python would when either is missing.
py::object item(py::handle yaml, const char *section, const char *key) {
    return yaml[py::str(section)][py::str(key)];
}

// `label` of the YAML, or None after the INFO line.
py::object get_label(py::object /*cls*/, py::object accounts_data) {
    py::object label = py::none();
    xvb::guard([&] { label = accounts_data[py::str("label")]; },
               [&](py::object) {
                   label = py::none();
                   log().info("**alert** attribute \"label\" missing");
               });
    return label;
}

// Tag records {Key, Value} of config[key]; an empty list on any failure.
py::list read_tags(py::handle yamlObj, const char *key) {
    py::list tags;
    bool ok = xvb::guard(
        [&] {
            for (py::handle element : item(yamlObj, "config", key)) {
                py::object k = element[py::str("key")];
                py::object v = element[py::str("value")];
                py::dict tag;
                tag["Key"] = k;
                tag["Value"] = v;
                tags.append(tag);
            }
        },
        [](py::object) {});
    return ok ? tags : py::list();
}

py::list get_subnet_tags(py::object /*cls*/, py::object yamlObj) { return read_tags(yamlObj, "subnet_tags"); }
py::list get_routing_table_tags(py::object /*cls*/, py::object yamlObj) { return read_tags(yamlObj, "route_table_tags"); }

// terraform.module_source, or the class's DEFAULT_MODULE_SOURCE.
py::object get_module_source(py::object cls, py::object accounts_data) {
    py::object source;
    if (xvb::guard([&] { source = item(accounts_data, "terraform", "module_source"); }, [](py::object) {})) {
        log().info("- Module source \"" + xvb::str(source) + "\"");
        return source;
    }
    py::object dflt = cls.attr("DEFAULT_MODULE_SOURCE");
    log().info("- Default module source \"" + xvb::str(dflt) + "\"");
    return dflt;
}

// terraform.regenerate_common_tf as a boolean, True by default.
py::object get_regenerate_common_tf(py::object /*cls*/, py::object accounts_data) {
    py::object value;
    if (!xvb::guard([&] { value = item(accounts_data, "terraform", "regenerate_common_tf"); }, [](py::object) {}))
        return py::bool_(true);
    if (xvb::is_bool(value)) return value;
    log().warning("**Alert** expect True or False input for regenerate_common_tf, but got \"" + xvb::str(value) +
                   "\" instead.");
    return py::bool_(true);
}

void validate_boolean(py::object /*cls*/, py::object scope, py::object name, py::object input) {
    if (!xvb::is_bool(input))
        log().error("Invalid " + xvb::str(scope) + " option " + xvb::str(name) + ". Valid input is True or False.");
}

void validate_string(py::object /*cls*/, py::object scope, py::object name, py::object input) {
    if (!xvb::is_str(input))
        log().error("Invalid " + xvb::str(scope) + " option " + xvb::str(name) + ". Valid input is a string");
}

// ---- gateway names and tags -----------------------------------------------------------------

// entry[key] when the entry has the key, else None.
py::object entry_value(py::handle entry, const char *key) {
    if (!entry.attr("__contains__")(key).cast<bool>()) return py::none();
    return entry[py::str(key)];
}

py::object get_spoke_gateway_name(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId,
                                  py::object max_length) {
    py::object name = entry_value(vpcsInRegionObj[vpcId], "spoke_gw_name");
    if (name.is_none()) return name;
    if (py::int_(py::len(name)) > max_length) {
        py::object limit = max_length + py::int_(1);
        log().warning("  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke gateway "
                       "name has to be shorter than " + xvb::str(limit) + " characters.");
        return py::none();
    }
    return name;
}

py::object get_transit_gateway_name(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId) {
    return entry_value(vpcsInRegionObj[vpcId], "transit_gw_name");
}

// The tags as JSON members with "=" as the key/value separator: {"env"= "prod", "team"= "net"}.
// json.dumps writes "= " in place of ": " itself, so only the separators change and a value such
// as "http://x" reaches the gateway intact. An absent or null list gives an empty map, a malformed
// one a new empty map.
py::object get_spoke_gateway_tags(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId) {
    py::dict empty;
    py::object tags_list = entry_value(vpcsInRegionObj[vpcId], "spoke_gw_tags");
    if (tags_list.is_none()) return empty;
    py::object text;
    bool ok = xvb::guard(
        [&] {
            py::dict tags;
            for (py::handle element : tags_list) tags[element[py::str("key")]] = element[py::str("value")];
            text = xvb::attr_of("json", "dumps")(tags, "separators"_a = py::make_tuple(", ", "= "));
        },
        [](py::object) {});
    return ok ? text : py::object(py::dict());
}

// ---- target folder, allowed CIDRs, credential, cut-over state -------------------------------

// Hands the account folder and the subclass's work-folder tag to the Azure settings.
void setup_target_folder(py::object cls, py::object accounts_data, py::object input_file, py::object target_location) {
    py::object tag = cls.attr("getTmpFolderId")(accounts_data, input_file);
    mod("Globals").attr("setupAccountPath")(target_location, tag);
}

// config.allow_vpc_cidrs as networks; [0.0.0.0/0] when absent, null or not valid. An entry that is
// not a valid network (or a value that is not a list) is logged at ERROR, so a typo cannot widen
// the allowed list unnoticed.
py::list get_allow_vpc_cidr(py::object /*cls*/, py::object yamlObj) {
    py::object ip_network = xvb::attr_of("ipaddress", "ip_network");
    py::list dflt;
    dflt.append(ip_network("0.0.0.0/0"));
    py::object value;
    if (!xvb::guard([&] { value = item(yamlObj, "config", "allow_vpc_cidrs"); }, [](py::object) {})) return dflt;
    if (value.is_none()) return dflt;
    if (!xvb::is_list(value)) {
        log().error("  **Error** allow_vpc_cidrs " + xvb::str(value) +
                     " is not a list of networks, allowing 0.0.0.0/0");
        return dflt;
    }
    py::list networks;
    for (py::handle entry : value) {
        bool ok = xvb::guard([&] { networks.append(ip_network(entry)); }, [&](py::object e) {
            log().error("  **Error** allow_vpc_cidrs entry " + xvb::str(entry) + " is not a valid network (" +
                         xvb::str(e) + "), allowing 0.0.0.0/0");
        });
        if (!ok) return dflt;
    }
    return networks;
}

// The controller password typed at the prompt. The end of the input (no terminal and nothing
// piped in, or Ctrl-D) ends the run with the one line "no password given" and status 1, before
// anything changed; Ctrl-C passes on as KeyboardInterrupt, which the command's launcher ends.
py::object ask_password(py::object /*cls*/, py::object prompt) {
    return xvb::prompt_password(mod("getpass"), xvb::str(prompt));
}

// (user, password) from --ctrl_user and a prompt, or from the environment; exits 1 without both.
py::tuple get_ctrl_credential(py::object cls, py::object args) {
    py::object environ = xvb::attr_of("os", "environ");
    py::object user = environ.attr("get")("quorvane_controller_user");
    py::object password = environ.attr("get")("quorvane_controller_password");
    py::object ctrl_user = py::getattr(args, "ctrl_user", py::none());
    if (xvb::is_str(ctrl_user) && xvb::truthy(ctrl_user)) {
        user = ctrl_user;
        password = cls.attr("askPassword")("Quorvane Controller Password:");
    } else if (user.is_none() || password.is_none()) {
        log().error("Missing Quorvane controller username: --ctrl_user <user>");
        xvb::sys_exit(1);
    }
    xvb::remember_secret(password);
    return py::make_tuple(user, password);
}

// True while the first traffic_cutover line of the VPC's Terraform file sets it to false.
py::bool_ is_before_traffic_cutover(py::object /*cls*/, py::object fname) {
    py::object search = xvb::attr_of("re", "search");
    int found = -1;  // -1: no traffic_cutover line; 0/1: the first one reads otherwise / false
    xvb::with_file(xvb::open(fname, "r"), [&](const py::object &f) {
        for (py::handle line : f) {
            if (!xvb::truthy(line.attr("strip")().attr("startswith")("traffic_cutover"))) continue;
            found = search("^[ ]*traffic_cutover[ ]*=[ ]*false", line).is_none() ? 0 : 1;
            return;
        }
    });
    if (found < 0) xvb::Log("xv").error("  **Error** traffic_cutover attribute is missing in " + xvb::str(fname));
    return py::bool_(found == 1);
}

// cleanup.resources, or None.
py::object get_cleanup_resources(py::object /*cls*/, py::object accounts_data) {
    py::object value = py::none();
    xvb::guard([&] { value = item(accounts_data, "cleanup", "resources"); }, [&](py::object) { value = py::none(); });
    return value;
}

}  // namespace

PYBIND11_MODULE(MultiCloudCoreLib, m) {
    m.doc() = "The cross-cloud helper class Common (YAML loading, data folder, logging set-up, option readers) and the installation base folders.";
    m.attr("logsetup") = xvb::imp("xv.logsetup");
    py::object config = xvb::imp("xv.arm.core.config");
    m.attr("dump_to_dict") = config.attr("dump_to_dict");
    m.attr("load_from_yaml") = config.attr("load_from_yaml");
    m.attr("Globals") = xvb::attr_of("xv.arm.res.Globals", "Globals");
    m.attr("Path") = xvb::attr_of("pathlib", "Path");
    for (const char *name : {"getpass", "logging", "os", "ipaddress", "json", "site", "sys", "re"})
        m.attr(name) = xvb::imp(name);
    m.attr("T") = xvb::imp("typing");
    // Where a YAML fetched from the S3 store is written; refused when it is a link or not ours.
    m.attr("FETCHED_YAML") = "/tmp/discovery.yaml";

    m.def("_data_path_from_base", &data_path_from_base, py::arg("base_path"),
          "base_path / 'migration' / 'fleet_transfer' as a path object");
    m.attr("BASE_PATHS") = build_base_paths(m);
    m.def("_point_log_files", &point_log_files, py::arg("log_folder"),
          "creates the log folder when missing and points the two log files into it");
    m.def("_log_banner", &log_banner, py::arg("logger"), py::arg("level"), py::arg("rule"), py::arg("lines"),
          "logs the lines between two rules of 45 `rule` characters and blank records");
    m.def("_check_fetched_yaml", &check_fetched_yaml, py::arg("file_path"),
          "exits 1 when the file is the fetched YAML and is a link or belongs to another user");
    // For the launchers, which end a run that failed unforeseen with a text of their own.
    m.def("_mask_known", [](py::str text) { return py::str(xvb::mask_known(xvb::str(text))); }, py::arg("text"),
          "the text with every secret the process knows masked in its plain, URL-encoded and JSON-escaped forms "
          "(a short one only where it stands whole)");
    m.def("_one_log_line", [](py::str text) { return py::str(xvb::one_log_line(xvb::str(text))); }, py::arg("text"),
          "the text with its line breaks and the controls a terminal would obey shown escaped, fit for one line");
    m.def("_shown_controls", [](py::str text) { return py::str(xvb::shown_controls(xvb::str(text), false)); },
          py::arg("text"), "the text (a traceback, say) with the controls a terminal would obey shown escaped, its lines kept");

    auto c = Class::define(m, "Common").doc(
        "Cross-cloud helpers of every command: YAML loading, data folder, log set-up, option and credential readers; all class-level.");
    c.set("VPC_NAME_MAX_LENGTH", py::int_(50));
    c.classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"),
                  "Returns the YAML file as a plain dictionary; refuses a fetched YAML that is a link or another user's.");
    c.classmethod("get_data_path", &get_data_path,
                  "Returns the first existing data folder under the installation base folders; FileNotFoundError when none exists.");
    c.classmethod("logCommandOptions", &log_command_options, py::arg("command"),
                  "Logs the command line as a banner at WARNING.");
    c.classmethod("addLoggingLevel", &add_logging_level, py::arg("levelName"), py::arg("levelNum"),
                  py::arg("methodName") = py::none(),
                  "Adds a named logging level with its logger method and module function; AttributeError when a name is taken.");
    c.classmethod("initLogLocation", &init_log_location, py::arg("accounts_data"),
                  "Adds the DETAIL level and points the log files at <terraform_output>/log; returns xv.logsetup.");
    c.classmethod("getLabel", &get_label, py::arg("accounts_data"),
                  "Returns the YAML's label, or None when it has none.");
    c.classmethod("getSubnetTags", &get_subnet_tags, py::arg("yamlObj"),
                  "Returns config.subnet_tags as {Key, Value} records, or an empty list.");
    c.classmethod("getRoutingTableTags", &get_routing_table_tags, py::arg("yamlObj"),
                  "Returns config.route_table_tags as {Key, Value} records, or an empty list.");
    c.classmethod("getTerraformModuleSrcAttribute", &get_module_source, py::arg("accounts_data"),
                  "Returns terraform.module_source, or the default module source.");
    c.classmethod("getReGenerateCommonTf", &get_regenerate_common_tf, py::arg("accounts_data"),
                  "Returns terraform.regenerate_common_tf as a boolean, True when absent or not a boolean.");
    c.classmethod("validateBoolean", &validate_boolean, py::arg("scope"), py::arg("name"), py::arg("input"),
                  "Logs an error when the option's value is not a boolean.");
    c.classmethod("validateString", &validate_string, py::arg("scope"), py::arg("name"), py::arg("input"),
                  "Logs an error when the option's value is not a string.");
    c.classmethod("getSpokeGatewayName", &get_spoke_gateway_name, py::arg("vpcsInRegionObj"), py::arg("vpcId"),
                  py::arg("VPC_NAME_MAX_LENGTH"),
                  "Returns the VPC's spoke_gw_name, or None when absent or longer than the limit (with an alert).");
    c.classmethod("getTransitGatewayName", &get_transit_gateway_name, py::arg("vpcsInRegionObj"), py::arg("vpcId"),
                  "Returns the VPC's transit_gw_name, or None.");
    c.classmethod("getSpokeGatewayTags", &get_spoke_gateway_tags, py::arg("vpcsInRegionObj"), py::arg("vpcId"),
                  "Returns the VPC's spoke gateway tags as the controller's map text, or an empty map.");
    c.classmethod("setupTargetFolder", &setup_target_folder, py::arg("accounts_data"), py::arg("input_file"),
                  py::arg("target_location"),
                  "Hands the account folder and the work-folder tag to the Azure settings.");
    c.classmethod("getAllowVpcCidr", &get_allow_vpc_cidr, py::arg("yamlObj"),
                  "Returns config.allow_vpc_cidrs as networks, or [0.0.0.0/0] when absent or not valid.");
    c.classmethod("askPassword", &ask_password, py::arg("prompt"),
                  "Returns the password typed at the prompt; no input ends the run with status 1.");
    c.classmethod("getCtrlCredential", &get_ctrl_credential, py::arg("args"),
                  "Returns (user, password) of the controller from --ctrl_user and a prompt or the environment; exits 1 without both.");
    c.classmethod("isBeforeTrafficCutover", &is_before_traffic_cutover, py::arg("fname"),
                  "True while the VPC file's first traffic_cutover line sets it to false.");
    c.classmethod("getCleanupResources", &get_cleanup_resources, py::arg("accounts_data"),
                  "Returns cleanup.resources, or None.");
}
