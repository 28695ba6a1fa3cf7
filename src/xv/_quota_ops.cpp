// xv._quota_ops: shows the Elastic-IP quota of an account and region, the state of an earlier
// increase request, and files a new increase request.
//
//   python -m xv.quota_ops accountId region role_name eip [--req_id ID] [--req_quota N]
//
// Everything goes to the console only; the log files and the exit status are left alone, but for a
// refused role (or no credential to ask with), which ends the run with status 40.
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The one managed resource: its Service Quotas codes.
constexpr const char *RESOURCE = "eip";
constexpr const char *SERVICE_CODE = "ec2";
constexpr const char *QUOTA_CODE = "L-0263D0A3";

using Labels = std::vector<std::pair<const char *, const char *>>;  // label, field of RequestedQuota

const Labels REQUEST_STATUS = {
    {"ID:           ", "Id"},         {"Requester:    ", "Requester"}, {"Quota Name:   ", "QuotaName"},
    {"Status:       ", "Status"},     {"Created:      ", "Created"},   {"Last Updated: ", "LastUpdated"},
};
const Labels NEW_REQUEST = {
    {"Id:         ", "Id"},
    {"Quota Name: ", "QuotaName"},
    {"Status:     ", "Status"},
};

xvb::Log log_() { return xvb::Log("xv"); }

// One INFO line per label: the label and the text of that field of the answer's RequestedQuota.
void log_fields(py::handle answer, const Labels &labels) {
    py::object requested = answer[py::str("RequestedQuota")];
    for (const auto &[label, field] : labels) log_().info(label + xvb::str(requested[py::str(field)]));
}

// Runs one step; any error it raises is logged at ERROR as its own text and the command goes on.
template <class F> void step(F &&f) {
    xvb::guard(std::forward<F>(f), [](py::object e) { log_().error(xvb::str(e)); });
}

py::object parse_args() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")("prog"_a = "python -m xv.quota_ops",
                                                              "description"_a = "Request quota increase");
    p.attr("add_argument")("accountId");
    p.attr("add_argument")("region");
    p.attr("add_argument")("role_arn");
    p.attr("add_argument")("resource", "help"_a = "manage quota increase for resource, e.g. eip");
    p.attr("add_argument")("--req_quota", "help"_a = "new quota limit");
    p.attr("add_argument")("--req_id", "help"_a = "check request status");
    return p.attr("parse_args")();
}

// The arguments name an account, a region and a role, or the run ends with one line and status 1
// before anything is asked of AWS.
void check_args(py::handle args) {
    xva::require_account_id(args, "accountId");
    xva::require_forms(args, {{xva::REGION, "region"}, {xva::ROLE_NAME, "role_arn"}});
}

// The shared logging configuration, narrowed to the console at INFO for the logger "xv".
void set_up_logging() {
    py::object dictConfig = xvb::attr_of("logging.config", "dictConfig");
    py::object config = xvb::attr_of("xv.logsetup", "logging_config");
    dictConfig(config);
    config[py::str("handlers")][py::str("consoleHandler")][py::str("level")] = xvb::attr_of("logging", "INFO");
    py::list console;
    console.append("consoleHandler");
    config[py::str("loggers")][py::str("xv")][py::str("handlers")] = console;
    dictConfig(config);
}

void main_() {
    set_up_logging();
    py::object args = parse_args();
    check_args(args);

    py::object common = xvb::attr_of("xv._quota_ops", "common");
    py::dict role;
    role["account_id"] = args.attr("accountId");
    role["role_name"] = args.attr("role_arn");
    py::object role_arn = common.attr("get_role_arn")(role);
    py::object creds = xva::role_credentials(common, role_arn);
    py::object sq = common.attr("get_sq_client_handler")(args.attr("region"), creds);

    if (xvb::str(args.attr("resource")) != RESOURCE) return;

    step([&] {
        py::object answer = sq.attr("get_service_quota")("ServiceCode"_a = SERVICE_CODE, "QuotaCode"_a = QUOTA_CODE);
        py::object quota = answer[py::str("Quota")];
        // the service reports a quota it could not read inside the quota itself
        if (quota.contains("ErrorReason")) {
            log_().error(xvb::str(quota[py::str("ErrorReason")][py::str("ErrorMessage")]));
            return;
        }
        log_().info(xvb::str(quota[py::str("QuotaName")]) + ": " + xvb::str(quota[py::str("Value")]));
    });

    py::object req_id = args.attr("req_id");
    if (xvb::truthy(req_id))
        step([&] { log_fields(sq.attr("get_requested_service_quota_change")("RequestId"_a = req_id), REQUEST_STATUS); });

    py::object req_quota = args.attr("req_quota");
    if (xvb::truthy(req_quota))
        step([&] {
            py::object desired = xvb::builtin("float")(req_quota);
            log_fields(sq.attr("request_service_quota_increase")("ServiceCode"_a = SERVICE_CODE,
                                                                 "QuotaCode"_a = QUOTA_CODE, "DesiredValue"_a = desired),
                       NEW_REQUEST);
        });
}

}  // namespace

PYBIND11_MODULE(_quota_ops, m) {
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_);
}
