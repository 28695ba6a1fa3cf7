// xv._add_endpoint_route: adds one route table to one gateway VPC endpoint.
//
//   python -m xv.add_endpoint_route region role_arn vpc_endpoint_id route_table_id
#include "awsinput.hpp"
#include "xvbridge.hpp"


namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::object parse_args() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")("prog"_a = "python -m xv.add_endpoint_route",
                                                              "description"_a = "Get VPC info from account(s)");
    p.attr("add_argument")("region");
    p.attr("add_argument")("role_arn");
    p.attr("add_argument")("vpceId", "metavar"_a = "vpc_endpoint_id");
    p.attr("add_argument")("routingTableId", "metavar"_a = "route_table_id");
    return p.attr("parse_args")();
}

// The arguments name a region, a role ARN, an endpoint and a route table, or the run ends with one
// line and status 1 before anything is asked of AWS.
void check_args(py::handle args) {
    xva::require_forms(args, {{xva::REGION, "region"}, {xva::ROLE_ARN, "role_arn"}, {xva::VPCE_ID, "vpceId"},
                              {xva::RTB_ID, "routingTableId"}});
}

void main_() {
    xvb::attr_of("logging.config", "dictConfig")(xvb::attr_of("xv.logsetup", "logging_config"));
    xvb::Log log("xv");
    py::object args = parse_args();
    check_args(args);
    std::string vpceId = xvb::str(args.attr("vpceId"));
    std::string routingTableId = xvb::str(args.attr("routingTableId"));

    py::object common = xvb::attr_of("xv._add_endpoint_route", "common");
    py::object creds = xva::role_credentials(common, args.attr("role_arn"));
    py::object ec2 = common.attr("get_ec2_resource_handler")(args.attr("region"), creds);
    py::object client = ec2.attr("meta").attr("client");
    py::list tables;
    tables.append(args.attr("routingTableId"));
    bool added = xvb::on_client_error(
        [&] { client.attr("modify_vpc_endpoint")("VpcEndpointId"_a = args.attr("vpceId"), "AddRouteTableIds"_a = tables); },
        [&](py::handle e) {
            // the caught error with its trace, then the line the operator acts on
            log.logger().attr("error")(py::str(e), "exc_info"_a = e);
            log.error("  **Alert** " + routingTableId + " - " + vpceId + " --> Please add this entry manually");
        });
    if (!added) return;
    log.info("- Added " + vpceId + " to " + routingTableId);
}

}  // namespace

PYBIND11_MODULE(_add_endpoint_route, m) {
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_);
}
