// xv._traffic_cutover: the AWS traffic cut-over command and its revert.
//
// A forward run moves, VPC by VPC, the VPCs of the YAML input from their original route tables to
// the staged copies, gives the spoke gateway its SNAT and advertised CIDRs and withdraws the
// transit-gateway routes of the VPC's attachment; everything needed to undo it goes into the
// account's revert record (revert.json of the work folder), stored before each step that changes
// AWS, the controller or the VPC file. `--revert` restores from that record, step by step and
// idempotently, and removes it once the account was restored without an error.
//
// Before anything changes the YAML is checked (forms of ids, regions, delay, template), every
// account folder is locked for the run, and every text logged is masked of the controller secrets.
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *MODULE = "xv._traffic_cutover";
constexpr const char *COMMAND = "xv.traffic_cutover";

const char *const REVERT_MEMBERS[] = {"vpcid-tf-size", "static", "propagated", "gw_adv_cidr"};
// The record's member of what each VPC's forward run changed on the controller, by VPC key:
// {"gw_name": ..., "snat": bool, "advertisement": bool}. A record without it (an older one) reverts
// the advertisement and SNAT of every VPC it visits.
constexpr const char *VPC_CHANGES = "vpc_changes";

// ---- small helpers ----------------------------------------------------------------------------

py::object deepcopy(py::handle o) { return xvb::attr_of("copy", "deepcopy")(o); }

bool py_eq(py::handle a, py::handle b) { return a.equal(b); }

std::string join(py::handle items, const char *sep) { return xvb::str(py::str(sep).attr("join")(items)); }

// The revert record of an account before anything was recorded: four empty members, in order.
py::dict fresh_revert_record() {
    py::dict r;
    for (const char *m : REVERT_MEMBERS) r[m] = py::dict();
    r[VPC_CHANGES] = py::dict();
    return r;
}

// ---- the run ----------------------------------------------------------------------------------

// One command run: its options, its collaborators (looked up when the run starts) and the values
// that live for the whole run.
struct Run {
    py::object args;
    bool revert = false, dry_run = false;

    py::object common, qv, aws, sw, tf, Globals;

    std::string input_file;
    py::object accounts_data;
    std::string target_folder;
    std::string api_ep_url;
    py::object CID;
    py::dict settings;                      // the run settings map
    py::object spoke_gw_adv_cidr = py::none();
    bool listing_failed = false;            // the controller's gateway listing was refused
    py::list locks;                         // the account locks, held for the run

    xvb::Log log{"xv"};

    std::string api() const { return api_ep_url + "api"; }
};

// Values of one account and one region.
struct Account {
    py::object entry;
    std::string account_id;
    std::string target_location;
    py::object creds;
    py::object accYaml;
    py::dict revertInfo;
};

struct Region {
    py::object entry;
    std::string name;
    py::object ec2_client;
    py::object tgwInRegion;
    py::object managedTgw;
    std::string regionAlias;
    py::dict vpcsInRegionObj;
};

// Values of one VPC, shared by the forward and the revert steps.
struct Vpc {
    py::object vpc;
    std::string id;
    std::string tf_name;  // "aws-" + region + "-" + VPC id + ".tf"
    py::dict rtb_target_rtb_map, rtb_assocs_map;
    py::object vpcYaml;
    py::object gw_name, transit_name;
    py::object vpcCidrRecord;
    py::object stagedRtLst;
    std::string key;  // account id + "-" + region + "-" + VPC id
};

// ---- set-up before logging ------------------------------------------------------------------

