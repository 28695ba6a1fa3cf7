// Names and ids from Azure and from the YAML, checked before they go into a request path, a
// Resource Graph query or a generated name. The SDK percent-encodes each path segment, but "." and
// ".." are collapsed by the HTTP stack (a request would reach another resource), and a name Azure
// itself never gives (a separator, a line break, longer than any resource name) is a sign of a forged
// or corrupted answer. Such a name makes its resource an ERROR; it is skipped and never sent. Names
// that a VNet's files are named after are checked as file names too, and log lines built from names
// out of Azure are kept on one line (OneLineLog).
#pragma once

#include "armgraph.hpp"
#include "azure.hpp"
#include "folders.hpp"
#include "masking.hpp"
#include "xvbridge.hpp"

#include <string>
#include <vector>

namespace xvb {

// The longest name Azure gives a resource group (90); every network resource name is shorter.
constexpr size_t ARM_NAME_MAX = 90;

// A name as an ERROR line shows it: its repr (quotes, control characters escaped), line breaks
// escaped too. Pass the text form (py::str) of a value that may not be text to show its text.
inline std::string shown_name(py::handle name) { return one_log_line(xvb::repr(name)); }

// What keeps a text from being one segment of a request path at all, whatever the resource: the HTTP
// stack folds "." and ".." into the path around them and splits at "/", so such a request would reach
// another resource. Every check of a name that goes into a path, or into a file name, starts here.
enum class PathFault { none, empty, dot_segment, slash };
inline PathFault path_fault(const std::string &text) {
    if (text.empty()) return PathFault::empty;
    if (text == "." || text == "..") return PathFault::dot_segment;
    if (text.find('/') != std::string::npos) return PathFault::slash;
    return PathFault::none;
}

// The reason a text cannot be one path segment, or "": the one rule behind the Resource Manager
// checks below. `strict` also refuses quotes (a Resource Graph value) and a trailing "." (Azure
// refuses it).
inline std::string segment_reason(py::handle name, size_t max_len, bool strict) {
    if (!is_str(name)) return "is no text";
    std::string s = str(name);
    PathFault fault = path_fault(s);
    if (fault == PathFault::empty) return "is empty";
    if (fault == PathFault::dot_segment) return "would name another resource in a request path";
    if (static_cast<size_t>(py::len(name)) > max_len)
        return "is longer than Azure allows (" + std::to_string(max_len) + " characters)";
    bool refused = fault == PathFault::slash;
    for (unsigned char c : s)
        if (c == '\\' || c < 0x20 || c == 0x7f || (strict && (c == '\'' || c == '"'))) refused = true;
    if (refused)
        return strict ? "holds a path separator, a quote or a control character"
                      : "holds a path separator or a control character";
    if (one_log_line(s) != s) return "holds a line break";
    if (strict && s.back() == '.') return "ends with a period";
    return "";
}

// Why a name out of Azure cannot be one segment of a request path, or "" (the discovery's wording of
// path_fault): "is empty", "cannot be a segment of a request path", "holds a '/'".
inline std::string path_segment_problem(const std::string &name) {
    switch (path_fault(name)) {
    case PathFault::empty: return "is empty";
    case PathFault::dot_segment: return "cannot be a segment of a request path";
    case PathFault::slash: return "holds a '/'";
    case PathFault::none: break;
    }
    return "";
}

// Why `name` cannot be a value of a Resource Graph query, or "": graph_value, which every query text
// is filled with, refuses it; the answer names what it holds (a quote or a backslash).
inline std::string graph_value_problem(const std::string &name) {
    py::str text(name);
    bool taken = guard_only(builtin("ValueError"), [&] { graph_value(text); }, [](py::object) {});
    if (taken) return "";
    if (name.find('\'') != std::string::npos) return "holds a quote, which a Resource Graph query cannot take";
    return "holds a backslash, which a Resource Graph query cannot take";
}

// Why `name` followed by a suffix of `suffix_bytes` bytes cannot be a file name, or "".
inline std::string file_name_problem(const std::string &name, size_t suffix_bytes) {
    PathFault fault = path_fault(name);
    if (fault == PathFault::empty || fault == PathFault::dot_segment) return "cannot be a file name";
    if (fault == PathFault::slash || name.find('\0') != std::string::npos)
        return "cannot be a file name (holds '/' or NUL)";
    if (name.size() + suffix_bytes > FILE_NAME_MAX)
        return "is too long for a file name (" + std::to_string(name.size()) + " bytes)";
    return "";
}

// ---- the files of an account folder -----------------------------------------------------------

// The files the Azure Terraform writer gives each VNet in its account folder: the VNet's name followed
// by each of these (the longest decides whether a name still fits a file name).
constexpr const char *VNET_FILE_SUFFIXES[] = {".tf", "-resources.tf", ".auto.tfvars"};
constexpr size_t VNET_FILE_SUFFIX_MAX = sizeof("-resources.tf") - 1;

// The account folder's own files beside the VNets' ones: the common files and the import script the
// discovery writes, the YAML's copy, and the association files and import script the cut-over keeps
// there. No VNet's file may take one of these names.
constexpr const char *ACCOUNT_FILES[] = {
    "providers.tf",           "versions.tf",           "variables.tf",        "main.tf",
    "terraform.tfvars",       "terraform.auto.tfvars", "terraform-import-subnets.sh", "discovery.yaml",
    "subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh",
};

// Who writes each file of one account folder: the account itself from the start, then each VNet its
// files, in the order the VNets are taken. A VNet whose file is already taken must not be written:
// against one of the account's files that VNet alone is refused; against another VNet's file both
// are, since either would replace the other's.
class AccountFileOwners {
  public:
    struct Clash {
        py::str file;     // the file both would write
        py::object other; // the VNet that took it first, None for the account's own file
    };

