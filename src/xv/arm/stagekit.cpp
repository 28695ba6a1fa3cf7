// xv.arm.stagekit: the class StageKit, whose one operation asks the controller for a spoke gateway
// in each VNet of a subscription that the YAML lists for it. It lists the subscription's VNets as a
// table, then per listed VNet logs its banner and sends the gateway request with the VNet's own
// gateway name and size and the staging keys of the YAML.
#include "armcommand.hpp"
#include "armids.hpp"
#include "armlisted.hpp"
#include "armnames.hpp"
#include "azure.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE_LOGGING_TO("xv.arm.stagekit", "xv");

// Left-aligned in a column of 25 characters, as str.ljust pads (a longer value is kept whole).
std::string col(py::handle value) { return S(py::str(value).attr("ljust")(25)); }

// Logs the subscription's VNets as a table: name, first address prefix, resource group.
void log_table(const py::list &vnets) {
    const std::string rule = "  " + std::string(63, '.');
    log().info("- Detected " + std::to_string(py::len(vnets)) + " vnets");
    log().info(rule);
    log().info("  " + col(py::str("Vnet name")) + col(py::str("Vnet cidr")) + "rg");
    log().info(rule);
    for (py::handle v : vnets) {
        py::object prefixes = v.attr("address_space").attr("address_prefixes");
        py::object first = (prefixes.is_none() || py::len(prefixes) == 0) ? py::object(py::none())
                                                                            : py::object(prefixes[py::int_(0)]);
        std::string rg = S(xvb::id_resource_group(v.attr("id")));
        log().info("  " + xvb::one_log_line(col(v.attr("name")) + col(first) + rg));
    }
}

// The VNets the entry lists, by name, minus any name that VNets of several resource groups hold
// (logged as an ERROR: a name alone must not decide which of them gets a gateway).
py::dict listed_vnets(py::handle entry, const py::list &vnets) {
    py::dict byName;  // name -> YAML entry
    for (py::handle v : entry["vnets"]) byName[v["vnet_name"]] = v;
    for (auto kv : xvb::names_in_several_groups(vnets, byName, py::int_(4))) {
        log().error("  **Error** VNet name " + xvb::one_log_line(S(kv.first)) + " used in resource groups " +
                    xvb::one_log_line(xvb::group_list(kv.second)) + " -- no spoke gateway requested");
        byName.attr("pop")(kv.first);
    }
    return byName;
}

// Asks the controller for a spoke gateway in each VNet of the subscription that the YAML lists for it,
// after logging the subscription's VNets as a table.
void deploy_spoke_gw_in_vnet(py::object subscription_id, py::object credentials, py::object accounts_data,
                             py::object api_url, py::object CID) {
    if (!xvb::truthy(mod("arm_utils").attr("_check_cred_id")(subscription_id, credentials))) {
        log().error("  **Error** Azure credential of subscription " + S(subscription_id) +
                    " refused -- no spoke gateway requested");
        return;
    }
    py::object client = xvb::arm_client(self_module(), "NetworkManagementClient", credentials, subscription_id);
    py::list vnets(client.attr("virtual_networks").attr("list_all")());
    log_table(vnets);

    py::object entry = xvb::account_entry(accounts_data, subscription_id);
    if (entry.is_none()) {
        log().error("  **Error** no account_info entry for subscription " + S(subscription_id) +
                    " -- no spoke gateway requested");
        return;
    }
    py::dict listed = listed_vnets(entry, vnets);
    py::object common = mod("Common");
    py::list routes(accounts_data["spoke_routes"]);
    py::str joined_routes = py::str(",").attr("join")(routes);

    for (py::handle vnet : vnets) {
        py::object name = vnet.attr("name");
        if (!xvb::truthy(listed.attr("__contains__")(name))) continue;
        std::string why = xvb::vnet_problem(vnet);
        if (!why.empty()) {
            log().error("  **Error** VNet " + xvb::shown_name(name) + ": " + why + " -- no spoke gateway requested");
            continue;
        }
        // A failure of this VNet's steps (its subnets' listing, the controller's answer after the
        // client's retries) stops this VNet only.
        xvb::guard(
            [&] {
                common.attr("logVnetHeader")(vnet);
                mod("SurveyLib").attr("list_subnets")(vnet);
                // The VNet's own gateway name and size: its entry's spoke_gw_name, and its spoke_gw_size
                // over the subscription's.
                py::dict settings;
                for (const char *key : {"hpe", "max_hpe_performance"}) settings[key] = xvb::get(entry, key);
                settings["qrvn_gw_size"] = xvb::get(entry, "spoke_gw_size");
                common.attr("readVnetOption")(listed, vnet, settings);
                py::object gw_name = xvb::get(settings, "spoke_gw_name"), gw_size = xvb::get(settings, "qrvn_gw_size");
                if (!xvb::truthy(gw_name) || !xvb::truthy(gw_size)) {
                    log().error("  **Error** VNet " + S(name) + " has no spoke_gw_name or spoke_gw_size -- skipped");
                    return;
                }
                mod("Quorvane").attr("create_spoke_gw")(
                    "api_endpoint_url"_a = py::str(S(api_url) + "api"), "CID"_a = CID,
                    "vpc_access_account_name"_a = accounts_data["acc_name"],
                    "vpc_region_name"_a = accounts_data["aws_region"], "vpc_id"_a = vnet.attr("id"),
                    "qvn_tgw_name"_a = accounts_data["transit_gw"], "gw_name"_a = gw_name, "gw_size"_a = gw_size,
                    "kestro_subnet_1"_a = accounts_data["kestro_az1"], "kestro_subnet_2"_a = accounts_data["kestro_az2"],
                    "spoke_routes"_a = joined_routes, "kestro_mode"_a = accounts_data["kestro_mode"],
                    "keyword_for_log"_a = "qvn-migration-function---", "indent"_a = "    ");
            },
            [&](py::object e) {
                log().error("  **Error** VNet " + S(name) + " (resource group " +
                            S(xvb::id_resource_group(vnet.attr("id"))) + "): " + xvb::failure_line(e) +
                            " -- no spoke gateway requested");
            });
    }
}

}  // namespace

PYBIND11_MODULE(stagekit, m) {
    m.doc() = "StageKit: the controller's spoke gateways for the listed VNets of a subscription.";
    m.attr("Common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("Quorvane") = xvb::attr_of("xv.arm.quorvane", "Quorvane");
    m.attr("arm_utils") = xvb::imp("xv.arm.lib.arm_utils");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");

    Class::define(m, "StageKit")
        .doc("Requests the controller's spoke gateways for the VNets the YAML lists in a subscription.")
        .staticmethod("deploy_spoke_gw_in_vnet", &deploy_spoke_gw_in_vnet, py::arg("subscription_id"),
                      py::arg("credentials"), py::arg("accounts_data"), py::arg("api_url"), py::arg("CID"),
                      "Asks the controller for a spoke gateway in each listed VNet of the subscription.");
}