py::object parse_options() {
    py::object argparse = xvb::imp("argparse");
    py::object p = argparse.attr("ArgumentParser")("prog"_a = "python -m xv.traffic_cutover",
                                                   "description"_a = "Switch subnet traffic to use new route tables");
    p.attr("add_argument")("--ctrl_user", "help"_a = "Quorvane Controller username");
    p.attr("add_argument")("--s3_yaml_download",
                           "help"_a = "a list of comma separated strings in the form: "
                                      "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    p.attr("add_argument")("--s3backup", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "At the end of traffic_cutover, upload the generated account folder into S3");
    p.attr("add_argument")("--s3download", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "At the beginning of traffic_cutover, download the archived account folder from S3");
    p.attr("add_argument")("--yaml_file", "help"_a = "specify input <yaml_file>");
    p.attr("add_argument")("--revert", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "revert route table migration");
    p.attr("add_argument")("--dry_run", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "Dry run cutover_traffic logic and show what will be done");
    p.attr("add_argument")("--rm_static_route", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "remote static route to VPC attachment in tgw route table");
    p.attr("add_argument")("--rm_propagated_route", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "remote propagated route to VPC attachment in tgw route table");
    p.attr("add_argument")("--az_affinity", "action"_a = "store_true", "default"_a = false,
                           "help"_a = "detach and reattach spoke gateway after subnets reassociated with route tables");
    xvb::require_some_argument(p, "--yaml_file (or --s3_yaml_download)");
    return p.attr("parse_args")();
}

// The YAML path: the S3 copy, the --yaml_file path, or "" after the missing-input line.
std::string choose_yaml(Run &run) { return xvb::choose_yaml(run.aws, run.args); }

bool is_nonempty_text(py::handle v) { return xvb::is_str(v) && xvb::truthy(v); }

// Loads the YAML and checks what the command reads without a default, and the form of every value
// that names an AWS resource, a folder or a wait, so that wrong input ends the run with one clear
// line before any account is touched.
py::object load_yaml(Run &run) {
    const std::string &path = run.input_file;
    py::dict data = xvb::load_yaml_mapping(path, [&] { return run.common.attr("convert_yaml_to_json")(path); });
    xva::check_aws_yaml(data, path, true);
    return std::move(data);
}

// ---- controller steps shared by both directions ---------------------------------------------

// Runs one controller step; a failure is logged at ERROR naming the step and the gateway.
bool controller_step(Run &run, const std::string &what, const std::function<void()> &f) {
    return xvb::guard(f, [&](py::object e) {
        run.log.error("  **Error** " + what + " failed: " + xvb::str(e));
    });
}

// Both directions: detach the spoke and attach it again with `stagedRtLst`. Returns
// false when the controller refused or failed the re-attach (logged at ERROR).
bool reattach(Run &run, Vpc &v) {
    const std::string gw = xvb::str(v.gw_name), transit = xvb::str(v.transit_name);
    run.log.info("- Assure AZ Affinity");
    run.log.info("  Detach " + gw + " from " + transit);
    if (!run.dry_run) {
        // A refused detach is reported by the client; the re-attach below decides.
        controller_step(run, "detach of spoke " + gw + " from transit " + transit, [&] {
            run.qv.attr("detach_spoke_from_transit_gw")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID,
                                                         "spoke_gw"_a = v.gw_name, "transit_gw"_a = v.transit_name);
        });
    }
    run.log.info("  Re-attach " + gw + " to " + transit);
    run.log.info("  with route tables " + xvb::str(v.stagedRtLst));
    py::object mhp = xvb::get(v.vpcYaml, "max_hpe_performance");
    const char *no_max_hpe = (mhp.is_none() || py_eq(mhp, py::str("true"))) ? "false" : "true";
    if (run.dry_run) return true;
    std::string refusal;
    bool ok = controller_step(run, "re-attach of spoke " + gw + " to transit " + transit, [&] {
        py::object answer = run.qv.attr("attach_spoke_to_transit_gw")(
            "api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "spoke_gw"_a = v.gw_name,
            "transit_gw"_a = v.transit_name, "route_table_list"_a = join(v.stagedRtLst, ","),
            "no_max_performance"_a = no_max_hpe);
        py::object body = answer.attr("json")();
        if (xvb::is_dict(body) && py_eq(xvb::get(body, "return", py::bool_(true)), py::bool_(false)))
            refusal = xvb::str(xvb::get(body, "reason"));
    });
    if (ok && !refusal.empty()) {
        run.log.error("  **Error** controller refused to re-attach spoke " + gw + " to transit " + transit + ": " +
                      refusal);
        return false;
    }
    return ok;
}

// Both directions: the configured pause before the transit-gateway routes change.
void delay(Run &run, Vpc &v) {
    py::object seconds = v.vpcYaml["tgwDeleteRouteDelay"];
    run.log.info("- sleep " + xvb::str(seconds) + " sec");
    if (!run.dry_run) xvb::attr_of("time", "sleep")(seconds);
}

// ---- per-VPC steps shared by both directions ------------------------------------------------

// The start of a VPC: its banner, fresh maps and its option map.
void vpc_prologue(Run &run, Account &acc, Region &reg, Vpc &v) {
    run.common.attr("logVpcHeader")(v.vpc);
    v.vpcYaml = deepcopy(acc.accYaml);
    run.common.attr("readVpcOption")(reg.vpcsInRegionObj, v.vpc, v.vpcYaml);
}

// Gateway names. False (logged at ERROR) when they cannot be formed.
bool gateway_names(Run &run, Region &reg, Vpc &v) {
    bool named = true;
    bool ok = xvb::guard(
        [&] {
            if (py_eq(xvb::get(v.vpcYaml, "configure_gw_name"), py::bool_(true))) {
                py::object entry = xvb::get(reg.vpcsInRegionObj, v.id.c_str());
                if (!xvb::is_dict(entry)) {
                    run.log.error("  **Error** configure_gw_name is set but " + v.id +
                                  " is not listed in the YAML, so it has no gateway names; " + v.id + " is skipped");
                    named = false;
                    return;
                }
                v.gw_name = xvb::get(entry, "spoke_gw_name");
                v.transit_name = xvb::get(entry, "transit_gw_name");
            } else {
                v.gw_name = run.sw.attr("deduceGwNameWithSubnetCidr")(reg.name, xvb::get(v.vpcYaml, "qrvn_cidr"));
                v.transit_name = run.sw.attr("deduceTransitNameWithRegion")(reg.name);
            }
        },
        [&](py::object e) {
            run.log.error("  **Error** the gateway names of " + v.id + " cannot be formed: " + xvb::str(e) + "; " +
                          v.id + " is skipped");
        });
    if (!ok || !named) return false;
    if (!is_nonempty_text(v.gw_name)) {
        run.log.error("  **Error** " + v.id + " has no spoke gateway name (" + xvb::repr(v.gw_name) + "); " + v.id +
                      " is skipped");
        return false;
    }
    return true;
}

