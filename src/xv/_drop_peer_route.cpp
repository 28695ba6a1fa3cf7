// xv._drop_peer_route: takes the VPC peerings of the YAML input's spoke VPCs out of routing.
//
// For every VPC it walks, it finds the VPC's active peerings other than those to its transit VPCs,
// deletes the routes that point at them in both peered VPCs and keeps what it deleted, per account,
// in peer-route-revert.json of the account's work folder (stored after every VPC and region).
// With --revert it reads that file, creates the routes again and deletes the file once every entry
// is restored; the entries it could not restore stay in the file. A file that is not a whole record of
// this account's removal is refused, before any route is created, and kept. The peerings themselves
// are never changed.
//
// The record of a side's routes is stored before the first of them is deleted, the YAML is checked
// before anything changes, every account folder is locked for the run and every text logged is
// masked of the controller secrets.
#include "awscommand.hpp"
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._drop_peer_route", "xv");
constexpr const char *COMMAND = "xv.drop_peer_route";
constexpr const char *STAGE = "drop-peer-route";

// One command run: what every account-folder command has, and the peering library.
struct Run : xva::AccountRun {
    py::object peer;

    // The revert record's file name, as the library names it.
    std::string revert_json() const { return S(peer.attr("REVERT_JSON")); }
};

// Values of one account.
using Account = xva::AccountFolder;

py::object parse_options() {
    xvb::Options p(COMMAND, "Delete peering route");
    p.ctrl_user();
    xva::s3_folder_copies(p, COMMAND)
        .yaml_file()
        .revert("revert route table migration")
        .dry_run("Dry run xv.drop_peer_route logic and show what will be done");
    xvb::require_some_argument(p.parser(), "--yaml_file");
    return p.parse();
}

// ---- the revert map ---------------------------------------------------------------------------

// True when a peering record (as toDict renders it) holds at least one removed route on either side.
bool holds_routes(py::handle record) {
    for (const char *side : {"localRoutingTables", "remoteRoutingTables"}) {
        py::object map = xvb::get(record, side);
        if (!xvb::is_dict(map)) continue;
        for (py::handle collection : map.attr("values")()) {
            if (!xvb::is_dict(collection)) continue;
            for (py::handle table : collection.attr("values")())
                if (xvb::is_dict(table) && xvb::truthy(xvb::get(table, "routes", py::dict()))) return true;
        }
    }
    return false;
}

// Puts each record under its key. Two peered VPCs of one account both walked meet their peering
// twice; the second pass finds the routes gone, so a record that holds removed routes is never
// replaced by another VPC's pass: the revert needs them under that one key. `owned` holds the keys
// this VPC's pass put there, which its later gathers replace (its record grows side by side).
void gather(Account &acc, py::handle peeringInfos, py::set owned) {
    for (py::handle info : peeringInfos) {
        py::dict d = info.attr("toDict")();
        for (auto item : d) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (acc.revertInfo.contains(key) && holds_routes(acc.revertInfo[key]) && !owned.contains(key)) {
                log().info("  " + S(key) + " already recorded with its removed routes, record kept");
                continue;
            }
            acc.revertInfo[key] = item.second;
            owned.add(key);
        }
    }
}

void store(Run &run, Account &acc) { run.peer.attr("storeRevertInfo")(acc.revertInfo); }

// ---- forward ----------------------------------------------------------------------------------

