// xv._drop_route: deletes, from every route table of one VPC, the routes to the given destinations.
//
//   python -m xv.drop_route [--dry_run] accountId role region vpc_id cidrs
//
// The VPC's own local route is never deleted (EC2 refuses it and the VPC needs it); a delete that
// EC2 refuses is logged at ERROR and the remaining routes and tables are still handled.
#include "awsinput.hpp"
#include "options.hpp"
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._drop_route", "xv");
constexpr const char *COMMAND = "xv.drop_route";

py::object parse_args() {
    xvb::Options p(COMMAND, "Delete route in VPC route table(s)");
    p.dry_run("Dry run drop_route logic and show what will be done")
        .positional("accountId")
        .positional("role")
        .positional("region")
        .positional("vpcId", "vpc_id")
        .positional("cidrs", nullptr, "list of comma separated cidr, e.g., 1.1.1.0/24,1.1.1.2.0/24");
    return p.parse();
}

// The arguments name an account, a role, a region and a VPC, or the run ends with one line and
// status 1 before anything is asked of AWS. The destinations are compared as texts: a piece that
// is no network matches no route.
void check_args(py::handle args) {
    xva::require_account_id(args, "accountId");
    xva::require_forms(args, {{xva::ROLE_NAME, "role"}, {xva::REGION, "region"}, {xva::VPC_ID, "vpcId"}});
}

// Deletes the routes of one table whose destination is one of `cidrLst`, but for the VPC's local
// route; a refused delete is logged at ERROR and the next route follows.
void drop_routes_of(py::handle table, py::handle cidrLst, bool dry) {
    std::string table_id = S(table.attr("id"));
    for (py::handle route : table.attr("routes")) {
        py::object dest = route.attr("destination_cidr_block");
        if (dest.is_none() || !cidrLst.contains(dest)) continue;
        std::string where = S(dest) + " in " + table_id;
        if (S(route.attr("gateway_id")) == "local") {
            log().info("  skip " + where + ": the VPC's local route is not deleted");
            continue;
        }
        log().info("  delete " + where);
        if (dry) continue;
        xvb::on_client_error([&] { route.attr("delete")(); },
                             [&](py::handle e) { log().error("  **Error** failed to delete " + where + ": " + S(e)); });
    }
}

void main_() {
    // The shared logging set-up (console at WARNING), with the known-secret mask.
    xvb::plain_log_setup();
    py::object args = parse_args();
    check_args(args);
    xvb::Place working_in("account " + S(args.attr("accountId")) + " region " + S(args.attr("region")));
    bool dry = xvb::truthy(args.attr("dry_run"));

    py::object common = mod("common");
    std::string role_arn = "arn:aws:iam::" + S(args.attr("accountId")) + ":role/" + S(args.attr("role"));
    py::object creds = xva::role_credentials(common, py::str(role_arn));
    py::object ec2_resource = common.attr("get_ec2_resource_handler")(args.attr("region"), creds);

    py::object cidrs = args.attr("cidrs");
    py::object vpcId = args.attr("vpcId");
    log().info("Remove " + S(cidrs) + " from all route tables in " + S(vpcId) + ":");
    py::object cidrLst = cidrs.attr("split")(",");

    py::object vpc = ec2_resource.attr("Vpc")(vpcId);
    py::list tables;
    xva::or_refused("cannot list the route tables of " + S(vpcId),
                    [&] { tables = py::list(vpc.attr("route_tables").attr("all")()); });
    for (py::handle table : tables) drop_routes_of(table, cidrLst, dry);
    xvb::print("Done");
}

}  // namespace

PYBIND11_MODULE(_drop_route, m) {
    m.doc() = "The command that deletes the routes to given destinations from every route table of one VPC.";
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.def("main", &main_, "Deletes the given routes from the VPC's route tables, from the command line.");
}