// VPC CIDRs.
void vpc_cidrs(Run &run, Region &reg, Vpc &v) {
    v.vpcCidrRecord = run.sw.attr("discoverVpcCidr")(reg.ec2_client, v.vpc, v.vpcYaml);
    v.vpcYaml["vpc_cidr_for_snat"] = v.vpcCidrRecord.attr("getVpcCidrsForSnat")();
}

// Counts the ERROR records logged on "xv" (and its children) while it is installed.
struct ErrorCounter {
    py::object handler;
    py::list count;
    ErrorCounter() {
        py::object logging = xvb::imp("logging");
        handler = logging.attr("Handler")("level"_a = logging.attr("ERROR"));
        py::list c = count;
        handler.attr("emit") = py::cpp_function([c](py::object) mutable { c.append(py::none()); });
        logging.attr("getLogger")("xv").attr("addHandler")(handler);
    }
    ~ErrorCounter() {
        try {
            xvb::attr_of("logging", "getLogger")("xv").attr("removeHandler")(handler);
        } catch (...) {
        }
    }
    size_t errors() const { return py::len(count); }
};

// ---- the revert record ------------------------------------------------------------------------

// Stores the account's revert record before the next change (a forward run, and a revert that
// notes what it put back; Terraform skips the write in dry run).
void store_record(Run &run, Account &acc) { run.tf.attr("storeRevertInfo")(acc.revertInfo); }

// The VPC's entry of what its forward run changed on the controller, created on first use.
py::dict vpc_changes(Account &acc, Vpc &v) {
    py::dict all = acc.revertInfo[VPC_CHANGES];
    if (!all.contains(py::str(v.key))) {
        py::dict e;
        e["gw_name"] = v.gw_name;
        e["snat"] = false;
        e["advertisement"] = false;
        all[py::str(v.key)] = e;
    }
    return all[py::str(v.key)];
}

// Records (and stores) that the forward run is about to change `what` on the VPC's gateway.
void record_change(Run &run, Account &acc, Vpc &v, const char *what) {
    vpc_changes(acc, v)[what] = true;
    store_record(run, acc);
}

// ---- forward run of one VPC -----------------------------------------------------------------

// The spoke's advertised CIDRs. False when the controller refused the change. The
// gateway is known to be listed (checked before the VPC's first change).
bool advertise(Run &run, Account &acc, Region &reg, Vpc &v) {
    const std::string gw = xvb::str(v.gw_name);
    py::object current = run.spoke_gw_adv_cidr[v.gw_name];
    if (xvb::truthy(current)) acc.revertInfo["gw_adv_cidr"][v.gw_name] = current;

    py::object vpc_cidrs = v.vpcCidrRecord.attr("getVpcCidrs")();
    py::object vpc_cidrs_str = py::none();
    py::object yaml_adv = py::none();
    bool use_yaml = false;
    if (py_eq(xvb::get(v.vpcYaml, "configure_spoke_advertisement"), py::bool_(true)) &&
        xvb::truthy(reg.vpcsInRegionObj)) {
        py::object entry = xvb::get(reg.vpcsInRegionObj, v.id.c_str());
        if (xvb::is_dict(entry) && entry.contains("spoke_advertisement") && !entry["spoke_advertisement"].is_none()) {
            yaml_adv = entry["spoke_advertisement"];
            use_yaml = true;
        }
    }
    if (reg.managedTgw.is(py::bool_(true))) {
        if (use_yaml) vpc_cidrs = yaml_adv;
        py::object split = run.common.attr("getCidrSplitLst")(vpc_cidrs);
        if (xvb::truthy(split)) {
            vpc_cidrs_str = py::str(join(split, ","));
            run.log.info("- Configure " + gw + " with advertised cidrs " + xvb::str(vpc_cidrs_str));
        } else {
            run.log.error("- Failed to find split cidr for " + xvb::str(vpc_cidrs));
            vpc_cidrs_str = py::str(join(vpc_cidrs, ","));
        }
    } else if (use_yaml) {
        vpc_cidrs_str = py::str(join(yaml_adv, ","));
        run.log.info("- Configure " + gw + " with advertised cidrs " + xvb::str(vpc_cidrs_str));
    } else {
        run.log.info("- Configure " + gw + " with advertised cidrs " + join(vpc_cidrs, ","));
        if (xvb::truthy(v.vpcCidrRecord.attr("isAllCidrsInVpc")()))
            run.log.info("  Set advertized cidrs to None to advertise all VPC cidrs");
        else
            vpc_cidrs_str = py::str(join(vpc_cidrs, ","));
    }
    if (run.dry_run) return true;
    record_change(run, acc, v, "advertisement");
    return controller_step(run, "advertised CIDRs of " + gw, [&] {
        run.qv.attr("edit_gw_adv_cidr")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = v.gw_name,
                                        "cidrs"_a = vpc_cidrs_str);
    });
}

