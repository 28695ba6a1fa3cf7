// Hiding secrets (client secrets, passwords, session ids, tokens) in texts before they reach a log
// line, standard output or an exception message. Inline like the rest of the bridge; the secrets a
// process has learnt live in one Python list, the `_secrets` attribute of the `xv` package, so every
// extension module (each with its own copy of this header) and the Python stand-ins share them. Each
// secret is looked for in every form a service or a library may echo it in (secret_forms), and the
// filters here sit on every handler the logging set-up makes (xvbridge.hpp, apply_log_config).
#pragma once

#include "xvbridge.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace xvb {

// The number of characters of a UTF-8 text (its bytes less the continuation bytes).
inline size_t character_count(const std::string &text) {
    auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; };
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// Whether the character of the UTF-8 `text` that starts at byte `at` is a letter or a digit, as
// Python's str.isalnum sees it.
inline bool letter_or_digit_at(const std::string &text, size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    size_t n = 1;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xc0) == 0x80) ++n;
    PyObject *ch = PyUnicode_DecodeUTF8(text.data() + at, static_cast<py::ssize_t>(n), "replace");
    if (!ch) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::str>(ch).attr("isalnum")());
}

// Whether the `size` bytes of `text` at `pos` stand whole: no letter or digit right before or after them.
inline bool stands_whole(const std::string &text, size_t pos, size_t size) {
    if (pos > 0) {
        size_t before = pos - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xc0) == 0x80) --before;
        if (letter_or_digit_at(text, before)) return false;
    }
    return pos + size >= text.size() || !letter_or_digit_at(text, pos + size);
}

// The shortest text masked wherever it stands. A shorter one (a short secret, or a short form of it)
// could stand inside any word by chance, so it is masked only where it stands whole: masking each
// such piece of a word would shred the logs and, by where the masks fall, give the secret away.
constexpr size_t MASKED_ANYWHERE_MIN = 8;

// text with every occurrence of each secret replaced by `mask` (one shorter than MASKED_ANYWHERE_MIN
// characters only where it stands whole). Longer secrets go first, so a secret that holds a shorter
// one is hidden whole; an empty secret hides nothing. The search resumes after the mask, so a mask
// that happens to hold a secret never loops.
inline std::string mask_secrets(std::string text, std::vector<std::string> secrets, const std::string &mask) {
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &s : secrets) {
        if (s.empty()) continue;
        bool whole_only = character_count(s) < MASKED_ANYWHERE_MIN;
        for (size_t pos = text.find(s); pos != std::string::npos;) {
            if (whole_only && !stands_whole(text, pos, s.size())) {
                pos = text.find(s, pos + 1);
                continue;
            }
            text.replace(pos, s.size(), mask);
            pos = text.find(s, pos + mask.size());
        }
    }
    return text;
}

// What a masked secret is shown as.
constexpr const char *SECRET_MASK = "************";

// A list attribute of the `xv` package (made on first use), shared by every extension module and the
// Python stand-ins; and adding a non-empty text to it once (anything else adds nothing).
inline py::list package_list(const char *name) {
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, name)) pkg.attr(name) = py::list();
    return pkg.attr(name);
}
inline void remember_in(const char *name, py::handle value) {
    if (!is_str(value) || py::len(value) == 0) return;
    py::list store = package_list(name);
    if (!store.contains(value)) store.append(value);
}

// The process's known secrets: the list `xv._secrets`. Python code adds to it with
// `xv.remember_secret(value)`; C++ code through remember_secret.
inline py::list secret_store() { return package_list("_secrets"); }
inline void remember_secret(py::handle value) { remember_in("_secrets", value); }

// The client secrets an input names through environment variables (the `arm_application_secret_env`
// of each `azure_cred` entry), known secrets from the moment the input is loaded: a refusal of any of
// its values (a secret pasted where a name or an id belongs) shows them masked. An entry of any other
// shape adds nothing; its own check comes later.
inline void remember_named_secrets(py::handle data) {
    if (!is_dict(data)) return;
    py::object creds = get(data, "azure_cred");
    if (!is_dict(creds)) return;
    py::object environ = attr_of("os", "environ");
    for (auto kv : py::reinterpret_borrow<py::dict>(creds)) {
        if (!is_dict(kv.second)) continue;
        py::object name = get(kv.second, "arm_application_secret_env");
        if (is_str(name)) remember_secret(environ.attr("get")(name));
    }
}

