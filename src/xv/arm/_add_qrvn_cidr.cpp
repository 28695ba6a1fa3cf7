// xv.arm._add_qrvn_cidr: adds one CIDR to one VNet's address space (or removes it with --delete)
// from the command line, the service principal from ARM_TENANT_ID, ARM_CLIENT_ID and
// ARM_CLIENT_SECRET. The VNet's one peering is taken down on both ends around the change and put
// back afterwards, every step awaited.
//
// Everything is read and checked before the first delete: a missing credential, a refused login (any
// of its requests refused or unanswered), an unknown or ambiguous VNet, a bad CIDR, more than one
// peering, a hub peering or a remote end that cannot be found ends with one ERROR line and status 1,
// nothing changed. A read that Azure refuses (the VNet listing, the peering or its remote end) ends
// with one ERROR line and status 40, nothing changed. A failure after a delete re-creates the
// deleted ends from the objects read before; the run then ends with status 40.
#include "armcommand.hpp"
#include "armids.hpp"
#include "armlisted.hpp"
#include "armlogin.hpp"
#include "armpeering.hpp"
#include "armrecord.hpp"
#include "azure.hpp"
#include "options.hpp"
#include "place.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv.arm._add_qrvn_cidr", "xv");
constexpr const char *BULK_COMMAND = "xv.arm.vnet_cidr_ops";
constexpr const char *COMMAND = "xv.arm.add_qrvn_cidr";
constexpr const char *RECORD_FILE = "add_qrvn_cidr-record.json";

py::str k(const char *key) { return py::str(key); }
py::object survey() { return mod("SurveyLib"); }
py::object at(py::handle id, const char *pos) { return xvb::id_segment(id, survey().attr(pos)); }

// A network client of `subscriptionId` from the raw credential of the environment's service
// principal (it serves several subscriptions, so the client names the one it works on).
py::object network_client(py::object credential, py::object subscriptionId) {
    return xvb::arm_client(self_module(), "NetworkManagementClient", credential, subscriptionId);
}

py::object parse_options() {
    xvb::Options p(COMMAND, "add qrvn_cidr to vnet");
    p.positional("subscriptionId", "subscriptionId").positional("vnetName", "vnetName").positional("cidr", "cidr");
    p.flag("--delete", "remote given cidr");
    return p.parse();
}

// Every error text is shown with the known secrets (the client secret, tokens) masked, on one line;
// an ERROR line of a failed call names the VNet the run changes (`about`).
struct Secret {
    std::string mask(const std::string &text) const { return xvb::one_log_line(xvb::mask_known(text)); }
    std::string about(py::handle vnetName, const std::string &what, py::handle e) const {
        return "**Error** vnet " + xvb::one_log_line(S(vnetName)) + ": " + what + mask(S(e));
    }
};

// Where the run writes its logs, its lock and its record: the working folder, and the lock held there.
struct Record {
    std::string folder, file;
    py::object lock;
};

[[noreturn]] void refuse(const std::string &text) {
    log().error(text);
    xvb::sys_exit(1);
}

[[noreturn]] void finish() { xvb::sys_exit(xvb::process_exit_status()); }

// A call Azure refused (or left unanswered) before any change: one ERROR line, and the run ends with
// the status an ERROR gives (40).
[[noreturn]] void stop_refused(const std::string &text) {
    log().error(text);
    finish();
}

// The remote end of a peering, listed in the subscription that the remote VNet's id names: the
// first peering of the remote VNet whose remote VNet is the local VNet (full id, any letter case).
// `cred` is the credential record (its "credentials" serve every subscription); what the lookup
// finds is printed.
py::tuple get_remote_peering(py::object cred, py::object remotePeeringVnetId, py::object localPeerId) {
    xvb::print("- getRemotePeering:");
    auto remote_peerings = [&](py::object rg, py::object vnet, py::object sub) -> py::object {
        return py::list(network_client(cred[k("credentials")], sub).attr("virtual_network_peerings").attr("list")(rg, vnet));
    };
    return xvb::find_remote_peering(survey(), remotePeeringVnetId, localPeerId, remote_peerings,
                                    [](int, const std::string &text) { xvb::print(text); },
                                    "  found remote peering name: ");
}

// Both ends of the VNet's one peering, read before anything changes.
struct Ends {
    py::object localName, local, localClient;
    py::object remoteRg, remoteVnet, remoteName, remote, remoteClient;
};

