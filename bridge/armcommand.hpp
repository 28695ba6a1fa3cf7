// What a command shows an operator of a failure and asks of one: the one-line form of a failure's
// text that every ERROR line about a failed call uses, and the controller password prompt. (Ctrl-C
// and errors nothing foresaw are the launchers' business: xv/_launch.py.)
#pragma once

#include "masking.hpp"
#include "xvbridge.hpp"

#include <functional>
#include <memory>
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

// The line logged right after an ERROR line of a failed Azure call whose text is fixed (the service's
// text alone): the VNet the call was made for and, where the call was about another resource, that
// resource; on one line.
inline std::string concerns_line(const std::string &vnet, const std::string &resource) {
    return one_log_line("concerns vnet " + vnet + (resource.empty() ? std::string() : " (" + resource + ")"));
}

// Ctrl-C as Python raises it, from C++: KeyboardInterrupt.
[[noreturn]] inline void raise_interrupt() {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Runs `write`, a request whose effect lands whether or not its answer is read, so that Ctrl-C does
// not abandon it half-way: the first SIGINT that arrives while it runs is held (`held()` tells the
// operator what the run waits for) and `write` goes on to its end; a second one ends it at once with
// KeyboardInterrupt. Returns true when an interrupt is held: the caller raises it (raise_interrupt)
// once it has taken note that the write ended. An error of `write` passes as it is. Outside the main
// thread, or when SIGINT has another handler than Python's own, `write` just runs.
template <class F> bool run_through_interrupt(F &&write, const std::function<void()> &held) {
    py::object signal = imp("signal"), threading = imp("threading");
    py::object sigint = signal.attr("SIGINT");
    py::object previous = signal.attr("getsignal")(sigint);
    bool main = threading.attr("current_thread")().is(threading.attr("main_thread")());
    if (!main || !previous.is(signal.attr("default_int_handler"))) {
        write();
        return false;
    }
    auto interrupts = std::make_shared<int>(0);
    py::cpp_function handler([interrupts, held, previous](py::object, py::object) {
        if (++*interrupts == 1) {
            held();
            return;
        }
        attr_of("signal", "signal")(attr_of("signal", "SIGINT"), previous);
        raise_interrupt();
    });
    signal.attr("signal")(sigint, handler);
    try {
        write();
    } catch (...) {
        signal.attr("signal")(sigint, previous);
        throw;
    }
    signal.attr("signal")(sigint, previous);
    return *interrupts > 0;
}

}  // namespace xvb
