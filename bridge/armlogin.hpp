// The credential pre-check of the Azure commands that change Azure: every subscription's login is
// tried once, before the first change, and a refused one ends the command with one line naming the
// subscription and the first line of the refusal (secrets masked), status 1. The secrets the check
// meets (the client secret of a credential record, the token it obtains) are remembered at once, so
// any later text that echoes them is masked.
//
// A command builds its credentials as it likes (ConfigContext.generateAzureCredential, the AZURE_*
// variables ...) and hands each subscription's SDK credential here, or None when it has none.
#pragma once

#include "azure.hpp"
#include "armcommand.hpp"
#include "masking.hpp"
#include "xvbridge.hpp"

#include <string>

namespace xvb {

// The client secret that a credential record (Common.getAzureSubscriptionInfo) names through its
// environment variable, remembered as a secret of the process, and its application id as a known user
// (the pair "id:secret" is the client's Basic authorisation).
inline void remember_record_secret(py::handle record) {
    if (!is_dict(record)) return;
    remember_secret_user(get(record, "app_id"));
    py::object name = get(record, "secret_env");
    if (!is_str(name)) return;
    remember_secret(attr_of("os", "environ").attr("get")(name));
}

// Every client secret the subscription map's records name, remembered.
inline void remember_map_secrets(py::handle subscription_map) {
    if (!is_dict(subscription_map)) return;
    for (auto kv : py::reinterpret_borrow<py::dict>(subscription_map)) remember_record_secret(kv.second);
}

// Why the SDK credential cannot log in, or "" once it obtained a token (remembered as a secret):
// the first line of the identity service's refusal, secrets masked, on one line.
inline std::string azure_login_problem(py::handle sdk_credential) {
    std::string why;
    guard(
        [&] {
            py::object token = sdk_credential.attr("get_token")(arm_scope());
            remember_secret(token.attr("token"));
        },
        [&](py::object e) { why = failure_line(e); });
    return why;
}

// The pre-check of one subscription: nothing when its login works; else the ERROR line on the
// logger `logger_name` and status 1. `sdk_credential` None: the input gives no credential.
inline void require_azure_login(py::handle sub, py::handle sdk_credential, const std::string &logger_name = "xv") {
    Log log(logger_name);
    std::string shown = one_log_line(mask_known(str(sub)));
    if (sdk_credential.is_none()) {
        log.fault("no Azure credential for subscription " + shown);
        sys_exit(1);
    }
    std::string why = azure_login_problem(sdk_credential);
    if (why.empty()) return;
    log.fault("Azure login for subscription " + shown + " refused: " + why);
    sys_exit(1);
}

}  // namespace xvb