void walk_vpc(Run &run, Account &acc, py::object ec2_resource, py::object ec2_client, py::dict vpcsInRegionObj,
              py::object vpc) {
    py::object vpcId = vpc.attr("id");
    if (py::len(vpcsInRegionObj) > 0 && !vpcsInRegionObj.contains(vpcId)) return;
    run.common.attr("logVpcHeader")(vpc);
    py::object entry = vpcsInRegionObj.attr("get")(vpcId);
    if (!xvb::is_dict(entry)) {
        log().warning("  **Alert** VPC " + S(vpcId) +
                      " has no entry in the YAML, no transit gateway to tell its peerings from; skipped");
        return;
    }
    py::object vpcYaml = xva::vpc_options(run, acc, vpcsInRegionObj, vpc);
    py::list transit_gateways;
    transit_gateways.append(entry["transit_gw_name"]);
    py::object egress = xvb::get(entry, "transit_gw_egress_name");
    if (!egress.is_none()) transit_gateways.append(egress);

    py::object peeringInfos =
        run.peer.attr("discoverPeeringInfo")(ec2_client, run.api_ep_url, run.CID, vpc, transit_gateways);
    if (peeringInfos.is_none()) {
        log().error("  **Error** peering discovery failed for VPC " + S(vpcId) +
                    ", its peering routes are left in place");
        return;
    }
    // The library hands each side's planned removals to this keeper before it deletes them.
    py::set owned;
    auto keep = [&run, &acc, peeringInfos, owned]() {
        gather(acc, peeringInfos, owned);
        store(run, acc);
    };
    try {
        xva::with_record_keeper(run.peer, py::cpp_function(keep), [&] {
            run.peer.attr("removePeeringRoute")(ec2_resource, vpc, peeringInfos, vpcYaml);
        });
    } catch (py::error_already_set &) {
        // The routes removed before the failure must stay restorable: keep what the records hold.
        keep();
        throw;
    }
    keep();
}

void walk_region(Run &run, Account &acc, py::object regionObj) {
    xvb::Place working_in("region " + xvb::str(regionObj["region"]));
    run.common.attr("logRegionHeader")(regionObj);
    py::object ec2_resource = run.common.attr("get_ec2_resource_handler")(regionObj["region"], acc.creds);
    py::object ec2_client = ec2_resource.attr("meta").attr("client");
    py::dict vpcsInRegionObj = run.common.attr("getVpcsInRegion")(regionObj);
    // the VPCs walked, known before the first, so that an error that ends the run names those not reached
    std::vector<py::object> walked;
    std::vector<std::string> ids;
    for (py::handle vpc : ec2_resource.attr("vpcs").attr("all")()) {
        if (py::len(vpcsInRegionObj) > 0 && !vpcsInRegionObj.contains(vpc.attr("id"))) continue;
        walked.push_back(py::reinterpret_borrow<py::object>(vpc));
        ids.push_back(S(vpc.attr("id")));
    }
    xva::vpcs_to_walk(run, ids);
    for (size_t i = 0; i < walked.size(); ++i) {
        xva::vpc_at_work(run, i);
        walk_vpc(run, acc, ec2_resource, ec2_client, vpcsInRegionObj, walked[i]);
    }
    xva::vpc_at_work(run, walked.size());
    store(run, acc);
}

// ---- revert -----------------------------------------------------------------------------------

// The account's revert file, where the library keeps it.
std::string record_path(const Run &run) { return S(run.Globals.attr("getTmpPath")()) + "/" + run.revert_json(); }

// Restores the account's recorded routes; true when every entry is restored and the file may go (the
// caller removes it, after the store's copy). A record refused by its checks is kept as it is; entries
// the restore could not put back stay in the file, which then holds only them, for the next --revert.
bool revert_account(Run &run, Account &acc) {
    py::object stored;
    bool read = xvb::guard([&] { stored = run.peer.attr("readRevertInfo")(); },
                           [&](py::object e) {
                               log().error("**Error** cannot read " + run.revert_json() + " for account " +
                                           acc.account_id + ": " + S(e));
                           });
    if (!read) return false;
    acc.revertInfo = py::dict(stored);
    py::dict outcome;
    run.peer.attr("restorePeeringRoute")(acc.revertInfo, acc.account_id, outcome);
    py::object refused = xvb::get(outcome, "refused");
    if (!refused.is_none()) {
        log().error("**Error** " + run.revert_json() + " of account " + acc.account_id + " refused, no route restored: " +
                    record_path(run) + ": " + S(refused));
        return false;
    }
    py::dict rest;
    for (py::handle key : xvb::get(outcome, "kept", py::list())) rest[key] = acc.revertInfo[key];
    if (py::len(rest) == 0) return true;
    log().error("**Error** Error detected, please try --revert again or delete " + run.revert_json() + " manually.");
    std::string names;
    for (auto item : rest) names += (names.empty() ? "" : ", ") + xvb::shown_value(item.first);
    log().error("  " + run.revert_json() + " keeps what was not restored: " + names);
    if (py::len(rest) < py::len(acc.revertInfo)) run.peer.attr("storeRevertInfo")(rest);
    return false;
}

