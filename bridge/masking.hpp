// Hiding secrets (client secrets, passwords, session ids, tokens) in texts before they reach a log
// line, standard output or an exception message. Inline like the rest of the bridge; the secrets a
// process has learnt live in one Python list, the `_secrets` attribute of the `xv` package, so every
// extension module (each with its own copy of this header) and the Python stand-ins share them.
#pragma once

#include "xvbridge.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace xvb {

// text with every occurrence of each secret replaced by `mask`. Longer secrets go first, so a secret
// that holds a shorter one is hidden whole; an empty secret hides nothing. The search resumes after
// the mask, so a mask that happens to hold a secret never loops.
inline std::string mask_secrets(std::string text, std::vector<std::string> secrets, const std::string &mask) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &s : secrets) {
        if (s.empty()) continue;
        for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + mask.size()))
            text.replace(pos, s.size(), mask);
    }
    return text;
}

// What a masked secret is shown as.
constexpr const char *SECRET_MASK = "************";

// The process's known secrets: the list `xv._secrets` (made on first use). Python code adds to it
// with `xv._secrets.append(value)`; C++ code through remember_secret.
inline py::list secret_store() {
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, "_secrets")) pkg.attr("_secrets") = py::list();
    return pkg.attr("_secrets");
}

// Adds a secret (non-empty text; anything else hides nothing) to the process's known secrets.
inline void remember_secret(py::handle value) {
    if (!is_str(value) || py::len(value) == 0) return;
    py::list store = secret_store();
    if (!store.contains(value)) store.append(value);
}

// Each secret in the forms a service may echo it in: as it is, percent-encoded (a query or form
// body: quote and quote_plus) and JSON-escaped (an error body that quotes the request).
inline std::vector<std::string> secret_forms(const std::vector<std::string> &secrets) {
    std::vector<std::string> forms;
    py::object parse = imp("urllib.parse");
    py::object dumps = attr_of("json", "dumps");
    for (const auto &s : secrets) {
        if (s.empty()) continue;
        forms.push_back(s);
        forms.push_back(str(parse.attr("quote_plus")(s)));
        forms.push_back(str(parse.attr("quote")(s, "safe"_a = "")));
        std::string json = str(dumps(s));
        forms.push_back(json.substr(1, json.size() - 2));
        std::string ascii = str(dumps(s, "ensure_ascii"_a = false));
        forms.push_back(ascii.substr(1, ascii.size() - 2));
    }
    return forms;
}

// text with every known secret (and each of `more`) masked in all its forms.
inline std::string mask_known(std::string text, std::vector<std::string> more = {}) {
    for (py::handle s : secret_store())
        if (is_str(s)) more.push_back(str(s));
    if (more.empty()) return text;
    return mask_secrets(std::move(text), secret_forms(more), SECRET_MASK);
}

// A text from outside (a name, an error message) fit for one log line: CR, LF and the other line
// breaks Python's splitlines knows are shown escaped (\r, \n, \x0b ...), so no text can forge a
// line of its own in a log.
inline std::string one_log_line(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e)) {
            static const char *hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\x85";  // NEL
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Makes every handler of the logger "xv" and of the root logger pass each record's message (and, with
// `tracebacks`, any traceback's text) through `text_fn` before it is written. `marker` names the
// filter: a handler that has one of that name gets no second.
inline void filter_log_records(const char *marker, py::object text_fn, bool tracebacks) {
    py::object logging = imp("logging");
    py::dict g;
    g["_fn"] = text_fn;
    g["_tracebacks"] = py::bool_(tracebacks);
    g["_marker"] = py::str(marker);
    py::exec(R"(
import logging
class RecordText(logging.Filter):
    """Rewrites a record's message and traceback text with one function."""
    def filter(self, record):
        text = record.getMessage()
        changed = _fn(text)
        if changed != text or record.args:
            record.msg, record.args = changed, None
        if not _tracebacks:
            return True
        if record.exc_info and not record.exc_text:
            record.exc_text = _fn(logging.Formatter().formatException(record.exc_info))
        elif record.exc_text:
            record.exc_text = _fn(record.exc_text)
        return True
)", g);
    py::object filter = g["RecordText"]();
    filter.attr("xv_marker") = py::str(marker);
    for (const char *name : {"xv", ""}) {
        py::object logger = name[0] ? logging.attr("getLogger")(name) : logging.attr("getLogger")();
        for (py::handle h : logger.attr("handlers")) {
            bool has = false;
            for (py::handle f : h.attr("filters"))
                if (py::hasattr(f, "xv_marker") && str(f.attr("xv_marker")) == marker) has = true;
            if (!has) h.attr("addFilter")(filter);
        }
    }
}

// The known-secret mask on every handler (filter_log_records with mask_known): a secret that a
// service echoed can never reach a log file or the console.
inline void install_secret_filter() {
    filter_log_records("known secrets", py::cpp_function([](py::str text) { return py::str(mask_known(str(text))); }), true);
}

// Every record's message kept on one line (one_log_line), whichever module built it from a name out
// of a cloud. Tracebacks stay as they are.
inline void install_one_line_filter() {
    filter_log_records("one line", py::cpp_function([](py::str text) { return py::str(one_log_line(str(text))); }), false);
}

}  // namespace xvb