// Withdraws the transit-gateway routes of the VPC's attachment. The AWS operations record
// each route and propagation in the record, and store it through Aws.RecordKeeper, before they
// change it.
void withdraw_tgw_routes(Run &run, Account &acc, Region &reg, Vpc &v) {
    bool rm_static = xvb::truthy(run.args.attr("rm_static_route"));
    bool rm_propagated = xvb::truthy(run.args.attr("rm_propagated_route"));
    if (!rm_static && !rm_propagated) return;
    py::object subnets = run.aws.attr("getTgwAttachementSubnets")(reg.ec2_client, v.vpc, reg.tgwInRegion);
    if (!xvb::truthy(subnets)) return;
    py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.accounts_data);
    if (rm_static)
        run.aws.attr("mgmtTgwAttachmentStaticRoute")(false, acc.revertInfo["static"], v.key, diy, v.vpc, reg.tgwInRegion);
    if (rm_propagated)
        run.aws.attr("mgmtTgwAttachementPropagatedRoute")(false, acc.revertInfo["propagated"], v.key, diy, v.vpc,
                                                          reg.tgwInRegion);
}

// Why a file of the VPC cannot be written, or "": it must lie inside the account folder and not be
// reached through a symbolic link.
std::string unsafe_vpc_files(Account &acc, Vpc &v) {
    for (const std::string &suffix : {std::string(""), std::string(".output")}) {
        std::string why = xva::unsafe_path(acc.target_location, acc.target_location + "/" + v.tf_name + suffix);
        if (!why.empty()) return why;
    }
    return "";
}

void forward_vpc(Run &run, Account &acc, Region &reg, Vpc &v) {
    vpc_prologue(run, acc, reg, v);

    // Everything that can stop the VPC without a change is settled first: its files, its gateway
    // names and the gateway's place in the controller's listing.
    std::string path = acc.target_location + "/" + v.tf_name;
    std::string unsafe = unsafe_vpc_files(acc, v);
    if (!unsafe.empty()) {
        run.log.error("  **Error** " + unsafe + "; nothing is written, " + v.id + " is skipped");
        return;
    }
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) {
        run.log.error("  **Error** " + path + " NOT found, " + v.id + " is skipped");
        return;
    }
    if (!xvb::truthy(run.common.attr("isBeforeTrafficCutover")(path))) {
        run.log.error("**Error** Cannot perform xv.traffic_cutover for " + v.id +
                      " because the traffic_cutover attribute is already set to true in " + v.tf_name +
                      " and without a revert.json. Most likely this VPC has been migrated and xv.cleanup has been done.");
        return;
    }
    if (!gateway_names(run, reg, v)) return;
    const std::string gw = xvb::str(v.gw_name);
    if (run.listing_failed) {
        run.log.error("  **Error** the controller's gateway listing failed, " + v.id + " is skipped");
        return;
    }
    if (!run.spoke_gw_adv_cidr.contains(v.gw_name)) {
        run.log.error("  **Error** " + gw + " not found in controller, " + v.id + " is skipped");
        return;
    }

    // The Terraform file enters the cut-over state. The size it will have once flipped is
    // recorded and stored before the flip, so a kill between the two leaves a record that cuts the
    // flipped file back exactly (a file still reading false is left as it is).
    acc.revertInfo["vpcid-tf-size"][py::str(path)] = run.tf.attr("cutoverFileSize")(v.tf_name);
    vpc_changes(acc, v);
    store_record(run, acc);
    run.tf.attr("updateTrafficCutover")(py::dict("vpc_id"_a = v.id, "region"_a = reg.name, "traffic_cutover"_a = true));
    run.tf.attr("storeFileSize")(v.tf_name, acc.revertInfo);
    store_record(run, acc);

    vpc_cidrs(run, reg, v);

    // SNAT.
    py::object y = v.vpcYaml;
    bool custom_single = xvb::truthy(xvb::get(y, "customized_single_ip_snat"));
    bool egress = xvb::truthy(xvb::get(y, "enable_spoke_egress"));
    if ((custom_single || egress) && !run.dry_run) record_change(run, acc, v, "snat");
    bool ok = controller_step(run, "SNAT of " + gw, [&] {
        if (custom_single)
            run.sw.attr("configureCustomSingleIpSnat")(v.vpc, y, run.api_ep_url, run.CID, v.gw_name);
        else if (egress && xvb::truthy(xvb::get(y, "snat_policies")))
            run.sw.attr("configureCustomSnat")(v.vpc, y, run.api_ep_url, run.CID, v.gw_name);
        else if (egress)
            run.sw.attr("enableSingleIPSnat")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = v.gw_name);
    });
    if (!ok) {
        run.log.error("  **Error** " + v.id + ": the rest of its cut-over is skipped");
        return;
    }

    // Route-table mapping, then the subnet associations. Traffic must not lose its
    // transit-gateway routes while a subnet may still use its original table, so an error logged
    // by the switch ends this VPC's cut-over here. The revert finds the moved associations on the
    // staged copies, so the switch needs nothing more in the record.
    ErrorCounter switch_errors;
    v.stagedRtLst = run.sw.attr("discoverRoutingTable")(false, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, reg.entry);
    if (xvb::truthy(xvb::get(v.vpcYaml, "az_affinity"))) {
        py::object mainRtb = run.aws.attr("updateSubnetAssociationWithAz")(
            false, reg.ec2_client, reg.name, reg.regionAlias, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);
        run.aws.attr("updateImplicitSubnetAssociation")(false, reg.ec2_client, reg.name, reg.regionAlias, v.vpc,
                                                        v.rtb_target_rtb_map, v.vpcYaml, mainRtb);
    } else {
        run.aws.attr("updateSubnetAssociation")(false, reg.ec2_client, reg.name, reg.regionAlias, v.id,
                                                v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);
    }
    if (switch_errors.errors() > 0) {
        run.log.error("  **Error** " + v.id + ": its subnets were not all switched, the rest of its cut-over is "
                      "skipped");
        return;
    }

    // Detach and re-attach; a refused re-attach keeps the transit-gateway routes.
    if (xvb::truthy(run.args.attr("az_affinity")) && !reattach(run, v)) {
        run.log.error("  **Error** " + v.id + ": transit-gateway routes are not withdrawn, the rest of its cut-over "
                      "is skipped");
        return;
    }
    if (!advertise(run, acc, reg, v)) {
        run.log.error("  **Error** " + v.id + ": the rest of its cut-over is skipped");
        return;
    }
    delay(run, v);
    withdraw_tgw_routes(run, acc, reg, v);
}

