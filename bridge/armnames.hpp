// Names and ids from Azure and from the YAML, checked before they go into a request path, a
// Resource Graph query or a generated name: a name that cannot be used where it goes makes that
// resource an ERROR and it is skipped, so no request is ever sent to another path than the one the
// resource's id names (an HTTP stack collapses "." and ".." segments).
#pragma once

#include "masking.hpp"
#include "xvbridge.hpp"

#include <string>

namespace xvb {

// A name as an ERROR line shows it: its repr (quotes, control characters escaped), line breaks
// escaped too.
inline std::string shown_name(py::handle name) { return one_log_line(xvb::repr(name)); }

// Why `name` cannot be one segment of a Resource Manager path or a value of a Resource Graph query,
// or "": text of 1 to `max_len` characters, not "." or "..", without "/", "\", quotes or control
// characters, not ending in "." (Azure refuses such names itself).
inline std::string arm_segment_problem(py::handle name, size_t max_len = 90) {
    if (!is_str(name)) return "is no text";
    std::string s = str(name);
    size_t chars = py::len(name);
    if (chars == 0) return "is empty";
    if (s == "." || s == "..") return "is a relative path segment";
    if (chars > max_len) return "is longer than " + std::to_string(max_len) + " characters";
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c == '\'' || c == '"' || c < 0x20 || c == 0x7f)
            return "holds a path separator, a quote or a control character";
    if (one_log_line(s) != s) return "holds a line break";
    if (s.back() == '.') return "ends with a period";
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

// Why `value` is no subscription id (a GUID as text), or "".
inline std::string guid_problem(py::handle value) {
    if (!is_str(value)) return "must be a GUID text, not " + xvb::repr(value);
    py::object m = attr_of("re", "fullmatch")(R"([0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12})", value);
    if (m.is_none()) return "must be a GUID text, not " + shown_name(value);
    return "";
}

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
    why = arm_segment_problem(parts[4], 90);
    if (!why.empty()) return "resource group " + shown_name(parts[4]) + " " + why;
    return "";
}

}  // namespace xvb
