// xv.logsetup: the one logging configuration of every command, as a dictConfig dictionary, and how a
// traceback is shown wherever a command writes one.
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// One handler entry of the configuration.
py::dict handler(const char *cls, py::object level, const char *formatter) {
    py::dict h;
    h["class"] = cls;
    h["level"] = level;
    // With a null formatter the key is left out, as for errorFlagHandler, so dictConfig sets no
    // formatter on that handler.
    if (formatter) h["formatter"] = formatter;
    return h;
}

}  // namespace

// The body runs once, at first import, and only builds the dictionary: no handler exists and no
// log file is opened until a caller passes logging_config to dictConfig. Importers share that one
// dictionary, so a change made by one is seen by the others.
PYBIND11_MODULE(logsetup, m) {
    m.doc() = "The one logging configuration of every command, as a dictConfig dictionary (logging_config), and the "
              "one way a traceback is shown (shown_traceback).";
    py::object logging = xvb::imp("logging");
    auto lvl = [&](const char *name) { return logging.attr(name); };

    py::dict formatters;
    formatters["extend"] = py::dict("format"_a = "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
    formatters["simpleTime"] = py::dict("format"_a = "%(asctime)s %(message)s");
    formatters["simple"] = py::dict("format"_a = "%(message)s");

    py::dict handlers;
    handlers["consoleHandler"] = handler("logging.StreamHandler", lvl("WARNING"), "simple");
    py::dict log_file = handler("logging.FileHandler", lvl("INFO"), "simpleTime");
    // Keys that dictConfig does not know itself go to the handler's constructor as keyword
    // arguments. The relative name is resolved against the working directory when the handler is
    // created.
    log_file["filename"] = "xv.log";
    log_file["mode"] = "a";
    handlers["logConsoleHandler"] = log_file;
    py::dict alert_file = handler("logging.FileHandler", lvl("WARNING"), "simpleTime");
    alert_file["filename"] = "xv.alert.log";
    alert_file["mode"] = "a";
    handlers["alertHandler"] = alert_file;
    handlers["errorFlagHandler"] = handler("xv.core.ErrorFlagHandler.ErrorFlagHandler", lvl("ERROR"), nullptr);

    py::dict xv_logger;
    xv_logger["handlers"] = py::make_tuple("consoleHandler", "logConsoleHandler", "alertHandler", "errorFlagHandler");
    xv_logger["handlers"] = py::list(xv_logger["handlers"]);
    // The handlers' own levels do the filtering: an INFO record reaches only xv.log, a WARNING
    // also the console and xv.alert.log, an ERROR all four handlers, and a DEBUG none.
    xv_logger["level"] = lvl("DEBUG");
    // Without this, a WARNING would also climb to the root's consoleHandler and print twice, since
    // the root's level is not checked for propagated records.
    xv_logger["propagate"] = 0;

    py::dict config;
    config["version"] = 1;
    config["formatters"] = formatters;
    config["handlers"] = handlers;
    config["root"] = py::dict("handlers"_a = py::list(py::make_tuple("consoleHandler")), "level"_a = lvl("CRITICAL"));
    config["loggers"] = py::dict("xv"_a = xv_logger);
    m.attr("logging_config") = config;

    m.def("shown_traceback", [](py::object error) { return py::str(xvb::shown_traceback(error)); }, py::arg("error"),
          "The error's traceback as every log and the console show it: its frame lines kept, the text of each "
          "exception of it on one line, the known secrets masked, what a terminal obeys shown escaped.");
}
