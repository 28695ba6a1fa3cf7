// xv._drop_peer_route: takes the VPC peerings of the YAML input's spoke VPCs out of routing.
//
// For every VPC it walks, it finds the VPC's active peerings other than those to its transit VPCs,
// deletes the routes that point at them in both peered VPCs and keeps what it deleted, per account,
// in peer-route-revert.json of the account's work folder (stored after every VPC and region).
// With --revert it reads that file, creates the routes again and deletes the file when no route
// failed. The peerings themselves are never changed.
//
// The record of a side's routes is stored before the first of them is deleted, the YAML is checked
// before anything changes, every account folder is locked for the run and every text logged is
// masked of the controller secrets.
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *COMMAND = "xv.drop_peer_route";
constexpr const char *STAGE = "drop-peer-route";

// One command run: its options, its collaborators (looked up when the run starts) and the values
// that live for the whole run.
struct Run {
    py::object args;
    bool revert = false, dry_run = false, s3backup = false, s3download = false;

    py::object common, qv, aws, tf, peer, Globals;

    std::string input_file;
    py::object YAML;
    std::string target_folder;
    std::string api_ep_url;
    py::object CID;
    py::dict accounts_data;

    xvb::Log log{"xv"};
    py::list locks;  // the account locks, held for the run

    std::string revert_json() const { return xvb::str(peer.attr("REVERT_JSON")); }
};

// Values of one account.
struct Account {
    py::object entry;
    std::string account_id;
    std::string target_location;
    py::object creds;
    py::object accYaml;
    py::dict revertInfo;
};

py::object deepcopy(py::handle o) { return xvb::attr_of("copy", "deepcopy")(o); }

