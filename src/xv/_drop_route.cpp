// xv._drop_route: deletes, from every route table of one VPC, the routes to the given destinations.
//
//   python -m xv.drop_route [--dry_run] accountId role region vpc_id cidrs
//
// The VPC's own local route is never deleted (EC2 refuses it and the VPC needs it); a delete that
// EC2 refuses is logged at ERROR and the remaining routes and tables are still handled.
#include "awsinput.hpp"
#include "xvbridge.hpp"


namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::object parse_args() {
    py::object p = xvb::attr_of("argparse", "ArgumentParser")(
        "prog"_a = "python -m xv.drop_route", "description"_a = "Delete route in VPC route table(s)");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run drop_route logic and show what will be done");
    p.attr("add_argument")("accountId");
    p.attr("add_argument")("role");
    p.attr("add_argument")("region");
    p.attr("add_argument")("vpcId", "metavar"_a = "vpc_id");
    p.attr("add_argument")("cidrs", "help"_a = "list of comma separated cidr, e.g., 1.1.1.0/24,1.1.1.2.0/24");
    return p.attr("parse_args")();
}

// The arguments name an account, a role, a region and a VPC, or the run ends with one line and
// status 1 before anything is asked of AWS. The destinations are compared as texts: a piece that
// is no network matches no route.
void check_args(py::handle args) {
    xva::require_account_id(args, "accountId");
    xva::require_forms(args, {{xva::ROLE_NAME, "role"}, {xva::REGION, "region"}, {xva::VPC_ID, "vpcId"}});
}

void main_() {
    xvb::attr_of("logging.config", "dictConfig")(xvb::attr_of("xv.logsetup", "logging_config"));
    xvb::Log log("xv");
    py::object args = parse_args();
    check_args(args);
    bool dry_run = xvb::truthy(args.attr("dry_run"));

    py::object common = xvb::attr_of("xv._drop_route", "common");
    std::string role_arn = "arn:aws:iam::" + xvb::str(args.attr("accountId")) + ":role/" + xvb::str(args.attr("role"));
    py::object creds = xva::role_credentials(common, py::str(role_arn));
    py::object ec2_resource = common.attr("get_ec2_resource_handler")(args.attr("region"), creds);

    py::object cidrs = args.attr("cidrs");
    py::object vpcId = args.attr("vpcId");
    log.info("Remove " + xvb::str(cidrs) + " from all route tables in " + xvb::str(vpcId) + ":");
    py::object cidrLst = cidrs.attr("split")(",");

    py::object vpc = ec2_resource.attr("Vpc")(vpcId);
    py::list tables;
    xva::or_refused("cannot list the route tables of " + xvb::str(vpcId),
                    [&] { tables = py::list(vpc.attr("route_tables").attr("all")()); });
    for (py::handle table : tables) {
        std::string table_id = xvb::str(table.attr("id"));
        for (py::handle route : table.attr("routes")) {
            py::object dest = route.attr("destination_cidr_block");
            if (dest.is_none() || !cidrLst.contains(dest)) continue;
            std::string where = xvb::str(dest) + " in " + table_id;
            if (xvb::str(route.attr("gateway_id")) == "local") {
                log.info("  skip " + where + ": the VPC's local route is not deleted");
                continue;
            }
            log.info("  delete " + where);
            if (dry_run) continue;
            xvb::on_client_error([&] { route.attr("delete")(); }, [&](py::handle e) {
                log.error("  **Error** failed to delete " + where + ": " + xvb::str(e));
            });
        }
    }
    xvb::print("Done");
}

}  // namespace

PYBIND11_MODULE(_drop_route, m) {
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_);
}