// ---- revert of one VPC ------------------------------------------------------------------------

// Whether a map of the revert record holds entries of this VPC: under its own key, or under its key
// followed by "-" and the attachment (and route table) they were withdrawn from. A plain prefix test
// would also take the entries of a VPC whose id merely begins with this one's.
bool has_entries_of(py::handle members, const std::string &key) {
    for (py::handle k : members) {
        std::string s = xvb::str(k);
        if (s == key || s.rfind(key + "-", 0) == 0) return true;
    }
    return false;
}

// Whether the revert puts `what` ("advertisement", "snat") back for the VPC: a record that notes
// the controller changes puts back only those its forward run made and that were not put back
// yet; an older record without the member puts back both, as it always did.
bool to_put_back(Account &acc, Vpc &v, const char *what) {
    if (!acc.revertInfo.contains(VPC_CHANGES)) return true;
    py::object entry = xvb::get(acc.revertInfo[VPC_CHANGES], v.key.c_str());
    return xvb::is_dict(entry) && py_eq(xvb::get(entry, what), py::bool_(true));
}

// Notes (and stores) that `what` of the VPC is back, so a repeated revert does not send it again.
void put_back(Run &run, Account &acc, Vpc &v, const char *what) {
    if (run.dry_run || !acc.revertInfo.contains(VPC_CHANGES)) return;
    py::object entry = xvb::get(acc.revertInfo[VPC_CHANGES], v.key.c_str());
    if (!xvb::is_dict(entry)) return;
    entry[py::str(what)] = false;
    store_record(run, acc);
}