// ---- accounts ---------------------------------------------------------------------------------

// The end of an account: with --s3backup the folder archived; once a revert restored the account, the
// store's copy of the record goes (wherever the YAML names a store: it would come back with the next
// --s3download and refuse the next run), and the local record last, so that a kill between the two
// leaves it for the next --revert to finish and the store's copy never outlives it. A revert whose
// archive the store refused keeps both records: the next --revert archives the folder and ends them.
void close_account(Run &run, Account &acc, bool restored) {
    size_t archive_errors = 0;
    if (run.s3backup) {
        xva::ErrorCounter counter;
        run.aws.attr("uploadAllFiles")(STAGE, run.data, acc.target_location);
        archive_errors = counter.errors();
    }
    if (!restored) return;
    if (archive_errors > 0) {
        log().error("**Error** " + run.revert_json() + " of account " + acc.account_id +
                    " is kept, here and in the store: the account folder could not be archived in the store; " +
                    "a --revert once the store takes the upload archives it and removes the record");
        return;
    }
    if (run.s3backup || xva::store_named(run))
        run.aws.attr("deleteBucketObj")(run.data, acc.target_location,
                                        S(run.Globals.attr("getRelativeTmpPath")()) + "/" + run.revert_json());
    run.peer.attr("deleteRevertInfo")();
}

// One account: its folder opened, the gate of its revert record, then its routes taken out region by
// region, or the recorded ones restored.
void walk_account(Run &run, py::object entry) {
    xvb::Place working_in("account " + xvb::str(entry["account_id"]));
    // a revert restores the account's record whole and walks no region: only later accounts go unreached
    if (run.revert) run.reach.region = py::len(run.reach.regions);
    Account acc;
    auto written = [&](const std::string &tmp) { return std::vector<std::string>{tmp + "/" + run.revert_json()}; };
    if (!xva::open_account(run, acc, entry, written)) return;
    if (!xva::revert_gate(run, acc, xvb::truthy(run.peer.attr("isRevertInfoExist")()), run.revert_json(), COMMAND))
        return;
    bool restored = false;
    if (run.revert) {
        restored = revert_account(run, acc);
    } else {
        xva::walk_regions_of(run, [&](py::object region) { walk_region(run, acc, region); });
    }
    close_account(run, acc, restored);
}

void main_() {
    Run run;
    xva::take_options(run, parse_options());
    run.common = xvb::attr_of("xv.sharedlib", "Common");
    run.qv = xvb::attr_of("xv.quorvane", "Quorvane");
    run.aws = xvb::attr_of("xv.aws", "Aws");
    run.tf = xvb::attr_of("xv.terraform", "Terraform");
    run.peer = xvb::attr_of("xv.peerlinklib", "PeerlinkLib");
    run.Globals = xvb::attr_of("xv.res.Globals", "Globals");

    py::object yf = run.args.attr("yaml_file");
    if (!yf.is_none() && xvb::truthy(yf)) run.input_file = S(yf);
    if (run.input_file.empty()) {
        xvb::print("Missing input yaml! Please use --yaml_file to specify the local filename");
        xvb::sys_exit(1);
    }
    run.data = xvb::load_yaml_mapping(run.common, run.input_file, xvb::switches_read({}));  // none of the table's
    xva::check_aws_yaml(run.data, run.input_file, true);
    // Every record is masked with the process's known secrets, those the controller client learns
    // included.
    xva::start_run(run, COMMAND, {run.peer});
    run.settings["filter_tgw_attachment_subnet"] = run.common.attr("getFilterAttachmentSubnetFlag")(run.data);
    run.common.attr("readGlobalConfigOption")(run.data, run.settings);
    xva::controller_login(run);

    if (!xvb::get(run.settings, "configure_gw_name").equal(py::bool_(true))) {
        log().info("  **Error** Only operate in configure_gw_name True mode");
        xvb::sys_exit(1);
    }

    xva::walk_accounts(run, [&](py::object account) { walk_account(run, account); });
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_drop_peer_route, m) {
    m.doc() = "The command that takes the spoke VPCs' peerings out of routing, or puts their routes back with --revert.";
    m.def("main", &main_, "Removes the routes to the spoke VPCs' peerings (or restores them with --revert).");
}
