// Azure SDK clients and Resource Manager URLs, all from the one endpoint setting of the
// xv.arm.res.ConfigContext layer (XV_ARM_ENDPOINT, read at call time). No module builds its own URL.
#pragma once

#include "xvbridge.hpp"

namespace xvb {

// The Resource Manager base URL in force now, e.g. "https://management.azure.com".
inline py::object arm_endpoint() { return attr_of("xv.arm.res.ConfigContext", "armEndpoint")(); }

// module.<cls>(args..., base_url=<endpoint>): the SDK client class is read from the calling module's
// attributes at call time, so a test's patch is seen.
//   arm_client(mod, "NetworkManagementClient", credential, subscription_id)
//   arm_client(mod, "ResourceGraphClient", credential)
template <class... A> py::object arm_client(py::handle module, const char *cls, A &&...args) {
    py::dict kw;
    kw["base_url"] = arm_endpoint();
    return module.attr(cls)(std::forward<A>(args)..., **kw);
}

// One path segment percent-encoded (nothing kept: "/", "?", "#" and "%" are encoded too).
inline std::string arm_segment(py::handle value) {
    return str(attr_of("urllib.parse", "quote")(py::str(value), "safe"_a = ""));
}

// The endpoint joined with a path that starts with "/": arm_url("/subscriptions/" + arm_segment(s)).
inline std::string arm_url(const std::string &path) {
    std::string base = str(arm_endpoint());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

}  // namespace xvb