// The user names the process knows (the list `xv._secret_users`): a secret may travel paired with one
// as "user:secret", the text of an HTTP Basic authorisation.
inline py::list secret_user_store() { return package_list("_secret_users"); }
inline void remember_secret_user(py::handle value) { remember_in("_secret_users", value); }

// A percent-encoded text with its escapes in lowercase ("%2b" for "%2B"), as some services send them.
inline std::string lowercase_escapes(std::string text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%') continue;
        for (size_t j = i + 1; j <= i + 2; ++j)
            if (text[j] >= 'A' && text[j] <= 'F') text[j] = static_cast<char>(text[j] - 'A' + 'a');
        i += 2;
    }
    return text;
}

// The standard base64 of bytes, padded; with `urlsafe`, "-" and "_" for "+" and "/".
inline std::string base64(const std::string &bytes, bool urlsafe = false) {
    const char *alphabet = urlsafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned long group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

// The shortest base64 text worth masking as a piece of a longer one: shorter runs could stand in any
// base64 text by chance.
constexpr size_t BASE64_PIECE_MIN = 8;

// The base64 characters that encode `secret` alone inside a longer base64 text, for each of the three
// positions it can start at (what comes before it, such as an unknown user name of a Basic pair, only
// shifts it): the characters that mix in a neighbour's bits are left out.
inline std::vector<std::string> base64_pieces(const std::string &secret, bool urlsafe) {
    std::vector<std::string> pieces;
    for (size_t shift = 0; shift < 3; ++shift) {
        std::string encoded = base64(std::string(shift, '\0') + secret, urlsafe);
        size_t first = (shift * 8 + 5) / 6, end = (shift + secret.size()) * 8 / 6;
        if (end > first && end - first >= BASE64_PIECE_MIN) pieces.push_back(encoded.substr(first, end - first));
    }
    return pieces;
}

// Every form of one secret a service or a library may show it in: as it is; percent-encoded as a
// query, a form body or a URL path shows it (quote with and without "/" kept, quote_plus), with upper-
// or lowercase escapes; JSON-escaped (non-ASCII escaped or kept); as Python shows it inside a repr()
// or ascii() (backslash doubled); base64 (standard and URL-safe, padded; the pair "user:secret" of
// each known user; and the piece that encodes the secret inside any longer base64 text).
inline std::vector<std::string> forms_of_secret(const std::string &secret, py::handle users) {
    std::vector<std::string> forms;
    auto add = [&forms](const std::string &form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    };
    auto inner = [](const std::string &quoted) { return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string(); };
    py::object parse = imp("urllib.parse");
    py::object dumps = attr_of("json", "dumps");
    py::str s(secret);
    add(secret);
    for (py::object encoded : {parse.attr("quote")(s, "safe"_a = "/"), parse.attr("quote")(s, "safe"_a = ""),
                               parse.attr("quote_plus")(s, "safe"_a = ""), parse.attr("quote_plus")(s, "safe"_a = "/")}) {
        add(str(encoded));
        add(lowercase_escapes(str(encoded)));
    }
    add(inner(str(dumps(s))));
    add(inner(str(dumps(s, "ensure_ascii"_a = false))));
    add(inner(xvb::repr(s)));
    add(inner(str(builtin("ascii")(s))));
    for (bool urlsafe : {false, true}) {
        add(base64(secret, urlsafe));
        for (py::handle user : users)
            if (is_str(user)) add(base64(str(user) + ":" + secret, urlsafe));
        for (const std::string &piece : base64_pieces(secret, urlsafe)) add(piece);
    }
    return forms;
}

// Each secret in every form of forms_of_secret. The forms of a secret are made once per process (and
// set of known users) and kept in `xv._secret_forms`, since every log record is masked with them.
inline std::vector<std::string> secret_forms(const std::vector<std::string> &secrets) {
    std::vector<std::string> forms;
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, "_secret_forms")) pkg.attr("_secret_forms") = py::dict();
    py::dict cache = pkg.attr("_secret_forms");
    py::tuple users(secret_user_store());
    for (const auto &s : secrets) {
        if (s.empty()) continue;
        py::tuple key = py::make_tuple(py::str(s), users);
        if (!has(cache, key)) {
            py::list made;
            for (const std::string &form : forms_of_secret(s, users)) made.append(py::str(form));
            cache[key] = made;
        }
        for (py::handle form : cache[key]) forms.push_back(str(form));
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

// A character as Python's repr shows it escaped: backslash, "x" and two hex digits below U+0100
// (ESC as x1b), backslash, "u" and four above (U+202E as u202e).
inline std::string escaped_character(unsigned code) {
    static const char *hex = "0123456789abcdef";
    std::string out = code < 0x100 ? "\\x" : "\\u";
    for (int shift = code < 0x100 ? 4 : 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
    return out;
}

// A text from outside (a name, an error message, a traceback) with what a terminal would obey shown
// escaped as Python's repr shows it: the C0 controls but tab, DEL, the C1 controls (U+0080-U+009F) and
// the bidirectional overrides and isolates (U+202A-U+202E, U+2066-U+2069), so no text can move the
// cursor, erase or hide a line, retitle the terminal or reorder what is shown. With `one_line`, the
// line breaks Python's splitlines knows are escaped too (as backslash-n, backslash-r, u2028 ...), so
// the text can forge no line of its own; without it, LF and the Unicode line and paragraph separators
// stay (a traceback's lines), and CR is shown escaped like any control.
inline std::string shown_controls(const std::string &text, bool one_line) {
    std::string out;
    out.reserve(text.size());
    auto byte = [&text](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned c = byte(i);
        if (c == '\n') {
            out += one_line ? "\\n" : "\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += escaped_character(c);
        } else if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
            out += escaped_character(byte(i + 1));
            i += 1;
        } else if (c == 0xe2 && (byte(i + 1) & 0xfe) == 0x80 && (byte(i + 2) & 0xc0) == 0x80) {
            unsigned code = 0x2000 | ((byte(i + 1) & 0x3f) << 6) | (byte(i + 2) & 0x3f);
            bool line_break = code == 0x2028 || code == 0x2029;
            bool reorders = (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
            if (reorders || (line_break && one_line)) {
                out += escaped_character(code);
                i += 2;
            } else {
                out += text[i];
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// A text from outside fit for one log line: shown_controls with line breaks escaped.
inline std::string one_log_line(const std::string &text) { return shown_controls(text, true); }

// A text fit for lines of their own that stay lines: one_log_line of each line of it, so the text's
// line feeds stay and every other line break (CR, U+2028 ...) and control shows escaped.
inline std::string each_line_shown(const std::string &text) {
    std::string out;
    size_t start = 0;
    for (size_t end = text.find('\n'); ; end = text.find('\n', start)) {
        out += one_log_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The traceback of an exception as every log and the console show it: Python's own lines (the
// chain's headers and frames) kept, and each exception's own text (its message, its notes, a syntax
// error's text) on one line, so a line break inside a message starts no line of its own; the process's
// known secrets masked, and what a terminal would obey shown escaped. Without a line end at its end.
// The formatter is made once per process, kept as `xv._shown_traceback`.
inline std::string shown_traceback(py::handle type, py::handle value, py::handle tb) {
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, "_shown_traceback")) {
        py::dict g;
        py::exec(R"(
import traceback

def _chain(te, seen):
    """Every exception of a traceback's chain once: the causes, the contexts, a group's members."""
    if te is None or id(te) in seen:
        return
    seen.add(id(te))
    yield te
    yield from _chain(getattr(te, "__cause__", None), seen)
    yield from _chain(getattr(te, "__context__", None), seen)
    for member in getattr(te, "exceptions", None) or ():
        yield from _chain(member, seen)

def shown_traceback(exc_type, value, tb, one_line, each_line):
    if value is None:
        return each_line("".join(traceback.format_exception(exc_type, value, tb)).rstrip("\n"))
    te = traceback.TracebackException(exc_type, value, tb)
    texts = []
    for each in _chain(te, set()):
        # a syntax error's parts (its message, the line it quotes) stand where the message would
        for name in ("_str", "msg", "text"):
            if isinstance(getattr(each, name, None), str):
                texts.append(getattr(each, name))
                setattr(each, name, one_line(getattr(each, name)))
        notes = getattr(each, "__notes__", None)
        if isinstance(notes, (list, tuple)):
            each.__notes__ = [one_line(str(note)) for note in notes]
    text = "".join(te.format())
    if not texts:
        # a Python that keeps an exception's text elsewhere: each text of the chain put on one line
        # where it stands
        seen, error = set(), value
        while error is not None and id(error) not in seen:
            seen.add(id(error))
            try:
                raw = str(error)
            except Exception:
                raw = ""
            if raw and one_line(raw) != raw:
                text = text.replace(raw, one_line(raw))
            error = error.__cause__ or (None if error.__suppress_context__ else error.__context__)
    return each_line(text.rstrip("\n"))
)", g);
        pkg.attr("_shown_traceback") = g["shown_traceback"];
    }
    auto one_line = py::cpp_function([](py::str text) { return py::str(one_log_line(mask_known(str(text)))); });
    auto each_line = py::cpp_function([](py::str text) { return py::str(each_line_shown(mask_known(str(text)))); });
    return str(pkg.attr("_shown_traceback")(type, value, tb, one_line, each_line));
}

// shown_traceback of a caught exception object.
inline std::string shown_traceback(py::handle error) {
    return shown_traceback(py::type::of(error), error, error.attr("__traceback__"));
}

// The traceback of a caught exception on standard error, as shown_traceback shows it.
inline void print_traceback(py::handle error) {
    attr_of("sys", "stderr").attr("write")(py::str(shown_traceback(error) + "\n"));
}

// Makes every handler of the logger "xv" and of the root logger pass each record's message through
// `text_fn`, and any traceback's text through `traceback_fn` (None leaves tracebacks as they are),
// before it is written. A record that carries an exception gets its traceback from shown_traceback
// (its frames kept, each exception's text on one line) before traceback_fn sees it, whatever a
// formatter made of it before. With `spare_fixed_text`, a record marked `xv_fixed_text` (a fixed text
// of ours that holds nothing from outside) keeps its message as it is. `marker` names the filter: a
// handler that has one of that name gets no second.
inline void filter_log_records(const char *marker, py::object text_fn, py::object traceback_fn,
                               bool spare_fixed_text = false) {
    py::object logging = imp("logging");
    py::dict g;
    g["_fn"] = text_fn;
    g["_traceback_fn"] = traceback_fn;
    g["_shown_traceback"] = py::cpp_function([](py::handle type, py::handle value, py::handle tb) {
        return py::str(shown_traceback(type, value, tb));
    });
    g["_spare_fixed_text"] = py::bool_(spare_fixed_text);
    g["_marker"] = py::str(marker);
    py::exec(R"(
import logging
class RecordText(logging.Filter):
    """Rewrites a record's message and traceback text with one function each."""
    def filter(self, record):
        if not (_spare_fixed_text and getattr(record, "xv_fixed_text", False)):
            text = record.getMessage()
            changed = _fn(text)
            if changed != text or record.args:
                record.msg, record.args = changed, None
        if _traceback_fn is None:
            return True
        if record.exc_info and record.exc_info[1] is not None:
            record.exc_text = _shown_traceback(*record.exc_info)
        elif record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = _traceback_fn(record.exc_text)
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

// Logs once a process, at WARNING on the logger "xv", that a known secret is too short to be masked
// reliably (mask_secrets masks it only where it stands whole); neither the secret nor its length is
// said. Nothing while every known secret is long enough. The line is a fixed text of ours, so it is
// written whole (marked `xv_fixed_text`, which the known-secret mask spares): a short secret that
// happens to be one of its words must not cut a word out of it, and so name itself.
inline void warn_of_short_secret() {
    py::object pkg = imp("xv");
    if (py::hasattr(pkg, "_short_secret_warned")) return;
    for (py::handle s : secret_store()) {
        if (!is_str(s) || character_count(str(s)) >= MASKED_ANYWHERE_MIN) continue;
        pkg.attr("_short_secret_warned") = py::bool_(true);
        py::dict extra;
        extra["xv_fixed_text"] = py::bool_(true);
        Log("xv").logger().attr("warning")(
            py::str("**Alert** a known secret is too short to be masked reliably: it is masked only where it "
                    "stands whole, not inside a longer word"),
            "extra"_a = extra);
        return;
    }
}

// A handler of the logger "xv" or of the root logger that writes to a console stream the launcher put
// behind its mask (xv._launch.MaskedStream, which masks all else a command writes there) writes to
// the stream behind it instead: its records are masked by its own filter already, which spares the
// fixed texts of ours (the short-secret alert), and a second mask would cut words out of them.
inline void unwrap_masked_console_streams() {
    py::object launcher = attr_of("sys", "modules").attr("get")("xv._launch");
    if (launcher.is_none() || !py::hasattr(launcher, "MaskedStream")) return;
    py::object masked = launcher.attr("MaskedStream");
    py::object logging = imp("logging");
    for (py::object logger : {logging.attr("getLogger")("xv"), logging.attr("getLogger")()}) {
        for (py::handle h : logger.attr("handlers")) {
            py::object stream = py::getattr(h, "stream", py::none());
            if (!truthy(builtin("isinstance")(stream, masked))) continue;
            bool filtered = false;
            for (py::handle f : h.attr("filters"))
                if (py::hasattr(f, "xv_marker") && str(f.attr("xv_marker")) == "known secrets") filtered = true;
            if (filtered) h.attr("setStream")(stream.attr("wrapped"));
        }
    }
}

// The known-secret mask on every handler (filter_log_records with mask_known, tracebacks included): a
// secret that a service echoed can never reach a log file or the console. The first record after a
// short secret became known is preceded by warn_of_short_secret's line.
inline void install_secret_filter() {
    auto mask = [](py::str text) { return py::str(mask_known(str(text))); };
    auto warn_and_mask = [mask](py::str text) {
        warn_of_short_secret();
        return mask(text);
    };
    filter_log_records("known secrets", py::cpp_function(warn_and_mask), py::cpp_function(mask), true);
    unwrap_masked_console_streams();
}

// A log record's message on one line: one_log_line of it, but line ends that close the message are
// kept (a blank line after a record, as some records ask for, starts no text of its own).
inline std::string one_record_line(const std::string &text) {
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return text;
    return one_log_line(text.substr(0, end + 1)) + text.substr(end + 1);
}

// Why the CA bundle that a client built on requests would take (REQUESTS_CA_BUNDLE, else
// CURL_CA_BUNDLE, as requests reads them; an empty setting counts as unset) cannot be used, or "":
// the path names nothing, or names something other than a regular file or a folder (a FIFO, a
// device, a socket), which the TLS layer would block on or fail to read. A folder is a folder of CA
// certificates, which requests hands to the TLS layer as one. The path is only looked at (os.stat,
// links followed as the TLS layer follows them), never opened, so nothing here can block.
inline std::string ca_bundle_problem() {
    py::object environ = attr_of("os", "environ");
    for (const char *setting : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
        py::object path = environ.attr("get")(setting);
        if (path.is_none() || !truthy(path)) continue;
        const std::string named = std::string(setting) + " names " + one_log_line(str(path)) + ", which ";
        const std::string advice = ": no certificate could be verified; point it at your CA bundle or unset it";
        py::object st_mode = py::none();
        std::string unusable;
        guard_only(
            builtin("OSError"), [&] { st_mode = attr_of("os", "stat")(path).attr("st_mode"); },
            [&](py::object e) {
                py::object code = py::getattr(e, "errno", py::none());
                py::object errno_module = imp("errno");
                if (code.equal(errno_module.attr("ENOENT")) || code.equal(errno_module.attr("ENOTDIR")))
                    unusable = "does not exist";
                else {
                    py::object why = py::getattr(e, "strerror", py::none());
                    unusable = "cannot be looked at (" + one_log_line(str(why.is_none() ? py::str(e) : why)) + ")";
                }
            });
        if (!unusable.empty()) return named + unusable + advice;
        if (truthy(attr_of("stat", "S_ISREG")(st_mode)) || truthy(attr_of("stat", "S_ISDIR")(st_mode))) return "";
        return named + "is " + file_kind(st_mode) + ", not a regular file or a folder of certificates" + advice;
    }
    return "";
}

// Every record's message kept on one line (one_record_line), whichever module built it from a name
// or an answer out of a cloud or the controller; in a traceback, the controls a terminal would obey
// are shown escaped (shown_controls) and its lines kept.
inline void install_one_line_filter() {
    filter_log_records("one line", py::cpp_function([](py::str text) { return py::str(one_record_line(str(text))); }),
                       py::cpp_function([](py::str text) { return py::str(shown_controls(str(text), false)); }));
}

}  // namespace xvb