void revert_vpc(Run &run, Account &acc, Region &reg, Vpc &v) {
    vpc_prologue(run, acc, reg, v);

    // Cut the Terraform file back to its size at the cut-over, then set the line to false.
    std::string path = acc.target_location + "/" + v.tf_name;
    py::object sizes = acc.revertInfo["vpcid-tf-size"];
    if (!sizes.contains(py::str(path))) {
        run.log.warning("  **Alert** no size of " + path + " recorded in revert.json, " + v.id +
                        " is left untouched");
        return;
    }
    std::string unsafe = unsafe_vpc_files(acc, v);
    if (!unsafe.empty()) {
        run.log.error("  **Error** " + unsafe + "; nothing is written, " + v.id + " is skipped");
        return;
    }
    if (xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) {
        // The recorded size is that of the file in the cut-over state; a file that reads false was
        // never flipped, or an earlier revert already set it back, and stays as it is.
        if (xvb::truthy(run.common.attr("isBeforeTrafficCutover")(path))) {
            run.log.info("- " + path + " already reads traffic_cutover = false, left as it is");
        } else {
            run.tf.attr("revertFile")(v.tf_name, acc.revertInfo);
            run.tf.attr("updateTrafficCutover")(
                py::dict("vpc_id"_a = v.id, "region"_a = reg.name, "traffic_cutover"_a = false));
        }
    } else {
        // The AWS side is still restored; the error keeps revert.json for another revert.
        run.log.error("  **Error** " + path + " NOT found, it cannot be reverted");
    }

    if (!gateway_names(run, reg, v)) return;

    // Steps 8 and 9: back to the original route tables (those still on a staged copy).
    v.stagedRtLst = run.sw.attr("discoverRoutingTable")(true, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, reg.entry);
    if (xvb::truthy(xvb::get(v.vpcYaml, "az_affinity")))
        run.aws.attr("revertSubnetAssociationWithAz")(reg.ec2_client, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map);
    else
        run.aws.attr("updateSubnetAssociation")(true, reg.ec2_client, reg.name, reg.regionAlias, v.id,
                                                v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);

    // Detach and re-attach; a refusal is logged and the restore goes on, since every later step puts back more.
    if (xvb::truthy(run.args.attr("az_affinity"))) reattach(run, v);

    // Transit-gateway routes and propagations, as recorded; what is in place already is
    // passed over.
    if (has_entries_of(acc.revertInfo["static"], v.key)) {
        py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.accounts_data);
        run.aws.attr("mgmtTgwAttachmentStaticRoute")(true, acc.revertInfo["static"], v.key, diy, v.vpc, reg.tgwInRegion);
    }
    if (has_entries_of(acc.revertInfo["propagated"], v.key)) {
        py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.accounts_data);
        run.aws.attr("mgmtTgwAttachementPropagatedRoute")(true, acc.revertInfo["propagated"], v.key, diy, v.vpc,
                                                          reg.tgwInRegion);
    }

    delay(run, v);

    // The advertised CIDRs recorded at the cut-over, for a gateway whose advertisement the
    // forward run changed.
    const std::string gw = xvb::str(v.gw_name);
    if (!to_put_back(acc, v, "advertisement")) {
        run.log.info("- " + gw + " advertised cidrs were not changed by the cut-over or are back already");
    } else {
        py::object adv = acc.revertInfo["gw_adv_cidr"];
        std::string cidrs_str = adv.contains(v.gw_name) ? join(adv[v.gw_name], ",") : "";
        run.log.info("- Revert " + gw + " advertised cidrs to " + cidrs_str);
        if (run.dry_run) return;
        bool ok = controller_step(run, "advertised CIDRs of " + gw, [&] {
            run.qv.attr("edit_gw_adv_cidr")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID,
                                            "gw_name"_a = v.gw_name, "cidrs"_a = cidrs_str);
        });
        if (ok) put_back(run, acc, v, "advertisement");
    }
    if (run.dry_run) return;

    // SNAT removal, for a gateway whose SNAT the forward run set.
    if (!to_put_back(acc, v, "snat")) return;
    bool ok = controller_step(run, "SNAT removal of " + gw, [&] {
        py::object y = v.vpcYaml;
        py::object egress = xvb::get(y, "enable_spoke_egress");
        bool custom_single = xvb::truthy(xvb::get(y, "customized_single_ip_snat"));
        bool egress_true = py_eq(egress, py::bool_(true));
        if (custom_single || (egress_true && xvb::truthy(xvb::get(y, "snat_policies")))) {
            py::object spokes = run.sw.attr("getSpokeRecord")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID,
                                                              "spoke_gw_name"_a = v.gw_name);
            for (py::handle s : spokes) {
                py::object name = s.attr("gw_name");
                if (custom_single && !py_eq(name, v.gw_name)) continue;
                run.sw.attr("disableCustomSnat")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = name);
            }
        } else if (egress_true) {
            run.sw.attr("disableSnat")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = v.gw_name);
        }
    });
    if (ok) put_back(run, acc, v, "snat");
}

// ---- accounts and regions -------------------------------------------------------------------