Ends read_ends(py::object client, py::object record, py::object vnet, py::object rg, py::object peering) {
    Ends e;
    e.localClient = client;
    e.localName = peering.attr("name");
    py::object vnetName = vnet.attr("name");
    e.local = client.attr("virtual_network_peerings").attr("get")(rg, vnetName, e.localName);
    py::object target = e.local.attr("remote_virtual_network").attr("id");
    py::object hub = mod("VirtualWanOps").attr("getVHubNameFromPeering")(target);
    if (!hub.is_none())
        refuse("**Error** peering " + S(e.localName) + " of vnet " + S(vnetName) + " goes to virtual hub " + S(hub) +
               "; use " + BULK_COMMAND + ", which takes the hub connection down and back");
    e.remoteClient = network_client(record[k("credentials")], at(target, "SUB_I"));
    py::tuple found = mod("getRemotePeering")(record, target, e.local.attr("id"));
    if (found[3].is_none())
        refuse("**Error** remote end of peering " + S(e.localName) + " not found in " + S(target) + "; use " +
               BULK_COMMAND);
    for (int i = 0; i < 3; ++i) xvb::require_arm_name(found[i], i == 0 ? "resource group" : i == 1 ? "vnet" : "peering");
    xvb::require_arm_name(e.localName, "peering");
    e.remoteRg = found[0];
    e.remoteVnet = found[1];
    e.remoteName = found[2];
    e.remote = found[3];
    return e;
}

void change_prefixes(bool del, py::object vnet, py::object cidr) {
    py::object prefixes = vnet.attr("address_space").attr("address_prefixes");
    if (del) {
        xvb::print("- remove cidr " + S(cidr));
        prefixes.attr("remove")(cidr);
    } else {
        xvb::print("- add cidr " + S(cidr));
        prefixes.attr("append")(cidr);
    }
}

// The VNet write, awaited. Ctrl-C meanwhile is held until the write has ended (a second one stops at
// once): left in flight, the write could land after the next run has put the peering back, and its
// document, which lists no peering, would take it away again.
void update_vnet(py::object client, py::object rg, py::object vnet) {
    bool interrupted = xvb::run_through_interrupt(
        [&] {
            xvb::await_poller(client.attr("virtual_networks").attr("begin_create_or_update")(rg, vnet.attr("name"), vnet));
        },
        [&] {
            log().alert(xvb::one_log_line("interrupted: the write of vnet " + S(vnet.attr("name")) +
                                          " in flight is awaited to its end (interrupt again to stop at once; the "
                                          "next run then puts back what is recorded)"));
        });
    if (interrupted) xvb::raise_interrupt();
}

// Deletes both ends, changes the VNet, re-creates both ends; after a failure the ends still deleted
// are re-created from the objects read before. Both ends are recorded before the first delete, and
// each entry goes once its end is back, so a run stopped at any moment leaves what the next run
// re-creates first.
void change_with_peering(bool del, py::object cidr, py::object vnet, py::object rg, const Ends &e, const Secret &secret,
                         const Record &record) {
    py::object vnetName = vnet.attr("name");
    py::object localId = e.local.attr("id"), remoteId = e.remote.attr("id");
    py::dict localBody = xvb::recreate_body(e.local.attr("serialize")());
    py::dict remoteBody = xvb::recreate_body(e.remote.attr("serialize")());
    bool localGone = false, remoteGone = false;
    auto peerings = [](py::object client) { return client.attr("virtual_network_peerings"); };
    auto create_local = [&] {
        xvb::await_poller(peerings(e.localClient).attr("begin_create_or_update")(rg, vnetName, e.localName, localBody));
        xvb::record_drop(record.folder, record.file, localId);
    };
    auto create_remote = [&] {
        xvb::await_poller(peerings(e.remoteClient)
                              .attr("begin_create_or_update")(e.remoteRg, e.remoteVnet, e.remoteName, remoteBody));
        xvb::record_drop(record.folder, record.file, remoteId);
    };
    bool recorded = xvb::guard(
        [&] {
            // both ends in one write, or neither when the check refuses either (nothing is deleted then)
            py::dict local = xvb::record_entry(record.file, "peering", localId, at(localId, "SUB_I"), rg, vnetName,
                                               e.localName, e.local.attr("serialize")());
            py::dict remote = xvb::record_entry(record.file, "peering", remoteId, at(remoteId, "SUB_I"), e.remoteRg,
                                                e.remoteVnet, e.remoteName, e.remote.attr("serialize")());
            xvb::record_add_entries(record.folder, record.file, {local, remote});
        },
        [&](py::object err) { log().error(secret.about(vnetName, "peering not recorded, nothing changed: ", err)); });
    if (!recorded) return;
    bool done = xvb::guard(
        [&] {
            xvb::print("- delete peering " + S(e.localName));
            localGone = true;
            xvb::await_poller(peerings(e.localClient).attr("begin_delete")(rg, vnetName, e.localName));
            xvb::print("- delete peering " + S(e.remoteName));
            remoteGone = true;
            xvb::await_poller(peerings(e.remoteClient).attr("begin_delete")(e.remoteRg, e.remoteVnet, e.remoteName));
            change_prefixes(del, vnet, cidr);
            // the VNet has no peering now; its document must not bring the old ones back
            vnet.attr("virtual_network_peerings") = py::list();
            update_vnet(e.localClient, rg, vnet);
            xvb::print("- add peering " + S(e.localName));
            create_local();
            localGone = false;
            xvb::print("- add peering " + S(e.remoteName));
            create_remote();
            remoteGone = false;
        },
        [&](py::object err) { log().error(secret.about(vnetName, "", err)); });
    if (done) return;
    if (localGone) {
        xvb::print("- restore peering " + S(e.localName));
        xvb::guard(create_local, [&](py::object err) {
            log().error(secret.about(vnetName, "peering " + S(e.localName) + " not restored: ", err));
        });
    }
    if (remoteGone) {
        xvb::print("- restore peering " + S(e.remoteName));
        xvb::guard(create_remote, [&](py::object err) {
            log().error(secret.about(vnetName, "peering " + S(e.remoteName) + " of vnet " + S(e.remoteVnet) +
                                                   " not restored: ", err));
        });
    }
}