py::object parse_options() {
    py::object argparse = xvb::imp("argparse");
    py::object p = argparse.attr("ArgumentParser")("prog"_a = "python -m xv.drop_peer_route",
                                                   "description"_a = "Delete peering route");
    p.attr("add_argument")("--ctrl_user", "help"_a = "Quorvane Controller username");
    p.attr("add_argument")("--s3backup", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "At the end of xv.drop_peer_route, upload the generated account folder into S3");
    p.attr("add_argument")("--s3download", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "At the beginning of xv.drop_peer_route, download the archived account folder "
                                      "from S3");
    p.attr("add_argument")("--yaml_file", "help"_a = "specify input <yaml_file>");
    p.attr("add_argument")("--revert", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "revert route table migration");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run xv.drop_peer_route logic and show what will be done");
    xvb::require_some_argument(p, "--yaml_file");
    return p.attr("parse_args")();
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
void gather(Run &run, Account &acc, py::handle peeringInfos, py::set owned) {
    for (py::handle info : peeringInfos) {
        py::dict d = info.attr("toDict")();
        for (auto item : d) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (acc.revertInfo.contains(key) && holds_routes(acc.revertInfo[key]) && !owned.contains(key)) {
                run.log.info("  " + xvb::str(key) + " already recorded with its removed routes, record kept");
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
        run.log.warning("  **Alert** VPC " + xvb::str(vpcId) +
                        " has no entry in the YAML, no transit gateway to tell its peerings from; skipped");
        return;
    }
    py::object vpcYaml = deepcopy(acc.accYaml);
    run.common.attr("readVpcOption")(vpcsInRegionObj, vpc, vpcYaml);
    py::list transit_gateways;
    transit_gateways.append(entry["transit_gw_name"]);
    py::object egress = xvb::get(entry, "transit_gw_egress_name");
    if (!egress.is_none()) transit_gateways.append(egress);

    py::object peeringInfos =
        run.peer.attr("discoverPeeringInfo")(ec2_client, run.api_ep_url, run.CID, vpc, transit_gateways);
    if (peeringInfos.is_none()) {
        run.log.error("  **Error** peering discovery failed for VPC " + xvb::str(vpcId) +
                      ", its peering routes are left in place");
        return;
    }
    // The library hands each side's planned removals to this keeper before it deletes them.
    py::set owned;
    run.peer.attr("RecordKeeper") = py::cpp_function([&run, &acc, peeringInfos, owned]() {
        gather(run, acc, peeringInfos, owned);
        store(run, acc);
    });
    try {
        run.peer.attr("removePeeringRoute")(ec2_resource, vpc, peeringInfos, vpcYaml);
    } catch (py::error_already_set &) {
        run.peer.attr("RecordKeeper") = py::none();
        // The routes removed before the failure must stay restorable: keep what the records hold.
        gather(run, acc, peeringInfos, owned);
        store(run, acc);
        throw;
    }
    run.peer.attr("RecordKeeper") = py::none();
    gather(run, acc, peeringInfos, owned);
    store(run, acc);
}

void walk_region(Run &run, Account &acc, py::object regionObj) {
    run.common.attr("logRegionHeader")(regionObj);
    py::object ec2_resource = run.common.attr("get_ec2_resource_handler")(regionObj["region"], acc.creds);
    py::object ec2_client = ec2_resource.attr("meta").attr("client");
    py::object vpcs = ec2_resource.attr("vpcs").attr("all")();
    py::dict vpcsInRegionObj = run.common.attr("getVpcsInRegion")(regionObj);
    for (py::handle vpc : vpcs)
        walk_vpc(run, acc, ec2_resource, ec2_client, vpcsInRegionObj, py::reinterpret_borrow<py::object>(vpc));
    store(run, acc);
}

// ---- revert -----------------------------------------------------------------------------------

// Restores the account's recorded routes; true when the file could be deleted (no error).
bool revert_account(Run &run, Account &acc) {
    py::object stored;
    bool read = xvb::guard([&] { stored = run.peer.attr("readRevertInfo")(); },
                           [&](py::object e) {
                               run.log.error("**Error** cannot read " + run.revert_json() + " for account " +
                                             acc.account_id + ": " + xvb::str(e));
                           });
    if (!read) return false;
    acc.revertInfo = py::dict(stored);
    if (!xvb::truthy(run.peer.attr("restorePeeringRoute")(acc.revertInfo, acc.account_id))) {
        run.peer.attr("deleteRevertInfo")();
        return true;
    }
    run.log.error("**Error** Error detected, please try --revert again or delete " + run.revert_json() + " manually.");
    return false;
}

// ---- accounts ---------------------------------------------------------------------------------

void walk_account(Run &run, py::object entry) {
    Account acc;
    acc.entry = entry;
    run.common.attr("logAccountHeader")(entry);
    py::object role_arn = run.common.attr("get_role_arn")(entry);
    acc.creds = run.common.attr("get_temp_creds_for_account")(role_arn);
    acc.account_id = xvb::str(entry["account_id"]);
    acc.target_location = run.target_folder + "/" + acc.account_id;
    run.common.attr("setupTargetFolder")(run.YAML, run.input_file, acc.target_location);
    run.tf.attr("setupAccountPath")();
    std::string tmp = xvb::str(run.Globals.attr("getTmpPath")());
    std::string why = xva::unsafe_path(acc.target_location, tmp + "/" + run.revert_json());
    if (!why.empty()) {
        run.log.error("**Error** " + why + "; nothing is written for account " + acc.account_id);
        return;
    }
    acc.accYaml = deepcopy(run.accounts_data);
    run.common.attr("readAccountOption")(entry, acc.accYaml);
    if (run.s3download) run.aws.attr("downloadAllFiles")(run.YAML, acc.target_location);

    bool exists = xvb::truthy(run.peer.attr("isRevertInfoExist")());
    if (!run.revert && exists) {
        run.log.error("**Error** " + run.revert_json() + " found for account " + acc.account_id +
                      ". Please revert first (xv.drop_peer_route --revert) before rerunning xv.drop_peer_route for "
                      "this account.");
        return;
    }
    if (run.revert && !exists) {
        run.log.warning("**Alert** " + run.revert_json() + " NOT found for account " + acc.account_id +
                        ", nothing to revert for this account.");
        return;
    }

    bool restored = false;
    if (run.revert) {
        restored = revert_account(run, acc);
    } else {
        for (py::handle region : entry["regions"]) walk_region(run, acc, py::reinterpret_borrow<py::object>(region));
    }
    if (run.s3backup) {
        run.aws.attr("uploadAllFiles")(STAGE, run.YAML, acc.target_location);
        // The store's copy would come back with the next --s3download and refuse the next run.
        if (restored)
            run.aws.attr("deleteBucketObj")(run.YAML, acc.target_location,
                                            xvb::str(run.Globals.attr("getRelativeTmpPath")()) + "/" + run.revert_json());
    }
}

void main_() {
    Run run;
    run.args = parse_options();
    run.revert = xvb::truthy(run.args.attr("revert"));
    run.dry_run = xvb::truthy(run.args.attr("dry_run"));
    run.s3backup = xvb::truthy(run.args.attr("s3backup"));
    run.s3download = xvb::truthy(run.args.attr("s3download"));
    run.common = xvb::attr_of("xv.sharedlib", "Common");
    run.qv = xvb::attr_of("xv.quorvane", "Quorvane");
    run.aws = xvb::attr_of("xv.aws", "Aws");
    run.tf = xvb::attr_of("xv.terraform", "Terraform");
    run.peer = xvb::attr_of("xv.peerlinklib", "PeerlinkLib");
    run.Globals = xvb::attr_of("xv.res.Globals", "Globals");

    py::object yf = run.args.attr("yaml_file");
    if (!yf.is_none() && xvb::truthy(yf)) run.input_file = xvb::str(yf);
    if (run.input_file.empty()) {
        xvb::print("Missing input yaml! Please use --yaml_file to specify the local filename");
        xvb::sys_exit(1);
    }
    py::dict yaml = xvb::load_yaml_mapping(run.input_file,
                                           [&] { return run.common.attr("convert_yaml_to_json")(run.input_file); });
    xva::check_aws_yaml(yaml, run.input_file, true);
    run.YAML = yaml;
    xvb::full_log_setup(run.common, run.YAML, COMMAND);
    // Every record is masked with the process's known secrets, those the controller client learns
    // included (full_log_setup).

    if (run.dry_run) {
        run.aws.attr("setDryRun")();
        run.tf.attr("setDryRun")();
        run.peer.attr("setDryRun")();
    }

    run.target_folder = xvb::str(run.YAML["terraform"]["terraform_output"]);
    run.locks = xva::lock_accounts(run.common, run.Globals, run.YAML, run.input_file, run.target_folder);
    run.accounts_data["filter_tgw_attachment_subnet"] = run.common.attr("getFilterAttachmentSubnetFlag")(run.YAML);
    run.common.attr("readGlobalConfigOption")(run.YAML, run.accounts_data);
    py::object cred = run.common.attr("getCtrlCredential")(run.args);
    py::object controller_ip = run.YAML["quorvane"]["controller_ip"];
    run.api_ep_url = "https://" + xvb::str(controller_ip) + "/v1/";
    run.CID = run.qv.attr("getCid")(controller_ip, cred[py::int_(0)], cred[py::int_(1)]);

    if (!xvb::get(run.accounts_data, "configure_gw_name").equal(py::bool_(true))) {
        run.log.info("  **Error** Only operate in configure_gw_name True mode");
        xvb::sys_exit(1);
    }

    for (py::handle account : run.YAML["account_info"]) walk_account(run, py::reinterpret_borrow<py::object>(account));
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_drop_peer_route, m) {
    m.def("main", &main_, "Removes the routes to the spoke VPCs' peerings (or restores them with --revert).");
}
