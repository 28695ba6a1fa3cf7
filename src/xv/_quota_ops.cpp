// xv._quota_ops: shows the Elastic-IP quota of an account and region, the state of an earlier
// increase request, and files a new increase request.
//
//   python -m xv.quota_ops accountId region role_name eip [--req_id ID] [--req_quota N]
//
// Everything goes to the console only: the shared logging set-up still creates xv.log and
// xv.alert.log (empty) in the folder it runs in, and nothing is written to them. Its errors leave the
// exit status alone, but for a refused role (or no credential to ask with), which ends the run with
// status 40.
#include "awsinput.hpp"
#include "options.hpp"
#include "xvbridge.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._quota_ops", "xv");
constexpr const char *COMMAND = "xv.quota_ops";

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

// One INFO line per label: the label and the text of that field of the answer's RequestedQuota.
void log_fields(py::handle answer, const Labels &labels) {
    py::object requested = answer[py::str("RequestedQuota")];
    for (const auto &[label, field] : labels) log().info(label + S(requested[py::str(field)]));
}

// Runs one step; any error it raises is logged at ERROR as its own text and the command goes on.
template <class F> void step(F &&f) {
    xvb::guard(std::forward<F>(f), [](py::object e) { log().error(S(e)); });
}

py::object parse_args() {
    xvb::Options p(COMMAND, "Request quota increase");
    p.positional("accountId")
        .positional("region")
        .positional("role_arn")
        .positional("resource", nullptr, "manage quota increase for resource, e.g. eip")
        .option("--req_quota", "new quota limit")
        .option("--req_id", "check request status");
    return p.parse();
}

// The arguments name an account, a region and a role, or the run ends with one line and status 1
// before anything is asked of AWS.
void check_args(py::handle args) {
    xva::require_account_id(args, "accountId");
    xva::require_forms(args, {{xva::REGION, "region"}, {xva::ROLE_NAME, "role_arn"}});
}

// The shared logging configuration, narrowed to the console at INFO for the logger "xv", with the
// known-secret mask.
void set_up_logging() {
    py::object config = xvb::attr_of("xv.logsetup", "logging_config");
    py::list console;
    console.append("consoleHandler");
    config[py::str("loggers")][py::str("xv")][py::str("handlers")] = console;
    xvb::apply_log_config(config, true);
}

void main_() {
    set_up_logging();
    py::object args = parse_args();
    check_args(args);
    xvb::Place working_in("account " + S(args.attr("accountId")) + " region " + S(args.attr("region")));

    py::object common = mod("common");
    py::dict role;
    role["account_id"] = args.attr("accountId");
    role["role_name"] = args.attr("role_arn");
    py::object role_arn = common.attr("get_role_arn")(role);
    py::object creds = xva::role_credentials(common, role_arn);
    py::object sq = common.attr("get_sq_client_handler")(args.attr("region"), creds);

    if (S(args.attr("resource")) != RESOURCE) return;

    step([&] {
        py::object answer = sq.attr("get_service_quota")("ServiceCode"_a = SERVICE_CODE, "QuotaCode"_a = QUOTA_CODE);
        py::object quota = answer[py::str("Quota")];
        // the service reports a quota it could not read inside the quota itself
        if (quota.contains("ErrorReason")) {
            log().error(S(quota[py::str("ErrorReason")][py::str("ErrorMessage")]));
            return;
        }
        log().info(S(quota[py::str("QuotaName")]) + ": " + S(quota[py::str("Value")]));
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
    m.doc() = "The command that shows an account's Elastic-IP quota and requests an increase.";
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_, "Shows the Elastic-IP quota (and a request's state) or files an increase, from the command line.");
}