void walk_region(Run &run, Account &acc, py::object region_entry) {
    Region reg;
    reg.entry = region_entry;
    reg.name = xvb::str(region_entry["region"]);
    run.common.attr("logRegionHeader")(region_entry);
    py::object ec2 = run.common.attr("get_ec2_resource_handler")(reg.name, acc.creds);
    reg.ec2_client = ec2.attr("meta").attr("client");
    reg.tgwInRegion = run.common.attr("getTgwInGivenRegion")(region_entry, run.accounts_data, acc.account_id);
    reg.managedTgw = run.common.attr("getManagedTgwFlag")(acc.entry);
    py::object vpcs = ec2.attr("vpcs").attr("all")();
    std::string alias = reg.name;
    for (char &c : alias)
        if (c == '-') c = '_';
    reg.regionAlias = "spoke_" + alias;
    reg.vpcsInRegionObj = run.common.attr("getVpcsInRegion")(region_entry);

    for (py::handle vpc : vpcs) {
        Vpc v;
        v.vpc = py::reinterpret_borrow<py::object>(vpc);
        v.id = xvb::str(vpc.attr("id"));
        if (xvb::truthy(reg.vpcsInRegionObj) && !reg.vpcsInRegionObj.contains(py::str(v.id))) continue;
        if (!xva::has_form(xva::VPC_ID, py::str(v.id))) {
            run.log.error("  **Error** EC2 listed a VPC id " + xvb::repr(py::str(v.id)) + " of no known form, skipped");
            continue;
        }
        v.tf_name = "aws-" + reg.name + "-" + v.id + ".tf";
        v.key = acc.account_id + "-" + reg.name + "-" + v.id;
        if (run.revert)
            revert_vpc(run, acc, reg, v);
        else
            forward_vpc(run, acc, reg, v);
        if (!run.revert) store_record(run, acc);
    }
    if (!run.revert) store_record(run, acc);
}

// The account folder and its work folder are set up; false (logged at ERROR) when a file the run
// writes there would lie outside it or go through a symbolic link.
bool account_folder_safe(Run &run, Account &acc) {
    std::string tmp = xvb::str(run.Globals.attr("getTmpPath")());
    for (const std::string &p : {tmp, tmp + "/revert.json", tmp + "/terraform-undo-import-associations.sh",
                                 tmp + "/terraform-import-associations.sh",
                                 acc.target_location + "/terraform-import-associations.sh"}) {
        std::string why = xva::unsafe_path(acc.target_location, p);
        if (why.empty()) continue;
        run.log.error("**Error** " + why + "; nothing is written for account " + acc.account_id);
        return false;
    }
    return true;
}

void walk_account(Run &run, py::object entry) {
    Account acc;
    acc.entry = entry;
    acc.account_id = xvb::str(entry["account_id"]);
    run.common.attr("logAccountHeader")(entry);
    py::object arn = run.common.attr("get_role_arn")(entry);
    acc.creds = run.common.attr("get_temp_creds_for_account")(arn);
    acc.target_location = run.target_folder + "/" + acc.account_id;
    run.common.attr("setupTargetFolder")(run.accounts_data, run.input_file, acc.target_location);
    run.tf.attr("setupAccountPath")();
    if (!account_folder_safe(run, acc)) return;
    acc.accYaml = deepcopy(run.settings);
    run.common.attr("readAccountOption")(entry, acc.accYaml);
    if (xvb::truthy(run.args.attr("s3download"))) run.aws.attr("downloadAllFiles")(run.accounts_data, acc.target_location);
    if (!account_folder_safe(run, acc)) return;

    // The gate: a forward run needs no pending record, a revert needs one.
    bool exists = xvb::truthy(run.tf.attr("isRevertInfoExist")());
    if (!run.revert && exists) {
        run.log.error("**Error** revert.json found for account " + acc.account_id +
                      ". Please revert first (traffic_cutover --revert) before rerunning traffic_cutover for this "
                      "account.");
        return;
    }
    if (run.revert && !exists) {
        run.log.warning("**Alert** revert.json NOT found for account " + acc.account_id +
                        ", nothing to revert for this account.");
        return;
    }

    if (run.spoke_gw_adv_cidr.is_none()) {
        py::object m = py::none();
        xvb::guard([&] { m = run.qv.attr("get_spoke_gw_adv_cidr")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID); },
                   [&](py::object e) { m = py::none(); run.log.warning("  " + xvb::str(e)); });
        if (!xvb::is_dict(m)) {
            // a forward run changes no VPC without knowing its gateway; a revert does not need it
            if (run.revert)
                run.log.warning("  **Alert** the controller's gateway listing failed");
            else
                run.log.error("  **Error** the controller's gateway listing failed; no VPC is cut over");
            run.listing_failed = true;
            m = py::dict();
        }
        run.spoke_gw_adv_cidr = m;
    }

    acc.revertInfo = fresh_revert_record();
    run.tf.attr("deleteSubnetAssociationTf")();
    if (run.revert) {
        py::object stored;
        bool read = xvb::guard([&] { stored = run.tf.attr("readRevertInfo")(); }, [&](py::object e) {
            run.log.error("**Error** revert.json of account " + acc.account_id + " cannot be read: " + xvb::str(e));
        });
        if (!read) return;
        if (!xvb::is_dict(stored)) {
            run.log.error("**Error** revert.json of account " + acc.account_id + " is not a map");
            return;
        }
        acc.revertInfo = py::reinterpret_borrow<py::dict>(stored);
        for (const char *m : REVERT_MEMBERS)
            if (!xvb::is_dict(xvb::get(acc.revertInfo, m))) acc.revertInfo[m] = py::dict();
    } else {
        run.tf.attr("deleteUndoSubnetAssociationTf")();
    }

    // The AWS operations store the record through this keeper before each change they make.
    py::dict record = acc.revertInfo;
    py::object tf = run.tf;
    run.aws.attr("RecordKeeper") = py::cpp_function([record, tf]() { tf.attr("storeRevertInfo")(record); });
    size_t errors = 0;
    try {
        ErrorCounter counter;
        for (py::handle region : entry["regions"]) walk_region(run, acc, py::reinterpret_borrow<py::object>(region));
        errors = counter.errors();
    } catch (...) {
        run.aws.attr("RecordKeeper") = py::none();
        throw;
    }
    run.aws.attr("RecordKeeper") = py::none();

    // A revert that logged an error keeps the record, locally and in the store, for another try.
    bool keep = run.revert && errors > 0;
    if (keep)
        run.log.warning("  **Alert** revert.json of account " + acc.account_id + " is kept: " + std::to_string(errors) +
                        " error(s) were logged during its revert");
    else if (run.revert)
        run.tf.attr("deleteRevertInfo")();
    if (xvb::truthy(run.args.attr("s3backup"))) run.aws.attr("uploadAllFiles")("switch", run.accounts_data, acc.target_location);
    if (run.revert && !keep) {
        run.aws.attr("deleteBucketObj")(run.accounts_data, acc.target_location, "terraform-import-associations.sh");
        run.aws.attr("deleteBucketObj")(run.accounts_data, acc.target_location,
                                        xvb::str(run.Globals.attr("getRelativeTmpPath")()) + "/revert.json");
    }
}

