// Names and ids from Azure and from the YAML, checked before they go into a request path, a
// Resource Graph query or a generated name. The SDK percent-encodes each path segment, but "." and
// ".." are collapsed by the HTTP stack (a request would reach another resource), and a name Azure
// itself never gives (a separator, a line break, longer than any resource name) is a sign of a forged
// or corrupted answer. Such a name makes its resource an ERROR; it is skipped and never sent.
#pragma once

#include "azure.hpp"
#include "masking.hpp"
#include "xvbridge.hpp"

#include <string>
#include <vector>

namespace xvb {

// The longest name Azure gives a resource group (90); every network resource name is shorter.
constexpr size_t ARM_NAME_MAX = 90;

// A name as an ERROR line shows it: its repr (quotes, control characters escaped), line breaks
// escaped too.
inline std::string shown_name(py::handle name) { return one_log_line(xvb::repr(name)); }

// The reason a text cannot be one path segment, or "": the one rule behind the checks below.
// `strict` also refuses quotes (a Resource Graph value) and a trailing "." (Azure refuses it).
inline std::string segment_reason(py::handle name, size_t max_len, bool strict) {
    if (!is_str(name)) return "is no text";
    std::string s = str(name);
    size_t chars = py::len(name);
    if (chars == 0) return "is empty";
    if (s == "." || s == "..") return "would name another resource in a request path";
    if (chars > max_len) return "is longer than Azure allows (" + std::to_string(max_len) + " characters)";
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (strict && (c == '\'' || c == '"')))
            return strict ? "holds a path separator, a quote or a control character"
                          : "holds a path separator or a control character";
    if (one_log_line(s) != s) return "holds a line break";
    if (strict && s.back() == '.') return "ends with a period";
    return "";
}

// Why `name` cannot be one segment of a Resource Manager path or a value of a Resource Graph query,
// or "": text of 1 to `max_len` characters, not "." or "..", without "/", "\", quotes or control
// characters, not ending in ".".
inline std::string arm_segment_problem(py::handle name, size_t max_len = ARM_NAME_MAX) {
    return segment_reason(name, max_len, true);
}

// Why `value` cannot be used as one segment of a Resource Manager path, or "", as a whole sentence:
// `what` names it ("VNet name", "route table name" ...), the value shown escaped.
inline std::string arm_name_problem(py::handle value, const std::string &what) {
    if (!is_str(value)) return what + " must be text, not " + xvb::repr(value);
    std::string why = segment_reason(value, ARM_NAME_MAX, false);
    if (why.empty()) return "";
    std::string shown = shown_name(value);
    if (py::len(value) > ARM_NAME_MAX) shown = shown.substr(0, 40) + "...";
    return what + " " + shown + " " + why;
}

// The first problem of the names in a resource id ("" when none): its subscription, its resource
// group and the name after each resource type.
inline std::string arm_id_problem(py::handle id, const std::string &what) {
    if (!is_str(id)) return what + " must be text, not " + xvb::repr(id);
    py::list segs = py::str(id).attr("split")("/");
    if (py::len(segs) < 5) return what + " " + shown_name(id) + " is no resource id";
    std::vector<size_t> names{2, 4};
    for (size_t i = 8; i < static_cast<size_t>(py::len(segs)); i += 2) names.push_back(i);
    for (size_t i : names) {
        std::string why = arm_name_problem(segs[i], what + " part");
        if (!why.empty()) return why + " (in " + shown_name(id) + ")";
    }
    return "";
}

// Why `name` is no valid name of an Azure network resource (route table, subnet ...), or "": 1 to
// 80 characters of letters, digits, "_", "." and "-", beginning with a letter or digit and ending
// with a letter, digit or "_".
inline std::string arm_resource_name_problem(py::handle name) {
    if (!is_str(name)) return "is no text";
    py::object m = attr_of("re", "fullmatch")(R"([A-Za-z0-9]([A-Za-z0-9_.-]{0,78}[A-Za-z0-9_])?)", name,
                                              attr_of("re", "ASCII"));
    if (m.is_none())
        return "is no valid Azure resource name (1 to 80 letters, digits, '_', '.', '-'; beginning with a "
               "letter or digit, ending with a letter, digit or '_')";
    return "";
}

// Raises ValueError when a name cannot stand in a resource path (see arm_name_problem).
inline void require_arm_name(py::handle value, const std::string &what) {
    std::string why = arm_name_problem(value, what);
    if (!why.empty()) raise(PyExc_ValueError, why);
}

