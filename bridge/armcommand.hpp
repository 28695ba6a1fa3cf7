// What a command shows an operator of a failure and asks of one: the one-line form of a failure's
// text that every ERROR line about a failed call uses, and the controller password prompt. (Ctrl-C
// and errors nothing foresaw are the launchers' business: xv/_launch.py.)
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

// The controller password, read by `getpass_module.getpass(prompt)` and remembered as a secret.
// Without a terminal it is read from standard input (getpass's warning about echo, with a line of its
// own source, is left out; its one-line notice stays). At the end of the input (no terminal, stdin
// closed, Ctrl-D) the run ends with the one line "no password given" and status 1, before anything
// changed. Ctrl-C passes on as KeyboardInterrupt, which the command's launcher ends with its line.
inline py::object prompt_password(py::handle getpass_module, const std::string &prompt) {
    py::object password;
    py::object quiet = attr_of("warnings", "catch_warnings")();
    quiet.attr("__enter__")();
    auto leave = [&] { quiet.attr("__exit__")(py::none(), py::none(), py::none()); };
    bool given;
    try {
        attr_of("warnings", "simplefilter")("ignore", attr_of("getpass", "GetPassWarning"));
        given = guard_only(PyExc_EOFError, [&] { password = getpass_module.attr("getpass")(prompt); },
                           [](py::object) {});
    } catch (py::error_already_set &e) {
        leave();
        // Ctrl-C at the prompt: the launcher's line starts on a line of its own
        if (e.matches(PyExc_KeyboardInterrupt)) attr_of("sys", "stderr").attr("write")("\n");
        throw;
    }
    leave();
    if (!given) {
        // the prompt is still on its line: the message starts a new one
        attr_of("sys", "stderr").attr("write")("\n");
        print("no password given");
        sys_exit(1);
    }
    remember_secret(password);
    return password;
}

}  // namespace xvb
