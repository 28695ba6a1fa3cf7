// xv.MultiCloudCoreLib: the cross-cloud helper class Common (YAML loading, data folder, logging
// set-up) and the installation base folders.
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

constexpr const char *MODULE = "xv.MultiCloudCoreLib";

// This module, fetched at call time so patched module attributes are seen.
py::object self_module() { return xvb::imp(MODULE); }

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

// The YAML file as a plain dictionary, through the loader's load_from_yaml and dump_to_dict.
py::object convert_yaml_to_json(py::object cls, py::object file_path) {
    py::object mod = self_module();
    py::object path = xvb::attr_of("pathlib", "Path")(file_path);
    return mod.attr("dump_to_dict")(mod.attr("load_from_yaml")(path));
}

// The first existing data folder under BASE_PATHS, searched anew on every call.
py::object get_data_path(py::object cls) {
    py::object mod = self_module();
    for (py::handle base : mod.attr("BASE_PATHS")) {
        py::object candidate = mod.attr("_data_path_from_base")(base);
        if (xvb::truthy(candidate.attr("exists")())) return candidate;
    }
    xvb::raise(PyExc_FileNotFoundError, "Fleet transfer data directory could not be found.");
}

// ---- logging --------------------------------------------------------------------------------

// Writes the command line into the log as a seven-record banner at WARNING.
void log_command_options(py::object cls, py::object command) {
    py::object log = xvb::attr_of("logging", "getLogger")(MODULE);
    int warning = xvb::WARNING;
    std::string hashes(45, '#');
    log.attr("log")(warning, "");
    log.attr("log")(warning, hashes);
    log.attr("log")(warning, "");
    log.attr("log")(warning, command);
    log.attr("log")(warning, "");
    log.attr("log")(warning, hashes);
    log.attr("log")(warning, "");
}

// Adds a named level: the level name on the logging module, a method on the logger class and a
// module-level function; every check comes before the first change.
void add_logging_level(py::object cls, py::object levelName, py::object levelNum, py::object methodName) {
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

// Installs DETAIL and points the two log files at <terraform_output>/log; returns xv.logsetup.
py::object init_log_location(py::object cls, py::object accounts_data) {
    py::object logging = xvb::imp("logging");
    py::object info = logging.attr("INFO");
    cls.attr("addLoggingLevel")("DETAIL", info - py::int_(5));
    py::object output = accounts_data[py::str("terraform")][py::str("terraform_output")];
    std::string folder = xvb::str(output) + "/log";
    py::object os = xvb::imp("os");
    if (!xvb::truthy(os.attr("path").attr("exists")(folder))) os.attr("makedirs")(folder);
    py::object logsetup = self_module().attr("logsetup");
    py::object handlers = logsetup.attr("logging_config")[py::str("handlers")];
    handlers[py::str("logConsoleHandler")][py::str("filename")] = folder + "/xv.log";
    handlers[py::str("alertHandler")][py::str("filename")] = folder + "/xv.alert.log";
    handlers[py::str("logConsoleHandler")][py::str("level")] = logging.attr("DETAIL");
    return logsetup;
}

}  // namespace

PYBIND11_MODULE(MultiCloudCoreLib, m) {
    m.attr("logsetup") = xvb::imp("xv.logsetup");
    py::object config = xvb::imp("xv.arm.core.config");
    m.attr("dump_to_dict") = config.attr("dump_to_dict");
    m.attr("load_from_yaml") = config.attr("load_from_yaml");
    m.attr("Globals") = xvb::attr_of("xv.arm.res.Globals", "Globals");
    m.attr("Path") = xvb::attr_of("pathlib", "Path");

    m.def("_data_path_from_base", &data_path_from_base, py::arg("base_path"),
          "base_path / 'migration' / 'fleet_transfer' as a path object");
    m.attr("BASE_PATHS") = build_base_paths(m);

    auto c = Class::define(m, "Common");
    c.set("VPC_NAME_MAX_LENGTH", py::int_(50));
    c.classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"));
    c.classmethod("get_data_path", &get_data_path);
    c.classmethod("logCommandOptions", &log_command_options, py::arg("command"));
    c.classmethod("addLoggingLevel", &add_logging_level, py::arg("levelName"), py::arg("levelNum"),
                  py::arg("methodName") = py::none());
    c.classmethod("initLogLocation", &init_log_location, py::arg("accounts_data"));
}