    AccountFileOwners() {
        for (const char *file : ACCOUNT_FILES) owner_[py::str(file)] = py::none();
    }

    // The VNet's files taken where they are free; the files another owner already has.
    std::vector<Clash> take(py::handle vnet_name) {
        std::vector<Clash> clashes;
        for (const char *suffix : VNET_FILE_SUFFIXES) {
            py::str file(str(vnet_name) + suffix);
            if (!has(owner_, file)) {
                owner_[file] = vnet_name;
                continue;
            }
            py::object other = owner_[file];
            if (other.is_none() || !other.equal(vnet_name)) clashes.push_back({file, other});
        }
        return clashes;
    }

  private:
    py::dict owner_;  // file name -> VNet name, None for the account's own files
};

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

// Why `name` is no valid name of an Azure resource group, or "": 1 to 90 letters, digits, "_", "(",
// ")", "-" and ".", not ending with ".".
inline std::string arm_resource_group_problem(py::handle name) {
    if (!is_str(name)) return "is no text";
    py::object m = attr_of("re", "fullmatch")(R"([\w().-]{0,89}[\w()-])", name);
    if (m.is_none())
        return "is no valid Azure resource group name (1 to 90 letters, digits, '_', '(', ')', '-', '.'; not "
               "ending with '.')";
    return "";
}

// The first name of a resource id that Azure would never give, or "" (arm_id_problem first): its
// resource group, and the name after each resource type, each as Azure's naming rules allow.
inline std::string arm_id_names_problem(py::handle id, const std::string &what) {
    std::string why = arm_id_problem(id, what);
    if (!why.empty()) return why;
    py::list segs = py::str(id).attr("split")("/");
    for (size_t i = 4; i < static_cast<size_t>(py::len(segs)); i += i == 4 ? 4 : 2) {
        why = i == 4 ? arm_resource_group_problem(segs[i]) : arm_resource_name_problem(segs[i]);
        if (!why.empty()) return what + " part " + shown_name(segs[i]) + " " + why + " (in " + shown_name(id) + ")";
    }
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

// A logger whose lines are built from names out of Azure: every line end in the text is shown escaped
// (one_log_line), so a name can never forge a log line of its own. The house forms are Log's.
class OneLineLog {
  public:
    explicit OneLineLog(std::string name) : log_(std::move(name)) {}
    void log(int level, const std::string &t) const { log_.log(level, one_log_line(t)); }
    void info(const std::string &t) const { log(INFO, t); }
    void warning(const std::string &t) const { log(WARNING, t); }
    void error(const std::string &t) const { log(ERROR, t); }
    void alert(const std::string &t) const { log_.alert(one_log_line(t)); }
    void fault(const std::string &t) const { log_.fault(one_log_line(t)); }

  private:
    Log log_;
};

}  // namespace xvb