// The name of the route table that pre-staging gives a VNet, and that the cut-over, discovery and
// cleanup find it by: "<vnet name>-<prestage.default_route_table>".
inline py::str prestage_table_name(py::handle vnet_name, py::handle default_route_table) {
    return py::str(str(vnet_name) + "-" + str(default_route_table));
}

// Why `value` is no subscription id (a GUID as text), or "".
inline std::string guid_problem(py::handle value) {
    if (!is_str(value)) return "must be a GUID text, not " + xvb::repr(value);
    py::object m = attr_of("re", "fullmatch")(R"([0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12})", value);
    if (m.is_none()) return "must be a GUID text, not " + shown_name(value);
    return "";
}

// A subscription id in its one form: GUID text.
inline bool is_guid(py::handle value) { return guid_problem(value).empty(); }

// Why a VNet record of the SDK cannot be handled safely, or "": its name and resource group must be
// usable as path segments, and its id must be a VNet id that names exactly that name.
inline std::string vnet_problem(py::handle vnet) {
    py::object name = vnet.attr("name"), id = vnet.attr("id");
    std::string why = arm_segment_problem(name, 80);
    if (!why.empty()) return "its name " + why;
    if (!is_str(id)) return "id " + shown_name(id) + " is no text";
    auto lower = [](py::handle t) { return str(py::str(t).attr("lower")()); };
    py::list parts = id.attr("split")("/");
    if (py::len(parts) != 9 || !str(parts[0]).empty() || lower(parts[1]) != "subscriptions" ||
        lower(parts[3]) != "resourcegroups" || lower(parts[7]) != "virtualnetworks" ||
        lower(parts[8]) != lower(name))
        return "id " + shown_name(id) + " is no VNet id of that name";
    why = arm_segment_problem(parts[4], ARM_NAME_MAX);
    if (!why.empty()) return "resource group " + shown_name(parts[4]) + " " + why;
    return "";
}

}  // namespace xvb

// The checks the discovery makes of the names it writes files and queries for (a VNet's files are
// named after it), and a logger that keeps every line built from such names on one line.
namespace xvn {
namespace py = pybind11;

// The longest file name a folder entry may have, in bytes.
constexpr size_t FILE_NAME_MAX = 255;

// A name as the messages show it: Python's repr, so quotes, backslashes and control characters are
// visible and no line end is written raw.
inline std::string shown(py::handle name) { return xvb::repr(py::str(name)); }

// Why `name` cannot be one segment of a request path, or "": empty, "." and ".." (the HTTP stack
// folds them into the path around them, so the request would reach another resource) and a "/".
inline std::string segment_problem(const std::string &name) {
    if (name.empty()) return "is empty";
    if (name == "." || name == "..") return "cannot be a segment of a request path";
    if (name.find('/') != std::string::npos) return "holds a '/'";
    return "";
}

// Why `name` cannot be a value of a Resource Graph query (which puts it between single quotes), or "".
inline std::string graph_problem(const std::string &name) {
    if (name.find('\'') != std::string::npos) return "holds a quote, which a Resource Graph query cannot take";
    if (name.find('\\') != std::string::npos) return "holds a backslash, which a Resource Graph query cannot take";
    return "";
}

// Why `name` followed by a suffix of `suffix_bytes` bytes cannot be a file name, or "".
inline std::string file_name_problem(const std::string &name, size_t suffix_bytes) {
    if (name.empty() || name == "." || name == "..") return "cannot be a file name";
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return "cannot be a file name (holds '/' or NUL)";
    if (name.size() + suffix_bytes > FILE_NAME_MAX)
        return "is too long for a file name (" + std::to_string(name.size()) + " bytes)";
    return "";
}

// A logger whose lines are built from names out of Azure: every line end in the text is shown escaped
// (xvb::one_log_line), so a name can never forge a log line of its own.
class OneLineLog {
  public:
    explicit OneLineLog(std::string name) : log_(std::move(name)) {}
    void log(int level, const std::string &t) const { log_.log(level, xvb::one_log_line(t)); }
    void info(const std::string &t) const { log(xvb::INFO, t); }
    void warning(const std::string &t) const { log(xvb::WARNING, t); }
    void error(const std::string &t) const { log(xvb::ERROR, t); }
    void alert(const std::string &t) const { warning("  **Alert** " + t); }
    void fault(const std::string &t) const { error("  **Error** " + t); }

  private:
    xvb::Log log_;
};

}  // namespace xvn