// The input's form, before any request: the subscription id a GUID, the VNet name one that stands in
// a resource path, the tenant and client ids free of path characters.
void check_input(py::object args, py::object environ) {
    py::object subscriptionId = args.attr("subscriptionId");
    if (!xvb::is_guid(subscriptionId))
        refuse("**Error** subscriptionId must be a subscription id (GUID), not " + xvb::one_log_line(xvb::repr(subscriptionId)));
    std::string why = xvb::arm_name_problem(args.attr("vnetName"), "vnetName");
    if (!why.empty()) refuse("**Error** " + why);
    for (const char *name : {"ARM_TENANT_ID", "ARM_CLIENT_ID"}) {
        py::object v = environ.attr("get")(name);
        if (!v.is_none() && xvb::holds_any(v, "/\\?#\r\n"))
            refuse("**Error** " + std::string(name) + " " + xvb::one_log_line(xvb::repr(v)) + " is no tenant or client id");
    }
}

// One run at a time in the folder that holds its log and record: the working folder, locked for the
// run (the lock is held in the record until the run ends).
Record lock_working_folder() {
    Record record{S(xvb::attr_of("os", "getcwd")()), "", py::none()};
    record.file = record.folder + "/" + RECORD_FILE;
    record.lock = xvb::lock_account(record.folder);
    if (record.lock.is_none()) refuse("**Error** another run holds the lock of " + record.folder + " (" + xvb::LOCK_FILE + "); try again once it has ended");
    return record;
}

// Puts back what an interrupted run took down, whichever direction this run goes. A record that
// cannot be used (or kept) ends the run here, before any change, the file left as it is.
void recover(py::object credential, const Record &record, const Secret &secret) {
    xvb::RecordRecovery how;
    how.client_for = [&](py::object sub) -> py::object { return network_client(credential, sub); };
    how.say = [](const std::string &line) { xvb::print(line); };
    how.fail = [&](const std::string &line) { log().error("**Error** " + secret.mask(line)); };
    xvb::guard([&] { xvb::record_recover(record.folder, record.file, how); },
               [&](py::object e) {
                   log().error("**Error** " + secret.mask(S(e)));
                   finish();
               });
}

// The one VNet of the subscription named `vnetName`; none, or VNets of several resource groups under
// that name, end the run (one ERROR line, status 1); a listing that fails ends it with status 40.
py::object the_vnet(py::object client, py::object args, const Secret &secret) {
    py::object vnet;
    xvb::guard(
        [&] {
            py::list matches;
            for (py::handle v : client.attr("virtual_networks").attr("list_all")())
                if (v.attr("name").equal(args.attr("vnetName"))) matches.append(v);
            if (py::len(matches) == 0)
                refuse("**Error** vnet " + S(args.attr("vnetName")) + " not found in subscription " +
                       S(args.attr("subscriptionId")));
            if (py::len(matches) > 1) {
                py::list groups;
                for (py::handle v : matches) groups.append(at(v.attr("id"), "RG_I"));
                refuse("**Error** vnet " + S(args.attr("vnetName")) + " is held by more than one resource group (" +
                       xvb::group_list(groups) + ")");
            }
            vnet = matches[0];
        },
        [&](py::object e) {
            stop_refused("**Error** vnet " + xvb::one_log_line(S(args.attr("vnetName"))) +
                         " not listed in subscription " + S(args.attr("subscriptionId")) + ": " + secret.mask(S(e)));
        });
    return vnet;
}

// Ends the run (its status) when the VNet already is as asked: the CIDR present to add, or absent to
// remove.
void finish_when_done(bool del, py::object cidr, py::object vnet, py::object shownName) {
    bool present = xvb::truthy(vnet.attr("address_space").attr("address_prefixes").attr("__contains__")(cidr));
    if (!del && present) {
        xvb::print("  " + S(cidr) + " already existed in " + S(shownName));
        finish();
    }
    if (del && !present) {
        xvb::print("  " + S(cidr) + " not found in " + S(shownName));
        finish();
    }
}

