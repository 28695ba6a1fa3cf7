// Names that Azure hands back, checked before they are used where they go: as one segment of a
// request path, inside a quoted Resource Graph value, or as (part of) a file name. A name that does
// not fit is data to report, never something to send or write. Also the token scope that goes with
// the Resource Manager endpoint in force.
//
// Inline and stateless like the rest of the bridge.
#pragma once

#include "azure.hpp"
#include "xvbridge.hpp"

#include <string>

namespace xvn {
namespace py = pybind11;
using namespace pybind11::literals;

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

// The access-token scope of the Resource Manager endpoint in force, from the configuration context:
// its own scope operation where it has one (armScope), otherwise the endpoint's origin followed by
// "/.default" ("https://management.azure.com/.default" for the public cloud), so a sovereign cloud's
// endpoint gets tokens for its own audience.
inline py::str arm_scope() {
    py::object context = xvb::imp("xv.arm.res.ConfigContext");
    if (py::hasattr(context, "armScope")) return py::str(context.attr("armScope")());
    py::object parts = xvb::attr_of("urllib.parse", "urlsplit")(context.attr("armEndpoint")());
    return py::str(xvb::str(parts.attr("scheme")) + "://" + xvb::str(parts.attr("netloc")) + "/.default");
}

// xvb::arm_client with credential_scopes=[arm_scope()]: the client asks its tokens for the audience
// of the endpoint it talks to, the same scope the login check used, so one token serves them all.
template <class... A> py::object arm_client_scoped(py::handle module, const char *cls, A &&...args) {
    py::list scopes;
    scopes.append(arm_scope());
    return xvb::arm_client(module, cls, std::forward<A>(args)..., "credential_scopes"_a = scopes);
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
