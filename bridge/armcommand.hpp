// The frame of an Azure command's run: an unforeseen failure is one masked line and status 1, never a
// traceback; Ctrl-C is one line and status 130; the controller password prompt at the end of its
// input (no terminal, Ctrl-D) is one line and status 1. And the one-line form of a failure's text
// that every ERROR line about a failed call uses.
#pragma once

#include "masking.hpp"
#include "xvbridge.hpp"

#include <string>

namespace xvb {

// A failure's text for one log line: the first non-empty line of str(e) (the type's name when there
// is none), every known secret masked, line breaks escaped.
inline std::string failure_line(py::handle e) {
    std::string first;
    for (py::handle line : py::str(e).attr("splitlines")()) {
        std::string s = str(line.attr("strip")());
        if (!s.empty()) {
            first = s;
            break;
        }
    }
    if (first.empty()) first = str(py::type::handle_of(e).attr("__name__"));
    return one_log_line(mask_known(first));
}

// True when the logger "xv" or the root logger has a handler: the run's logging is set up.
inline bool logging_ready() {
    py::object logging = imp("logging");
    return py::len(logging.attr("getLogger")("xv").attr("handlers")) > 0 ||
           py::len(logging.attr("getLogger")().attr("handlers")) > 0;
}

// One line of a run's end: an ERROR record once logging is set up (console and log file), else
// standard output.
inline void final_line(const std::string &text) {
    if (logging_ready()) Log("xv").error(text);
    else print(text);
}

// What an operator's Ctrl-C leaves: this line and status 130.
constexpr const char *INTERRUPTED = "interrupted";

// Runs a command's body. SystemExit passes; KeyboardInterrupt ends the process with one line and
// status 130; any other failure that reached this far ends it with one masked line naming the
// failure and status 1 (what the run recorded before it stays for the rerun).
template <class F> void run_command(F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_SystemExit)) throw;
        if (e.matches(PyExc_KeyboardInterrupt)) {
            print(INTERRUPTED);
            sys_exit(130);
        }
        py::object value = e.value();
        std::string kind = str(py::type::handle_of(value).attr("__name__"));
        final_line("**Error** unexpected failure, run stopped: " + kind + ": " + failure_line(value));
        sys_exit(1);
    } catch (py::cast_error &e) {
        final_line(std::string("**Error** unexpected failure, run stopped: ") + one_log_line(mask_known(e.what())));
        sys_exit(1);
    }
}

// The controller password, read by `getpass_module.getpass(prompt)` and remembered as a secret. At
// the end of the input (no terminal, Ctrl-D): "no password given" and status 1; Ctrl-C: one line and
// status 130.
inline py::object prompt_password(py::handle getpass_module, const std::string &prompt) {
    py::object password;
    try {
        password = getpass_module.attr("getpass")(prompt);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_EOFError)) {
            print("no password given");
            sys_exit(1);
        }
        if (e.matches(PyExc_KeyboardInterrupt)) {
            print(INTERRUPTED);
            sys_exit(130);
        }
        throw;
    }
    remember_secret(password);
    return password;
}

}  // namespace xvb