// The VNet's peerings, at most one (more end the run: the bulk command handles them).
py::list the_peering(py::object vnet) {
    py::list peerings;
    py::object listed = vnet.attr("virtual_network_peerings");
    if (!listed.is_none()) peerings = py::list(listed);
    if (py::len(peerings) > 1)
        refuse("**Error** vnet " + S(vnet.attr("name")) + " has " + std::to_string(py::len(peerings)) +
               " peerings; this command handles one, use " + BULK_COMMAND);
    return peerings;
}

void run() {
    // the logs go to the working folder; a linked log file there ends the run first
    xvb::plain_log_setup();
    py::object args = parse_options();
    py::object environ = xvb::attr_of("os", "environ");
    py::object subEnv = environ.attr("get")("ARM_SUBSCRIPTION_ID");
    py::object tenant = environ.attr("get")("ARM_TENANT_ID");
    py::object clientId = environ.attr("get")("ARM_CLIENT_ID");
    py::object secretValue = environ.attr("get")("ARM_CLIENT_SECRET");
    xvb::remember_secret(secretValue);
    Secret secret;
    py::object cidr = args.attr("cidr");
    bool del = xvb::truthy(args.attr("delete"));

    check_input(args, environ);
    xvb::Place working_in("subscription " + S(args.attr("subscriptionId")));
    Record record = lock_working_folder();

    xvb::guard([&] { xvb::attr_of("ipaddress", "ip_network")(cidr); },
               [&](py::object e) { refuse("**Error** bad CIDR: " + S(e)); });
    py::object credential = mod("get_ad_cs_credential")(tenant, clientId, secretValue);
    if (credential.is_none()) refuse("Failed to get Azure account credential from environment variables");
    // the login tried once before anything is read or changed: refused in any of its requests, it
    // ends the run with one line, status 1; the access token below then comes from the credential's
    // cache (one credential per identity and process)
    xvb::require_azure_login(args.attr("subscriptionId"), credential);
    py::object token = survey().attr("getAccessToken")(tenant, clientId, secretValue);
    xvb::remember_secret(token);
    py::dict credRecord;
    credRecord["subscription_id"] = subEnv;
    credRecord["credentials"] = credential;
    credRecord["accessToken"] = token;

    recover(credential, record, secret);

    py::object client;
    xvb::guard([&] { client = network_client(credential, args.attr("subscriptionId")); },
               [&](py::object e) { refuse(secret.about(args.attr("vnetName"), "", e)); });
    py::object vnet = the_vnet(client, args, secret);
    xvb::print("- found " + S(args.attr("vnetName")));
    finish_when_done(del, cidr, vnet, args.attr("vnetName"));
    py::object rg = at(vnet.attr("id"), "RG_I");
    std::string why = xvb::arm_name_problem(rg, "resource group");
    if (!why.empty()) refuse("**Error** vnet " + xvb::one_log_line(S(vnet.attr("name"))) + ": " + why);
    py::list peerings = the_peering(vnet);

    if (py::len(peerings) == 1) {
        Ends ends;
        xvb::guard([&] { ends = read_ends(client, credRecord, vnet, rg, peerings[0]); },
                   [&](py::object e) { stop_refused(secret.about(vnet.attr("name"), "", e)); });
        change_with_peering(del, cidr, vnet, rg, ends, secret, record);
    } else {
        xvb::guard(
            [&] {
                change_prefixes(del, vnet, cidr);
                update_vnet(client, rg, vnet);
            },
            [&](py::object e) { log().error(secret.about(vnet.attr("name"), "", e)); });
    }
    finish();
}

}  // namespace

PYBIND11_MODULE(_add_qrvn_cidr, m) {
    m.doc() = "The command that adds one CIDR to one VNet's address space (or removes it), its one peering taken "
              "down and put back around the change.";
    for (const char *name : {"argparse", "logging.config", "os", "xv.logsetup"}) xvb::imp(name);
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("VirtualWanOps") = xvb::attr_of("xv.arm.res.VirtualWanOps", "VirtualWanOps");
    m.attr("get_ad_cs_credential") = xvb::attr_of("xv.arm.lib.arm_utils", "get_ad_cs_credential");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.def("main", &run, "Adds one CIDR to (or with --delete removes it from) one VNet.");
    m.def("getRemotePeering", &get_remote_peering, py::arg("cred"), py::arg("remotePeeringVnetId"),
          py::arg("localPeerId"),
          "Returns the remote end of a peering as (resource group, vnet, name, peering), or four Nones; prints what it "
          "finds.");
}
