// xv._add_endpoint_route: adds one route table to one gateway VPC endpoint.
//
//   python -m xv.add_endpoint_route region role_arn vpc_endpoint_id route_table_id
#include "awsinput.hpp"
#include "options.hpp"
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._add_endpoint_route", "xv");
constexpr const char *COMMAND = "xv.add_endpoint_route";

py::object parse_args() {
    xvb::Options p(COMMAND, "Get VPC info from account(s)");
    p.positional("region").positional("role_arn").positional("vpceId", "vpc_endpoint_id").positional("routingTableId",
                                                                                                     "route_table_id");
    return p.parse();
}

// The arguments name a region, a role ARN, an endpoint and a route table, or the run ends with one
// line and status 1 before anything is asked of AWS.
void check_args(py::handle args) {
    xva::require_forms(args, {{xva::REGION, "region"}, {xva::ROLE_ARN, "role_arn"}, {xva::VPCE_ID, "vpceId"},
                              {xva::RTB_ID, "routingTableId"}});
}

void main_() {
    // The shared logging set-up (console at WARNING), with the known-secret mask.
    xvb::plain_log_setup();
    py::object args = parse_args();
    check_args(args);
    xvb::Place working_in("role " + S(args.attr("role_arn")) + " region " + S(args.attr("region")));
    std::string vpceId = S(args.attr("vpceId"));
    std::string routingTableId = S(args.attr("routingTableId"));

    py::object common = mod("common");
    py::object creds = xva::role_credentials(common, args.attr("role_arn"));
    py::object ec2 = common.attr("get_ec2_resource_handler")(args.attr("region"), creds);
    py::object client = ec2.attr("meta").attr("client");
    py::list tables;
    tables.append(args.attr("routingTableId"));
    bool added = xvb::on_client_error(
        [&] { client.attr("modify_vpc_endpoint")("VpcEndpointId"_a = args.attr("vpceId"), "AddRouteTableIds"_a = tables); },
        [&](py::handle e) {
            // the caught error with its trace, then the line the operator acts on
            log().logger().attr("error")(py::str(e), "exc_info"_a = e);
            log().error("  **Alert** " + routingTableId + " - " + vpceId + " --> Please add this entry manually");
        });
    if (!added) return;
    log().info("- Added " + vpceId + " to " + routingTableId);
}

}  // namespace

PYBIND11_MODULE(_add_endpoint_route, m) {
    m.doc() = "The command that adds one route table to one gateway VPC endpoint.";
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_, "Adds the route table to the gateway VPC endpoint, from the command line.");
}
