// xv.arm.imp.VnetCidrPlanImpl: the two CIDR plan strategies. ClusterVnetCidrPlan reads the
// "VNET_CIDR_OPS" YAML, whose "vnet_cidr" entries already are account records; MigrateVnetCidrPlan
// builds the records from the "account_info" and "azure_cred" sections of the "AZURE" YAML.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// Both strategies offer the same three methods, each taking the whole loaded YAML, and the
// functions here keep no state of their own between calls. The cluster side passes its entries
// through as they stand and leaves the rest to Common. The migrate side does a join: it has Common
// build a credential map, looks up each account's subscription in it and flattens the match into a
// record. The module set-up binds these free functions as methods of two classes derived from
// VnetCidrPlanBase, so a caller can use either one through that interface.
XV_MODULE("xv.arm.imp.VnetCidrPlanImpl");

py::object common() { return mod("common"); }
py::str k(const char *key) { return py::str(key); }

// ---- "VNET_CIDR_OPS" ----------------------------------------------------------------------------

py::object cluster_account_list(py::object /*self*/, py::object accounts_data) { return accounts_data[k("vnet_cidr")]; }

py::object cluster_log_location(py::object /*self*/, py::object accounts_data) {
    return common().attr("intLogLocationVnetCidrOps")(accounts_data);
}

py::object cluster_subscription_info(py::object /*self*/, py::object accounts_data) {
    return common().attr("getVnetCidrSubscriptionInfo")(accounts_data);
}

// ---- "AZURE" ------------------------------------------------------------------------------------

// One account record per "account_info" entry, in YAML order; "vnets" maps each VNet name to its
// "qrvn_cidr" text (a later entry of the same name wins; an absent list is an empty one).
py::list migrate_account_list(py::object /*self*/, py::object accounts_data) {
    py::object cmn = common();
    // Built once, ahead of the loop, because the lookup for each entry goes to this same map.
    py::object credMap = cmn.attr("getAzureSubscriptionInfo")(accounts_data);
    py::list result;
    for (py::handle entry : accounts_data[k("account_info")]) {
        py::object sub = entry[k("subscription_id")];
        py::object cred = cmn.attr("getSubscription")(credMap, sub);
        // One subscription without a credential abandons the whole call, so a caller never
        // receives a partial account list.
        if (cred.is_none())
            xvb::raise(PyExc_LookupError, "account_info: subscription " + S(sub) +
                                              " has neither an 'azure_cred' entry of its own nor 'quorvane'");
        // A fresh dict for each entry: the list holds references, so a shared one would make all
        // the records show the last account.
        py::dict record;
        record["arm_subscription_id"] = sub;
        record["arm_directory_id"] = cred[k("dir_id")];
        record["arm_application_id"] = cred[k("app_id")];
        // Copied as the YAML gives it; no environment variable is read here.
        record["arm_application_secret_env"] = cred[k("secret_env")];
        record["vwan"] = entry[k("vwan")];
        py::dict vnets;
        // The key must be present, as looking up a missing one in a dict raises KeyError; a key
        // with a null value arrives as None and leaves the map empty.
        py::object listed = entry[k("vnets")];
        // For example, entries a=x, b=y, a=z give {a: z, b: y}.
        if (!listed.is_none())
            for (py::handle vnet : listed) vnets[vnet[k("vnet_name")]] = vnet[k("qrvn_cidr")];
        record["vnets"] = vnets;
        result.append(record);
    }
    return result;
}

py::object migrate_log_location(py::object /*self*/, py::object accounts_data) {
    // Common spells this helper "init", while the Python method bound to it below must stay
    // "intLogLocation" to match the interface.
    return common().attr("initLogLocation")(accounts_data);
}

py::object migrate_subscription_info(py::object /*self*/, py::object accounts_data) {
    // The same helper feeds migrate_account_list, so both work from one reading of the
    // credentials.
    return common().attr("getAzureSubscriptionInfo")(accounts_data);
}

}  // namespace

PYBIND11_MODULE(VnetCidrPlanImpl, m) {
    m.doc() = "The two CIDR plan strategies: the VNET_CIDR_OPS YAML and the AZURE YAML.";
    // The functions above reach Common through this attribute, so its name must match the one
    // common() asks for.
    m.attr("common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    py::object base = xvb::attr_of("xv.arm.inf.VnetCidrPlanBase", "VnetCidrPlanBase");
    m.attr("VnetCidrPlanBase") = base;
    using A = py::arg;

    // The three method names must equal the abstract ones of the base, or the class could not be
    // instantiated.
    auto cluster = Class::define_abstract(m, "ClusterVnetCidrPlan", py::make_tuple(base))
                       .doc("The CIDR plan of a VNET_CIDR_OPS YAML, whose vnet_cidr entries are the account records.");
    cluster.method("getAccountList", &cluster_account_list, A("accounts_data"), "Returns the vnet_cidr entries.");
    cluster.method("intLogLocation", &cluster_log_location, A("accounts_data"),
                   "Sets up the log location of the YAML's log_output and returns the logging set-up.");
    cluster.method("getVnetCidrSubscriptionInfo", &cluster_subscription_info, A("accounts_data"),
                   "Returns the credential map by subscription of the vnet_cidr entries.");

    auto migrate = Class::define_abstract(m, "MigrateVnetCidrPlan", py::make_tuple(base))
                       .doc("The CIDR plan of an AZURE YAML, its account records built from account_info and "
                            "azure_cred.");
    // The argument name matches the cluster strategy's, so keyword calls work with either class.
    migrate.method("getAccountList", &migrate_account_list, A("accounts_data"),
                   "Returns one account record per account_info entry, its VNets mapped to their qrvn_cidr.");
    migrate.method("intLogLocation", &migrate_log_location, A("accounts_data"),
                   "Sets up the log location of the YAML's terraform output and returns the logging set-up.");
    migrate.method("getVnetCidrSubscriptionInfo", &migrate_subscription_info, A("accounts_data"),
                   "Returns the credential map by subscription of the azure_cred section.");
}