// ---- main -------------------------------------------------------------------------------------

void run_command(Run &run) {
    if (run.dry_run) {
        run.aws.attr("setDryRun")();
        run.tf.attr("setDryRun")();
        run.sw.attr("setDryRun")();
    }
    run.target_folder = xvb::str(run.accounts_data["terraform"]["terraform_output"]);
    run.locks = xva::lock_accounts(run.common, run.Globals, run.accounts_data, run.input_file, run.target_folder);

    py::object cred = run.common.attr("getCtrlCredential")(run.args);
    py::object user = cred[py::int_(0)], password = cred[py::int_(1)];

    py::object controller_ip = run.accounts_data["quorvane"]["controller_ip"];
    run.api_ep_url = "https://" + xvb::str(controller_ip) + "/v1/";
    run.CID = run.qv.attr("getCid")(controller_ip, user, password);

    run.settings["allow_vpc_cidrs"] = run.common.attr("getAllowVpcCidr")(run.accounts_data);
    run.settings["tgwDeleteRouteDelay"] = run.common.attr("getTgwDeleteRouteDelay")(run.accounts_data);
    run.settings["template_type"] =
        run.tf.attr("terraformTemplateExist")(run.common.attr("getTemplateFormat")(run.accounts_data));
    run.common.attr("readGlobalConfigOption")(run.accounts_data, run.settings);

    for (py::handle account : run.accounts_data["account_info"])
        walk_account(run, py::reinterpret_borrow<py::object>(account));
}

void main_() {
    Run run;
    run.args = parse_options();
    run.revert = xvb::truthy(run.args.attr("revert"));
    run.dry_run = xvb::truthy(run.args.attr("dry_run"));
    // The collaborators the module bound at load, read from it now so that a patch is seen.
    py::object self = xvb::imp(MODULE);
    run.qv = self.attr("qv");
    run.aws = self.attr("aws");
    run.common = self.attr("common");
    run.sw = self.attr("sw");
    run.tf = self.attr("tf");
    run.Globals = self.attr("Globals");

    run.input_file = choose_yaml(run);
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(run.input_file)))
        xvb::bad_input("YAML File " + run.input_file + " does not exist");
    run.accounts_data = load_yaml(run);

    xvb::full_log_setup(run.common, run.accounts_data, COMMAND);
    // Every record is masked with the process's known secrets, those the controller client learns
    // included (full_log_setup).

    // The command catches nothing itself: an unforeseen error leaves main with its traceback (the
    // revert record names what was changed up to then).
    run_command(run);
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_traffic_cutover, m) {
    // The collaborators, bound under the names the command looks them up by.
    m.attr("qv") = xvb::attr_of("xv.quorvane", "Quorvane");
    m.attr("aws") = xvb::attr_of("xv.aws", "Aws");
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.attr("sw") = xvb::attr_of("xv.cutoverlib", "TrafficCutover");
    m.attr("tf") = xvb::attr_of("xv.terraform", "Terraform");
    m.attr("Globals") = xvb::attr_of("xv.res.Globals", "Globals");
    m.def("main", &main_, "Runs the AWS traffic cut-over (or its revert with --revert) from the command line.");
}
