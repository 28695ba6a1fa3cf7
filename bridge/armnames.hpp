// Names of Azure resources as they go into request paths. The SDK percent-encodes each path segment,
// but "." and ".." are collapsed by the HTTP stack (a request would reach the parent resource), and a
// name Azure itself never gives (a separator, a line break, longer than any resource name) is a sign
// of a forged or corrupted answer. Such a name makes its resource an ERROR and is never sent.
#pragma once

#include "masking.hpp"

#include <string>
#include <vector>

namespace xvb {

// The longest name Azure gives a resource group (90); every network resource name is shorter.
constexpr size_t ARM_NAME_MAX = 90;

// Why `value` cannot be used as one segment of a Resource Manager path, or "". `what` names it in
// the answer ("VNet name", "route table name" ...); the value is shown escaped.
inline std::string arm_name_problem(py::handle value, const std::string &what) {
    if (!is_str(value)) return what + " must be text, not " + xvb::repr(value);
    std::string s = str(value);
    std::string shown = one_log_line(xvb::repr(value));
    if (s.empty()) return what + " is empty";
    if (s == "." || s == "..") return what + " " + shown + " would name another resource in a request path";
    if (py::len(value) > ARM_NAME_MAX)
        return what + " " + shown.substr(0, 40) + "... is longer than Azure allows (" + std::to_string(ARM_NAME_MAX) +
               " characters)";
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return what + " " + shown + " holds a path separator or a control character";
    if (s.find("\xc2\x85") != std::string::npos || s.find("\xe2\x80\xa8") != std::string::npos ||
        s.find("\xe2\x80\xa9") != std::string::npos)
        return what + " " + shown + " holds a line break";
    return "";
}

// The first problem of the names in a resource id ("" when none): its subscription, its resource
// group and the name after each resource type.
inline std::string arm_id_problem(py::handle id, const std::string &what) {
    if (!is_str(id)) return what + " must be text, not " + xvb::repr(id);
    py::list segs = py::str(id).attr("split")("/");
    if (py::len(segs) < 5) return what + " " + one_log_line(xvb::repr(id)) + " is no resource id";
    std::vector<size_t> names{2, 4};
    for (size_t i = 8; i < static_cast<size_t>(py::len(segs)); i += 2) names.push_back(i);
    for (size_t i : names) {
        std::string why = arm_name_problem(segs[i], what + " part");
        if (!why.empty()) return why + " (in " + one_log_line(xvb::repr(id)) + ")";
    }
    return "";
}

}  // namespace xvb
