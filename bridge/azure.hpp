// Azure SDK clients and Resource Manager URLs, all from the one endpoint setting of the
// xv.arm.res.ConfigContext layer (XV_ARM_ENDPOINT, read at call time), and the token scope that
// follows it. No module builds its own URL or client.
#pragma once

#include "xvbridge.hpp"

namespace xvb {

// The Resource Manager base URL in force now, e.g. "https://management.azure.com".
inline py::object arm_endpoint() { return attr_of("xv.arm.res.ConfigContext", "armEndpoint")(); }

// The token scope of the Resource Manager in force, e.g. "https://management.azure.com/.default".
inline py::object arm_scope() { return attr_of("xv.arm.res.ConfigContext", "armScope")(); }

// module.<cls>(args..., base_url=<endpoint>, credential_scopes=[<scope>]): the SDK client class is
// read from the calling module's attributes at call time, so a test's patch is seen. The scope
// follows the endpoint, so a client of another cloud asks for a token of that cloud's audience.
//   arm_client(mod, "NetworkManagementClient", credential, subscription_id)
//   arm_client(mod, "ResourceGraphClient", credential)
template <class... A> py::object arm_client(py::handle module, const char *cls, A &&...args) {
    py::dict kw;
    kw["base_url"] = arm_endpoint();
    py::list scopes;
    scopes.append(arm_scope());
    kw["credential_scopes"] = scopes;
    return module.attr(cls)(std::forward<A>(args)..., **kw);
}

// The network client of the credential's own subscription, the class read from the calling module at
// call time: arm_client(mod, "NetworkManagementClient", cred.getCSC(), cred.getSubId()).
inline py::object network_client(py::handle module, py::handle cred) {
    return arm_client(module, "NetworkManagementClient", cred.attr("getCSC")(), cred.attr("getSubId")());
}

// The polling method for a long-running operation awaited only for its end (the caller reads no
// result): `ops.begin_create_or_update(..., polling=arm_await_polling(ops))`. It polls at the interval
// Azure asks: the SDK's own method polls once at once, whatever Retry-After the operation's first
// answer gave, and this one waits that long first; later polls wait each answer's Retry-After (without
// one, the client's polling_interval), as the SDK's. It skips the read of the whole resource the SDK
// makes after a PUT or PATCH has succeeded and the read of a DELETE's result: poller.result() then
// holds no resource model. `ops` is the client or its operations group (its _config gives the
// interval). The class is made once per process, kept as `xv._ArmAwaitPolling`.
inline py::object arm_await_polling(py::handle ops) {
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, "_ArmAwaitPolling")) {
        py::dict g;
        py::exec(R"(
from azure.core.polling.base_polling import StatusCheckPolling, get_retry_after
from azure.mgmt.core.polling.arm_polling import (ARMPolling, AzureAsyncOperationPolling, BodyContentPolling,
                                                 LocationPolling)

class _EndOnly(AzureAsyncOperationPolling):
    def get_final_get_url(self, pipeline_response):
        return None

class ArmAwaitPolling(ARMPolling):
    """Awaits a long-running operation, polling at the interval Azure asks, without reading the
    resource back."""
    def __init__(self, timeout=30):
        options = {"final-state-via": "azure-async-operation"}
        super().__init__(timeout, lro_algorithms=[_EndOnly(lro_options=options), LocationPolling(),
                                                  BodyContentPolling(), StatusCheckPolling()], lro_options=options)

    def _poll(self):
        if not self.finished() and get_retry_after(self._pipeline_response):
            self._delay()
        super()._poll()
)", g);
        pkg.attr("_ArmAwaitPolling") = g["ArmAwaitPolling"];
    }
    py::object config = py::getattr(ops, "_config", py::none());
    py::object interval = config.is_none() ? py::object(py::int_(30)) : py::getattr(config, "polling_interval", py::int_(30));
    return pkg.attr("_ArmAwaitPolling")(interval);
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
