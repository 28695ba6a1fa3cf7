// xv._traffic_cutover: the AWS traffic cut-over command and its revert.
//
// A forward run moves, VPC by VPC, the VPCs of the YAML input from their original route tables to
// the staged copies, gives the spoke gateway its SNAT and advertised CIDRs and withdraws the
// transit-gateway routes of the VPC's attachment; everything needed to undo it goes into the
// account's revert record (revert.json of the work folder), stored before each step that changes
// AWS, the controller or the VPC file. `--revert` restores from that record, step by step and
// idempotently, takes out what it put back and removes the record once nothing is left in it.
//
// Before anything changes the YAML is checked (forms of ids, regions, delay, template), every
// account folder is locked for the run, and every text logged is masked of the controller secrets.
#include "awscommand.hpp"
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._traffic_cutover", "xv");
constexpr const char *COMMAND = "xv.traffic_cutover";
constexpr const char *REVERT_JSON = "revert.json";

const char *const REVERT_MEMBERS[] = {"vpcid-tf-size", "static", "propagated", "gw_adv_cidr"};
// The record's member of what each VPC's forward run changed on the controller, by VPC key:
// {"gw_name": ..., "snat": bool, "advertisement": bool}. A record without it (an older one) reverts
// the advertisement and SNAT of every VPC it visits.
constexpr const char *VPC_CHANGES = "vpc_changes";

// ---- small helpers ----------------------------------------------------------------------------

bool py_eq(py::handle a, py::handle b) { return a.equal(b); }

std::string join(py::handle items, const char *sep) { return S(py::str(sep).attr("join")(items)); }

// The revert record of an account before anything was recorded: four empty members, in order.
py::dict fresh_revert_record() {
    py::dict r;
    for (const char *m : REVERT_MEMBERS) r[m] = py::dict();
    r[VPC_CHANGES] = py::dict();
    return r;
}

// ---- the run ----------------------------------------------------------------------------------

// A VPC a revert put back whole (no ERROR while it was reverted): what names its entries in the record.
struct RestoredVpc {
    std::string key;      // account id + "-" + region + "-" + VPC id
    std::string tf_path;  // the VPC file, as its size is keyed
    py::object gw_name;   // its spoke gateway, the key of its advertised CIDRs
};

// One command run: what every account-folder command has, the cut-over's own library, and the
// controller's gateway listing, read once for the run.
struct Run : xva::AccountRun {
    py::object sw;
    py::object spoke_gw_adv_cidr = py::none();
    bool listing_failed = false;  // the controller's gateway listing was refused
    bool changed = false;         // an account got past its checks in a run that changes things
    std::vector<RestoredVpc> restored;  // the VPCs of the current account that its revert put back
};

// Values of one account.
using Account = xva::AccountFolder;

// Values of one region.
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
    xvb::Options p(COMMAND, "Switch subnet traffic to use new route tables");
    p.ctrl_user().s3_yaml_download();
    xva::s3_folder_copies(p, "traffic_cutover")
        .yaml_file()
        .revert("revert route table migration")
        .dry_run("Dry run cutover_traffic logic and show what will be done")
        .flag("--rm_static_route", "remote static route to VPC attachment in tgw route table")
        .flag("--rm_propagated_route", "remote propagated route to VPC attachment in tgw route table")
        .flag("--az_affinity", "detach and reattach spoke gateway after subnets reassociated with route tables");
    xvb::require_some_argument(p.parser(), "--yaml_file (or --s3_yaml_download)");
    return p.parse();
}

bool is_nonempty_text(py::handle v) { return xvb::is_str(v) && xvb::truthy(v); }

// ---- controller steps shared by both directions ---------------------------------------------

// Runs one controller step; a failure is logged at ERROR naming the step and the gateway.
bool controller_step(const std::string &what, const std::function<void()> &f) {
    return xvb::guard(f, [&](py::object e) {
        log().error("  **Error** " + what + " failed: " + S(e));
    });
}

// Both directions: detach the spoke and attach it again with `stagedRtLst`. Returns
// false when the controller refused or failed the re-attach (logged at ERROR).
bool reattach(Run &run, Vpc &v) {
    const std::string gw = S(v.gw_name), transit = S(v.transit_name);
    log().info("- Assure AZ Affinity");
    log().info("  Detach " + gw + " from " + transit);
    if (!run.dry_run) {
        // A refused detach is reported by the client; the re-attach below decides.
        controller_step("detach of spoke " + gw + " from transit " + transit, [&] {
            run.qv.attr("detach_spoke_from_transit_gw")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID,
                                                         "spoke_gw"_a = v.gw_name, "transit_gw"_a = v.transit_name);
        });
    }
    log().info("  Re-attach " + gw + " to " + transit);
    log().info("  with route tables " + S(v.stagedRtLst));
    py::object mhp = xvb::get(v.vpcYaml, "max_hpe_performance");
    const char *no_max_hpe = (mhp.is_none() || py_eq(mhp, py::str("true"))) ? "false" : "true";
    if (run.dry_run) return true;
    std::string refusal;
    bool ok = controller_step("re-attach of spoke " + gw + " to transit " + transit, [&] {
        py::object answer = run.qv.attr("attach_spoke_to_transit_gw")(
            "api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "spoke_gw"_a = v.gw_name,
            "transit_gw"_a = v.transit_name, "route_table_list"_a = join(v.stagedRtLst, ","),
            "no_max_performance"_a = no_max_hpe);
        py::object body = answer.attr("json")();
        if (xvb::is_dict(body) && py_eq(xvb::get(body, "return", py::bool_(true)), py::bool_(false)))
            refusal = S(xvb::get(body, "reason"));
    });
    if (ok && !refusal.empty()) {
        log().error("  **Error** controller refused to re-attach spoke " + gw + " to transit " + transit + ": " +
                    refusal);
        return false;
    }
    return ok;
}

// Both directions: the configured pause before the transit-gateway routes change.
void delay(Run &run, Vpc &v) {
    py::object seconds = v.vpcYaml["tgwDeleteRouteDelay"];
    log().info("- sleep " + S(seconds) + " sec");
    if (!run.dry_run) xvb::attr_of("time", "sleep")(seconds);
}

// ---- per-VPC steps shared by both directions ------------------------------------------------

// The start of a VPC: its banner, fresh maps and its option map.
void vpc_prologue(Run &run, Account &acc, Region &reg, Vpc &v) {
    run.common.attr("logVpcHeader")(v.vpc);
    v.vpcYaml = xva::vpc_options(run, acc, reg.vpcsInRegionObj, v.vpc);
}

// Gateway names. False (logged at ERROR) when they cannot be formed.
bool gateway_names(Run &run, Region &reg, Vpc &v) {
    bool named = true;
    bool ok = xvb::guard(
        [&] {
            if (py_eq(xvb::get(v.vpcYaml, "configure_gw_name"), py::bool_(true))) {
                py::object entry = xvb::get(reg.vpcsInRegionObj, v.id.c_str());
                if (!xvb::is_dict(entry)) {
                    log().error("  **Error** configure_gw_name is set but " + v.id +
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
            log().error("  **Error** the gateway names of " + v.id + " cannot be formed: " + S(e) + "; " +
                        v.id + " is skipped");
        });
    if (!ok || !named) return false;
    if (!is_nonempty_text(v.gw_name)) {
        log().error("  **Error** " + v.id + " has no spoke gateway name (" + xvb::repr(v.gw_name) + "); " + v.id +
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

using xva::ErrorCounter;

// ---- the revert record ------------------------------------------------------------------------

// The shape of a stored revert record, checked whole before a revert uses any of it, so that a
// record altered or left damaged stops the account before the first change instead of half-way,
// and nothing in it is passed over in silence:
//   "vpcid-tf-size": {path: size in bytes (an integer from 0)}
//   "static":        {VPC key "-" attachment id "-" route-table id: [CIDR text, ...]}
//   "propagated":    {VPC key ["-" attachment id]: [{"TransitGatewayRouteTableId": id, "State": text, ...}]}
//   "gw_adv_cidr":   {gateway name: [CIDR text, ...]}
//   "vpc_changes":   {VPC key: {"gw_name": text, "snat": bool, "advertisement": bool}}
// where a VPC key is the account id, the region and the VPC id joined by "-". A record without
// "vpc_changes" is of the older form, whose "gw_adv_cidr" may be missing too (read as empty).
class RecordCheck {
  public:
    explicit RecordCheck(const std::string &account_id) {
        std::string vpc_key = S(xvb::attr_of("re", "escape")(account_id)) + "-" + xva::REGION + "-" + xva::VPC_ID;
        vpc_key_ = vpc_key;
        static_key_ = vpc_key + "-" + ATTACHMENT + "-" + TGW_RTB;
        propagated_key_ = vpc_key + "(-" + ATTACHMENT + ")?";
    }

    // What is wrong with the record, or "" when a revert can use it.
    std::string problem(py::handle record) const {
        if (!xvb::is_dict(record)) return "its top level is not a mapping";
        bool current = xvb::has(record, VPC_CHANGES);
        for (py::handle k : record) {
            std::string name = S(k);
            bool known = name == VPC_CHANGES;
            for (const char *m : REVERT_MEMBERS) known = known || name == m;
            if (!known) return "it holds the unknown member " + shown(k);
        }
        for (const char *m : REVERT_MEMBERS) {
            bool optional = !current && std::string(m) == "gw_adv_cidr";
            if (!xvb::has(record, m)) {
                if (optional) continue;
                return std::string("its member \"") + m + "\" is missing";
            }
            if (!xvb::is_dict(record[py::str(m)])) return std::string("its member \"") + m + "\" is not a mapping";
        }
        std::string why;
        for (auto e : dict_of(record, "vpcid-tf-size"))
            if (!is_size(e.second)) return at("vpcid-tf-size", e.first) + " is not a size in bytes (an integer from 0)";
        for (auto e : dict_of(record, "static")) {
            if (!key_has_form(static_key_, e.first)) return at("static", e.first) + " is not a key of this account's routes";
            if (!(why = cidr_list_problem(e.second)).empty()) return at("static", e.first) + why;
        }
        for (auto e : dict_of(record, "propagated")) {
            if (!key_has_form(propagated_key_, e.first))
                return at("propagated", e.first) + " is not a key of this account's VPCs";
            if (!xvb::is_list(e.second)) return at("propagated", e.first) + " is not a list";
            size_t i = 0;
            for (py::handle p : e.second) {
                std::string where = at("propagated", e.first) + "[" + std::to_string(i++) + "]";
                if (!xvb::is_dict(p)) return where + " is not a mapping";
                py::object rtb = xvb::get(p, "TransitGatewayRouteTableId");
                if (!xva::has_form(TGW_RTB, rtb)) return where + " has no TransitGatewayRouteTableId of the form tgw-rtb-...";
                if (!xvb::is_str(xvb::get(p, "State"))) return where + " has no State text";
            }
        }
        if (xvb::has(record, "gw_adv_cidr"))
            for (auto e : dict_of(record, "gw_adv_cidr"))
                if (!(why = cidr_list_problem(e.second)).empty()) return at("gw_adv_cidr", e.first) + why;
        if (!current) return "";
        if (!xvb::is_dict(record[py::str(VPC_CHANGES)]))
            return std::string("its member \"") + VPC_CHANGES + "\" is not a mapping";
        for (auto e : dict_of(record, VPC_CHANGES)) {
            std::string where = at(VPC_CHANGES, e.first);
            if (!key_has_form(vpc_key_, e.first)) return where + " is not a key of this account's VPCs";
            if (!xvb::is_dict(e.second)) return where + " is not a mapping";
            if (!is_nonempty_text(xvb::get(e.second, "gw_name"))) return where + " has no gw_name text";
            for (const char *flag : {"snat", "advertisement"})
                if (!xvb::is_bool(xvb::get(e.second, flag))) return where + " has no " + flag + " true or false";
        }
        return "";
    }

  private:
    static constexpr const char *ATTACHMENT = "tgw-attach-[0-9a-f]{8,17}";
    static constexpr const char *TGW_RTB = "tgw-rtb-[0-9a-f]{8,17}";
    std::string vpc_key_, static_key_, propagated_key_;

    // A member known to be a mapping.
    static py::dict dict_of(py::handle record, const char *member) {
        return py::reinterpret_borrow<py::dict>(record[py::str(member)]);
    }

    // A value as the line shows it: its repr, cut to a readable length.
    static std::string shown(py::handle v) { return xvb::shown_value(v); }
    static std::string at(const char *member, py::handle key) { return std::string(member) + "[" + shown(key) + "]"; }

    static bool key_has_form(const std::string &pattern, py::handle key) { return xva::has_form(pattern.c_str(), key); }

    // A size in bytes: an integer from 0, small enough for the file system's sizes.
    static bool is_size(py::handle v) {
        if (!PyLong_Check(v.ptr()) || xvb::is_bool(v)) return false;
        return PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GE) == 1 &&
               PyObject_RichCompareBool(v.ptr(), py::int_(1LL << 62).ptr(), Py_LE) == 1;
    }

    // A CIDR text ("10.1.0.0/16", "2600:1f18::/56"): an address, "/" and a prefix length.
    static bool is_cidr(py::handle v) {
        if (!xvb::is_str(v) || S(v).find('/') == std::string::npos) return false;
        return xvb::guard_only(xvb::builtin("ValueError"),
                               [&] { xvb::attr_of("ipaddress", "ip_network")(v, "strict"_a = false); }, [](py::object) {});
    }

    // " ..." saying why the value is not a list of CIDR texts, or "".
    static std::string cidr_list_problem(py::handle v) {
        if (!xvb::is_list(v)) return " is not a list of CIDR texts";
        size_t i = 0;
        for (py::handle c : v) {
            if (!is_cidr(c)) return "[" + std::to_string(i) + "] " + shown(c) + " is not a CIDR text";
            ++i;
        }
        return "";
    }
};

// Whether the record holds nothing to revert: every member empty.
bool record_empty(Account &acc) {
    for (auto member : acc.revertInfo)
        if (py::len(member.second) != 0) return false;
    return true;
}

// Stores the account's revert record before the next change (a forward run, and a revert that
// notes what it put back; Terraform skips the write in dry run). A forward run keeps no empty
// record: one that holds nothing (no VPC reached a change, or the only ones that had an entry were
// skipped before their first change) is not written, and the file this run wrote earlier goes, so the
// next forward run is not told to revert first. The gate let the run in without a record, so a file
// there is this run's own.
void store_record(Run &run, Account &acc) {
    if (!run.revert && record_empty(acc)) {
        if (!run.dry_run && xvb::truthy(run.tf.attr("isRevertInfoExist")())) run.tf.attr("deleteRevertInfo")();
        return;
    }
    run.tf.attr("storeRevertInfo")(acc.revertInfo);
}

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
    const std::string gw = S(v.gw_name);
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
            log().info("- Configure " + gw + " with advertised cidrs " + S(vpc_cidrs_str));
        } else {
            log().error("- Failed to find split cidr for " + S(vpc_cidrs));
            vpc_cidrs_str = py::str(join(vpc_cidrs, ","));
        }
    } else if (use_yaml) {
        vpc_cidrs_str = py::str(join(yaml_adv, ","));
        log().info("- Configure " + gw + " with advertised cidrs " + S(vpc_cidrs_str));
    } else {
        log().info("- Configure " + gw + " with advertised cidrs " + join(vpc_cidrs, ","));
        if (xvb::truthy(v.vpcCidrRecord.attr("isAllCidrsInVpc")()))
            log().info("  Set advertized cidrs to None to advertise all VPC cidrs");
        else
            vpc_cidrs_str = py::str(join(vpc_cidrs, ","));
    }
    if (run.dry_run) return true;
    record_change(run, acc, v, "advertisement");
    return controller_step("advertised CIDRs of " + gw, [&] {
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
    py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.data);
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

// The VPC's Terraform file in the account folder.
std::string tf_path(Account &acc, Vpc &v) { return acc.target_location + "/" + v.tf_name; }

// Everything that can stop the VPC without a change, settled before the first one: its files, its
// gateway names and the gateway's place in the controller's listing. False (logged) when it stops.
bool may_cut_over(Run &run, Account &acc, Region &reg, Vpc &v) {
    std::string path = tf_path(acc, v);
    std::string unsafe = unsafe_vpc_files(acc, v);
    if (!unsafe.empty()) {
        log().error("  **Error** " + unsafe + "; nothing is written, " + v.id + " is skipped");
        return false;
    }
    if (!xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) {
        log().error("  **Error** " + path + " NOT found, " + v.id + " is skipped");
        return false;
    }
    if (!xvb::truthy(run.common.attr("isBeforeTrafficCutover")(path))) {
        log().error("**Error** Cannot perform xv.traffic_cutover for " + v.id +
                    " because the traffic_cutover attribute is already set to true in " + v.tf_name +
                    " and without a revert.json. Most likely this VPC has been migrated and xv.cleanup has been done.");
        // what the operator can do here (the cleanup that text names belongs to the wider platform)
        log().error("  " + v.id + " was cut over by an earlier run: put that run's revert.json back in " +
                    S(run.tf.attr("tmp")) + " and run --revert to put the VPC back, or, once its subnets are on " +
                    "their original route tables, set the traffic_cutover line of " + v.tf_name + " back to false");
        return false;
    }
    if (!gateway_names(run, reg, v)) return false;
    if (run.listing_failed) {
        log().error("  **Error** the controller's gateway listing failed, " + v.id + " is skipped");
        return false;
    }
    if (!run.spoke_gw_adv_cidr.contains(v.gw_name)) {
        log().error("  **Error** " + S(v.gw_name) + " not found in controller, " + v.id + " is skipped");
        return false;
    }
    return true;
}

// The VPC's entry in the record, before anything of it changes: the size its Terraform file will have
// once flipped, stored before the flip, so a kill between the two leaves a record that cuts the
// flipped file back exactly (a file still reading false is left as it is).
void record_vpc(Run &run, Account &acc, Vpc &v) {
    acc.revertInfo["vpcid-tf-size"][py::str(tf_path(acc, v))] = run.tf.attr("cutoverFileSize")(v.tf_name);
    vpc_changes(acc, v);
    store_record(run, acc);
}

// Takes the entry of a VPC left before its first change out of the record again.
void forget_vpc(Run &run, Account &acc, Vpc &v) {
    py::dict sizes = acc.revertInfo["vpcid-tf-size"];
    if (sizes.contains(py::str(tf_path(acc, v)))) sizes.attr("pop")(py::str(tf_path(acc, v)));
    py::dict changes = acc.revertInfo[VPC_CHANGES];
    if (changes.contains(py::str(v.key))) changes.attr("pop")(py::str(v.key));
    store_record(run, acc);
}

// The Terraform file enters the cut-over state (its size was recorded by record_vpc).
void enter_cutover_state(Run &run, Account &acc, Region &reg, Vpc &v) {
    run.tf.attr("updateTrafficCutover")(py::dict("vpc_id"_a = v.id, "region"_a = reg.name, "traffic_cutover"_a = true));
    run.tf.attr("storeFileSize")(v.tf_name, acc.revertInfo);
    store_record(run, acc);
}

// The spoke gateway's SNAT, as the VPC's options ask. False when the controller refused it.
bool configure_snat(Run &run, Account &acc, Vpc &v) {
    py::object y = v.vpcYaml;
    bool custom_single = xvb::truthy(xvb::get(y, "customized_single_ip_snat"));
    bool egress = xvb::truthy(xvb::get(y, "enable_spoke_egress"));
    if ((custom_single || egress) && !run.dry_run) record_change(run, acc, v, "snat");
    return controller_step("SNAT of " + S(v.gw_name), [&] {
        if (custom_single)
            run.sw.attr("configureCustomSingleIpSnat")(v.vpc, y, run.api_ep_url, run.CID, v.gw_name);
        else if (egress && xvb::truthy(xvb::get(y, "snat_policies")))
            run.sw.attr("configureCustomSnat")(v.vpc, y, run.api_ep_url, run.CID, v.gw_name);
        else if (egress)
            run.sw.attr("enableSingleIPSnat")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = v.gw_name);
    });
}

// Subnet id -> zone letter of every subnet of the VPC.
py::dict subnet_zones(Region &reg, Vpc &v) {
    py::dict zones;
    py::list filters, ids;
    ids.append(py::str(v.id));
    filters.append(py::dict("Name"_a = "vpc-id", "Values"_a = ids));
    py::object pages = reg.ec2_client.attr("get_paginator")("describe_subnets").attr("paginate")("Filters"_a = filters);
    for (py::handle page : pages)
        for (py::handle s : page["Subnets"]) zones[s["SubnetId"]] = xva::zone_letter(s["AvailabilityZone"]);
    return zones;
}

// What the association switch would leave on its original route table with the maps the cut-over
// library filled, each named ("" when nothing): a subnet association or the main association of a
// table the target map has no key for (the whole-table switch), or, where the VPC asks for per-zone
// tables, the main association of a table without its main key and a subnet without the key of its
// table and zone (keys split at "_" as the per-zone switch splits them). A gateway (edge)
// association, neither a subnet's nor the main one, moves with a table that is mapped and otherwise
// stays where it is: it never holds a VPC back.
std::string unmapped(Region &reg, Vpc &v) {
    const bool per_zone = xvb::truthy(xvb::get(v.vpcYaml, "az_affinity"));
    py::set main_keys, zone_keys;  // table; (table, zone)
    for (auto e : v.rtb_target_rtb_map) {
        py::list parts = py::str(e.first).attr("split")("_");
        if (py::len(parts) > 1)
            zone_keys.add(py::make_tuple(parts[0], parts[1]));
        else
            main_keys.add(parts[0]);
    }
    py::dict zones = per_zone ? subnet_zones(reg, v) : py::dict();
    std::vector<std::string> missing;
    for (auto e : v.rtb_assocs_map) {
        py::object table = py::reinterpret_borrow<py::object>(e.first);
        if (!per_zone) {
            if (v.rtb_target_rtb_map.contains(table)) continue;
            for (py::handle a : e.second)
                if (!xvb::get(a, "SubnetId").is_none() || xvb::truthy(xvb::get(a, "Main"))) {
                    missing.push_back("the associations of " + S(table));
                    break;
                }
            continue;
        }
        for (py::handle a : e.second) {
            py::object sid = xvb::get(a, "SubnetId");
            if (sid.is_none()) {
                // the main-table designation moves with the main key; a gateway (edge) association of
                // any table has no zone and stays where it is in a per-zone switch
                if (xvb::truthy(xvb::get(a, "Main")) && !main_keys.contains(table))
                    missing.push_back("the main association of " + S(table));
            } else if (!zones.contains(sid)) {
                missing.push_back(S(sid) + " of " + S(table) + " (its availability zone is not listed)");
            } else if (!zone_keys.contains(py::make_tuple(table, zones[sid]))) {
                missing.push_back(S(sid) + " of " + S(table) + " in AZ " + S(zones[sid]));
            }
        }
    }
    std::string named;
    const size_t shown_at_most = 5;
    for (size_t i = 0; i < missing.size() && i < shown_at_most; ++i) named += (i ? ", " : "") + missing[i];
    if (missing.size() > shown_at_most) named += " and " + std::to_string(missing.size() - shown_at_most) + " more";
    return named;
}

// The route-table mapping of the cut-over library, before any change of the VPC: false (logged) when
// the library logged an error or its maps leave a subnet, or the VPC's main-table designation, without
// a staged table, since the switch would then leave it on its original table while the VPC's traffic
// moves on without the transit-gateway routes.
bool map_route_tables(Run &run, Region &reg, Vpc &v) {
    ErrorCounter mapping_errors;
    v.stagedRtLst = run.sw.attr("discoverRoutingTable")(false, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, reg.entry);
    if (mapping_errors.errors() != 0) {
        log().error("  **Error** the route tables of " + v.id + " could not be mapped to their staged copies; " + v.id +
                    " is skipped and left as it is");
        return false;
    }
    std::string missing = unmapped(reg, v);
    if (missing.empty()) return true;
    const bool per_zone = xvb::truthy(xvb::get(v.vpcYaml, "az_affinity"));
    log().error("  **Error** " + v.id + (per_zone ? " asks for a staged route table per availability zone (az_affinity)"
                                                  : " asks for a staged copy of each route table") +
                ", but the route-table map has none for " + missing + "; " + v.id + " is skipped and left as it is");
    return false;
}

// The subnet associations moved to the staged copies of the route-table map. Traffic must not
// lose its transit-gateway routes while a subnet may still use its original table, so false when the
// switch logged an error. The revert finds the moved associations on the staged copies, so the
// switch needs nothing more in the record.
bool switch_subnets(Run &run, Region &reg, Vpc &v) {
    ErrorCounter switch_errors;
    if (xvb::truthy(xvb::get(v.vpcYaml, "az_affinity"))) {
        py::object mainRtb = run.aws.attr("updateSubnetAssociationWithAz")(
            false, reg.ec2_client, reg.name, reg.regionAlias, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);
        run.aws.attr("updateImplicitSubnetAssociation")(false, reg.ec2_client, reg.name, reg.regionAlias, v.vpc,
                                                        v.rtb_target_rtb_map, v.vpcYaml, mainRtb);
    } else {
        run.aws.attr("updateSubnetAssociation")(false, reg.ec2_client, reg.name, reg.regionAlias, v.id,
                                                v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);
    }
    return switch_errors.errors() == 0;
}

// The forward run of one VPC: each step that fails ends the VPC's cut-over with an ERROR line. The
// VPC's CIDRs (which hand its options to the cut-over library) and its route-table mapping come
// before its first change, so a VPC whose maps would leave a subnet behind is left untouched.
void forward_vpc(Run &run, Account &acc, Region &reg, Vpc &v) {
    vpc_prologue(run, acc, reg, v);
    if (!may_cut_over(run, acc, reg, v)) return;
    record_vpc(run, acc, v);
    vpc_cidrs(run, reg, v);
    if (!map_route_tables(run, reg, v)) {
        forget_vpc(run, acc, v);
        return;
    }
    enter_cutover_state(run, acc, reg, v);
    if (!configure_snat(run, acc, v)) {
        log().error("  **Error** " + v.id + ": the rest of its cut-over is skipped");
        return;
    }
    if (!switch_subnets(run, reg, v)) {
        log().error("  **Error** " + v.id + ": its subnets were not all switched, the rest of its cut-over is "
                    "skipped");
        return;
    }
    // Detach and re-attach; a refused re-attach keeps the transit-gateway routes.
    if (xvb::truthy(run.args.attr("az_affinity")) && !reattach(run, v)) {
        log().error("  **Error** " + v.id + ": transit-gateway routes are not withdrawn, the rest of its cut-over "
                    "is skipped");
        return;
    }
    if (!advertise(run, acc, reg, v)) {
        log().error("  **Error** " + v.id + ": the rest of its cut-over is skipped");
        return;
    }
    delay(run, v);
    withdraw_tgw_routes(run, acc, reg, v);
}

// ---- revert of one VPC ------------------------------------------------------------------------

// Whether a key of the revert record names an entry of this VPC: its own key, or its key followed by
// "-" and the attachment (and route table) the entry was withdrawn from. A plain prefix test would
// also take the entries of a VPC whose id merely begins with this one's.
bool entry_of(const std::string &entry, const std::string &vpc_key) {
    return entry == vpc_key || entry.rfind(vpc_key + "-", 0) == 0;
}

// Whether a map of the revert record holds entries of this VPC.
bool has_entries_of(py::handle members, const std::string &key) {
    for (py::handle k : members)
        if (entry_of(S(k), key)) return true;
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

// Cuts the Terraform file back to its size at the cut-over (or, for a file edited since, takes the
// cut-over's association blocks out of it and keeps the edits), then sets its line to false. A file
// whose blocks cannot be told apart from an edit is left as it is, its flag line too, with an ERROR
// that keeps the record for another revert: a flag set back to false over blocks left in the file would
// let the next revert pass them over. False (logged) when the VPC is left alone: no size recorded, or a
// file that cannot be written.
bool restore_tf_file(Run &run, Account &acc, Region &reg, Vpc &v) {
    std::string path = tf_path(acc, v);
    py::object sizes = acc.revertInfo["vpcid-tf-size"];
    if (!sizes.contains(py::str(path))) {
        // A VPC the forward run never reached has nothing to put back; one whose changes the record
        // holds keeps the record (the account folder was likely given by another text than at the
        // cut-over, which the size's key holds).
        if (has_entries_of(acc.revertInfo["static"], v.key) || has_entries_of(acc.revertInfo["propagated"], v.key) ||
            (acc.revertInfo.contains(VPC_CHANGES) && has_entries_of(acc.revertInfo[VPC_CHANGES], v.key)))
            log().error("  **Error** revert.json holds changes of " + v.id + " but no size of " + path + "; " + v.id +
                        " is left untouched and the record is kept");
        else
            log().warning("  **Alert** no size of " + path + " recorded in revert.json, " + v.id + " is left untouched");
        return false;
    }
    std::string unsafe = unsafe_vpc_files(acc, v);
    if (!unsafe.empty()) {
        log().error("  **Error** " + unsafe + "; nothing is written, " + v.id + " is skipped");
        return false;
    }
    if (xvb::truthy(xvb::attr_of("os.path", "isfile")(path))) {
        // The recorded size is that of the file in the cut-over state; a file that reads false was
        // never flipped, or an earlier revert already set it back, and stays as it is.
        if (xvb::truthy(run.common.attr("isBeforeTrafficCutover")(path))) {
            log().info("- " + path + " already reads traffic_cutover = false, left as it is");
        } else {
            py::object back = run.tf.attr("revertFile")(v.tf_name, acc.revertInfo);
            if (run.dry_run || xvb::truthy(back))
                run.tf.attr("updateTrafficCutover")(
                    py::dict("vpc_id"_a = v.id, "region"_a = reg.name, "traffic_cutover"_a = false));
        }
    } else {
        // The AWS side is still restored; the error keeps revert.json for another revert.
        log().error("  **Error** " + path + " NOT found, it cannot be reverted");
    }
    return true;
}

// The subnets back on their original route tables (those still on a staged copy).
void restore_subnet_associations(Run &run, Region &reg, Vpc &v) {
    v.stagedRtLst = run.sw.attr("discoverRoutingTable")(true, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map, reg.entry);
    if (xvb::truthy(xvb::get(v.vpcYaml, "az_affinity")))
        run.aws.attr("revertSubnetAssociationWithAz")(reg.ec2_client, v.vpc, v.rtb_target_rtb_map, v.rtb_assocs_map);
    else
        run.aws.attr("updateSubnetAssociation")(true, reg.ec2_client, reg.name, reg.regionAlias, v.id,
                                                v.rtb_target_rtb_map, v.rtb_assocs_map, v.vpcYaml);
}

// The transit-gateway routes and propagations, as recorded; what is in place already is passed over.
void restore_tgw_routes(Run &run, Account &acc, Region &reg, Vpc &v) {
    if (has_entries_of(acc.revertInfo["static"], v.key)) {
        py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.data);
        run.aws.attr("mgmtTgwAttachmentStaticRoute")(true, acc.revertInfo["static"], v.key, diy, v.vpc, reg.tgwInRegion);
    }
    if (has_entries_of(acc.revertInfo["propagated"], v.key)) {
        py::object diy = run.common.attr("getDiyEc2Client")(reg.ec2_client, reg.entry, run.data);
        run.aws.attr("mgmtTgwAttachementPropagatedRoute")(true, acc.revertInfo["propagated"], v.key, diy, v.vpc,
                                                          reg.tgwInRegion);
    }
}

// The advertised CIDRs recorded at the cut-over, for a gateway whose advertisement the forward run
// changed (a dry run shows them only).
void restore_advertisement(Run &run, Account &acc, Vpc &v) {
    const std::string gw = S(v.gw_name);
    if (!to_put_back(acc, v, "advertisement")) {
        log().info("- " + gw + " advertised cidrs were not changed by the cut-over or are back already");
        return;
    }
    py::object adv = acc.revertInfo["gw_adv_cidr"];
    std::string cidrs_str = adv.contains(v.gw_name) ? join(adv[v.gw_name], ",") : "";
    log().info("- Revert " + gw + " advertised cidrs to " + cidrs_str);
    if (run.dry_run) return;
    bool ok = controller_step("advertised CIDRs of " + gw, [&] {
        run.qv.attr("edit_gw_adv_cidr")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID, "gw_name"_a = v.gw_name,
                                        "cidrs"_a = cidrs_str);
    });
    if (ok) put_back(run, acc, v, "advertisement");
}

// The SNAT removed, for a gateway whose SNAT the forward run set.
void remove_snat(Run &run, Account &acc, Vpc &v) {
    if (!to_put_back(acc, v, "snat")) return;
    bool ok = controller_step("SNAT removal of " + S(v.gw_name), [&] {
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

// The revert of one VPC: every step puts back what the record says, so a step that fails is logged
// and the next one still runs.
void revert_vpc(Run &run, Account &acc, Region &reg, Vpc &v) {
    vpc_prologue(run, acc, reg, v);
    if (!restore_tf_file(run, acc, reg, v)) return;
    if (!gateway_names(run, reg, v)) return;
    restore_subnet_associations(run, reg, v);
    // Detach and re-attach; a refusal is logged and the restore goes on, since every later step puts back more.
    if (xvb::truthy(run.args.attr("az_affinity"))) reattach(run, v);
    restore_tgw_routes(run, acc, reg, v);
    delay(run, v);
    restore_advertisement(run, acc, v);
    if (run.dry_run) return;
    remove_snat(run, acc, v);
}

// ---- accounts and regions -------------------------------------------------------------------

void walk_region(Run &run, Account &acc, py::object region_entry) {
    xvb::Place working_in("region " + xvb::str(region_entry["region"]));
    Region reg;
    reg.entry = region_entry;
    reg.name = S(region_entry["region"]);
    run.common.attr("logRegionHeader")(region_entry);
    py::object ec2 = run.common.attr("get_ec2_resource_handler")(reg.name, acc.creds);
    reg.ec2_client = ec2.attr("meta").attr("client");
    reg.tgwInRegion = run.common.attr("getTgwInGivenRegion")(region_entry, run.data, acc.account_id);
    reg.managedTgw = run.common.attr("getManagedTgwFlag")(acc.entry);
    std::string alias = reg.name;
    for (char &c : alias)
        if (c == '-') c = '_';
    reg.regionAlias = "spoke_" + alias;
    reg.vpcsInRegionObj = run.common.attr("getVpcsInRegion")(region_entry);

    // The VPCs of the listing the walk takes (every one, or those the YAML lists), known before the
    // first, so that an error that ends the run can name those it did not reach.
    std::vector<py::object> walked;
    std::vector<std::string> ids;
    for (py::handle vpc : ec2.attr("vpcs").attr("all")()) {
        std::string id = S(vpc.attr("id"));
        if (xvb::truthy(reg.vpcsInRegionObj) && !reg.vpcsInRegionObj.contains(py::str(id))) continue;
        walked.push_back(py::reinterpret_borrow<py::object>(vpc));
        ids.push_back(id);
    }
    std::vector<std::string> named;  // an id of no known form is skipped when reached, and never named
    for (const std::string &id : ids) named.push_back(xva::has_form(xva::VPC_ID, py::str(id)) ? id : "");
    xva::vpcs_to_walk(run, named);
    for (size_t i = 0; i < walked.size(); ++i) {
        xva::vpc_at_work(run, i);
        Vpc v;
        v.vpc = walked[i];
        v.id = ids[i];
        if (!xva::has_form(xva::VPC_ID, py::str(v.id))) {
            log().error("  **Error** EC2 listed a VPC id " + xvb::repr(py::str(v.id)) + " of no known form, skipped");
            continue;
        }
        v.tf_name = "aws-" + reg.name + "-" + v.id + ".tf";
        v.key = acc.account_id + "-" + reg.name + "-" + v.id;
        if (run.revert) {
            ErrorCounter vpc_errors;
            revert_vpc(run, acc, reg, v);
            if (vpc_errors.errors() == 0)
                run.restored.push_back({v.key, tf_path(acc, v), v.gw_name ? v.gw_name : py::none()});
        } else {
            forward_vpc(run, acc, reg, v);
        }
        if (!run.revert) store_record(run, acc);
    }
    xva::vpc_at_work(run, walked.size());
    if (!run.revert) store_record(run, acc);
}

// The files the run writes in the account folder (`tmp`: its work folder), each checked before the
// account's first change. The note of the script appends is no gate (Terraform alerts about a note it
// cannot use and goes on); a revert does not write the work folder's association scripts (a link in
// place of one is an ERROR naming it, and the rest of the account is restored).
std::vector<std::string> written_files(const Run &run, const Account &acc, const std::string &tmp) {
    std::vector<std::string> files{tmp, tmp + "/" + REVERT_JSON, acc.target_location + "/terraform-import-associations.sh"};
    if (!run.revert) {
        files.push_back(tmp + "/terraform-undo-import-associations.sh");
        files.push_back(tmp + "/terraform-import-associations.sh");
    }
    return files;
}

// The controller's gateway listing (advertised CIDRs by gateway), read once for the run. A refused
// listing stops every forward VPC; a revert does not need it.
void read_gateway_listing(Run &run) {
    if (!run.spoke_gw_adv_cidr.is_none()) return;
    py::object m = py::none();
    xvb::guard([&] { m = run.qv.attr("get_spoke_gw_adv_cidr")("api_endpoint_url"_a = run.api(), "CID"_a = run.CID); },
               [&](py::object e) { m = py::none(); log().warning("  " + S(e)); });
    if (!xvb::is_dict(m)) {
        if (run.revert)
            log().warning("  **Alert** the controller's gateway listing failed");
        else
            log().error("  **Error** the controller's gateway listing failed; no VPC is cut over");
        run.listing_failed = true;
        m = py::dict();
    }
    run.spoke_gw_adv_cidr = m;
}

// The stored revert record of a revert, read and checked whole before anything changes. False
// (logged at ERROR, the file kept as it is) when it cannot be read or a revert cannot use it.
bool read_record(Run &run, Account &acc) {
    const std::string named = "**Error** revert.json of account " + acc.account_id + " (" + S(run.tf.attr("tmp")) +
                              "/" + REVERT_JSON + ")";
    py::object stored;
    bool read = xvb::guard([&] { stored = run.tf.attr("readRevertInfo")(); },
                           [&](py::object e) { log().error(named + " cannot be read: " + xvb::one_line(e)); });
    if (!read) return false;
    if (!xvb::is_dict(stored)) {
        log().error(named + " is not a map");
        return false;
    }
    std::string problem = RecordCheck(acc.account_id).problem(stored);
    if (!problem.empty()) {
        log().error(named + " cannot be used: " + problem + "; nothing is reverted and the file is kept as it is");
        return false;
    }
    acc.revertInfo = py::reinterpret_borrow<py::dict>(stored);
    if (!xvb::has(acc.revertInfo, "gw_adv_cidr")) acc.revertInfo["gw_adv_cidr"] = py::dict();
    return true;
}

// The account's revert record: a fresh one for a forward run, the stored one (read already) for a
// revert. The work folder's association scripts are made whole first (an append a kill cut short is
// cut away), then the scripts of an earlier run go.
void prepare_record(Run &run, Account &acc) {
    run.tf.attr("mendAssociationScripts")();
    run.tf.attr("deleteSubnetAssociationTf")();
    if (run.revert) return;
    acc.revertInfo = fresh_revert_record();
    run.tf.attr("deleteUndoSubnetAssociationTf")();
}

// Walks the account's regions, the AWS operations storing the record through Aws.RecordKeeper before
// each change they make. Returns the number of ERROR lines logged meanwhile.
size_t walk_regions(Run &run, Account &acc) {
    py::dict record = acc.revertInfo;
    py::object tf = run.tf;
    size_t errors = 0;
    xva::with_record_keeper(run.aws, py::cpp_function([record, tf]() { tf.attr("storeRevertInfo")(record); }), [&] {
        ErrorCounter counter;
        xva::walk_regions_of(run, [&](py::object region) { walk_region(run, acc, region); });
        errors = counter.errors();
    });
    return errors;
}

// Takes out of the revert record the entries of the VPCs the revert put back; an advertised-CIDR entry
// goes with the last VPC whose gateway it is.
void drop_restored(Run &run, Account &acc) {
    py::dict record = acc.revertInfo;
    for (const RestoredVpc &r : run.restored) {
        py::dict sizes = record["vpcid-tf-size"];
        if (sizes.contains(py::str(r.tf_path))) sizes.attr("pop")(py::str(r.tf_path));
        for (const char *member : {"static", "propagated"}) {
            py::dict entries = record[member];
            py::list gone;
            for (auto e : entries)
                if (entry_of(S(e.first), r.key)) gone.append(e.first);
            for (py::handle k : gone) entries.attr("pop")(k);
        }
        if (record.contains(VPC_CHANGES)) {
            py::dict changes = record[VPC_CHANGES];
            if (changes.contains(py::str(r.key))) changes.attr("pop")(py::str(r.key));
        }
    }
    py::set gateways_left;
    if (record.contains(VPC_CHANGES))
        for (auto e : py::reinterpret_borrow<py::dict>(record[VPC_CHANGES]))
            gateways_left.add(xvb::get(e.second, "gw_name"));
    py::dict adv = record["gw_adv_cidr"];
    for (const RestoredVpc &r : run.restored)
        if (xvb::is_str(r.gw_name) && adv.contains(r.gw_name) && !gateways_left.contains(r.gw_name))
            adv.attr("pop")(r.gw_name);
}

// The entries the record still holds, each as member[key].
std::vector<std::string> entries_left(Account &acc) {
    std::vector<std::string> left;
    for (auto member : acc.revertInfo)
        for (auto e : py::reinterpret_borrow<py::dict>(member.second))
            left.push_back(S(member.first) + "[" + xvb::repr(e.first) + "]");
    return left;
}

using xva::store_named;

// The end of an account. A revert takes the entries of the VPCs it put back out of the record; what
// is left (a VPC that logged an error, VPCs or regions the YAML no longer walks) stays in the record,
// locally and in the store, for another revert; the record goes only once it is empty. --s3backup
// archives the folder.
//
// A revert that empties the record leaves the store as it leaves the folder: where the YAML names a
// store, the folder is archived first (as --s3backup does), so the store's copies of the files it put
// back read as they do now and the next --s3download run finds the VPCs not cut over; then the
// record's copy in the store goes, and the local record last. A kill between the two leaves the local
// record, and the next --revert finishes; the store's copy never outlives the local one.
void close_account(Run &run, Account &acc, size_t errors) {
    bool keep = false;
    if (run.revert) {
        drop_restored(run, acc);
        std::vector<std::string> left = entries_left(acc);
        keep = !left.empty() || errors > 0;
        if (errors > 0) {
            log().warning("  **Alert** revert.json of account " + acc.account_id + " is kept: " +
                          std::to_string(errors) + " error(s) were logged during its revert");
        } else if (!left.empty()) {
            std::string named;
            for (const std::string &e : left) named += (named.empty() ? "" : ", ") + e;
            log().error("  **Error** revert.json of account " + acc.account_id + " (" + S(run.tf.attr("tmp")) + "/" +
                        REVERT_JSON + ") is kept with what this revert did not restore (VPCs or regions it did not " +
                        "walk): " + named + "; a --revert with a YAML that lists them restores them");
        }
        if (keep) store_record(run, acc);
    }
    const bool finished = run.revert && !keep;
    size_t archive_errors = 0;
    if (run.s3backup || (finished && !run.dry_run && store_named(run))) {
        ErrorCounter counter;
        run.aws.attr("uploadAllFiles")("switch", run.data, acc.target_location);
        archive_errors = counter.errors();
    }
    if (finished && archive_errors > 0) {
        // the store's copies of the files put back would still read as before the revert, and only the
        // record can tell the next --revert to bring them in line
        log().error("  **Error** revert.json of account " + acc.account_id + " (" + S(run.tf.attr("tmp")) + "/" +
                    REVERT_JSON + ") is kept, here and in the store: the account folder could not be archived " +
                    "in the store; a --revert once the store takes the upload archives it and removes the record");
        return;
    }
    if (finished) {
        run.aws.attr("deleteBucketObj")(run.data, acc.target_location, "terraform-import-associations.sh");
        run.aws.attr("deleteBucketObj")(run.data, acc.target_location,
                                        S(run.Globals.attr("getRelativeTmpPath")()) + "/" + REVERT_JSON);
        run.tf.attr("deleteRevertInfo")();
    }
}

// Whether a VPC's options make its association switch read discovery.json: with az_affinity for the
// main route table's members (either direction), with import_resources for the subnet names (the
// forward run only: a revert writes no association blocks).
bool reads_discovery(Run &run, Account &acc, py::handle vpcsInRegion, const std::string &vpc_id) {
    py::object options = xva::vpc_options(run, acc, vpcsInRegion, py::str(vpc_id));
    if (xvb::truthy(xvb::get(options, "az_affinity"))) return true;
    return !run.revert && xvb::truthy(xvb::get(options, "import_resources"));
}

// The ids of the VPCs of a region whose file size the revert record holds: the VPCs a revert acts on.
std::vector<std::string> recorded_vpcs(Account &acc, const std::string &region) {
    std::vector<std::string> ids;
    const std::string head = acc.target_location + "/aws-" + region + "-", tail = ".tf";
    for (auto e : py::reinterpret_borrow<py::dict>(acc.revertInfo["vpcid-tf-size"])) {
        std::string path = S(e.first);
        if (path.size() > head.size() + tail.size() && path.rfind(head, 0) == 0 &&
            path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            ids.push_back(path.substr(head.size(), path.size() - head.size() - tail.size()));
    }
    return ids;
}

// Whether the run reads the account's discovery.json: some VPC it will act on (a forward run: those the
// YAML lists, or every VPC of a region that lists none; a revert: those of the record the YAML walks)
// has options that make its association switch read it.
bool account_reads_discovery(Run &run, Account &acc) {
    for (py::handle region : acc.entry["regions"]) {
        py::dict listed = run.common.attr("getVpcsInRegion")(region);
        const std::string name = S(region["region"]);
        if (run.revert) {
            for (const std::string &id : recorded_vpcs(acc, name))
                if ((py::len(listed) == 0 || listed.contains(py::str(id))) && reads_discovery(run, acc, listed, id))
                    return true;
        } else if (py::len(listed) == 0) {
            if (reads_discovery(run, acc, listed, "")) return true;
        } else {
            for (auto e : listed)
                if (reads_discovery(run, acc, listed, S(e.first))) return true;
        }
    }
    return false;
}

// The account's discovery record, where the run reads it: it parses to a mapping, or the account is
// left with one ERROR naming the file before it changes. A run that has changed nothing yet ends
// there with status 1; after an earlier account changed, the other accounts go on (status 40).
bool discovery_record_usable(Run &run, Account &acc) {
    if (!account_reads_discovery(run, acc)) return true;
    std::string path = S(run.tf.attr("tmp")) + "/discovery.json";
    const std::string left = "; account " + acc.account_id + " is left as it is";
    py::object stored;
    bool read = xvb::guard([&] { stored = run.tf.attr("readDiscoveryInfo")(); }, [&](py::object e) {
        log().error("**Error** " + path + " cannot be read: " + xvb::one_line(e) + left);
    });
    if (read && !xvb::is_dict(stored)) {
        log().error("**Error** " + path + " does not hold a mapping at its top level" + left);
        read = false;
    }
    if (!read && !run.changed) xvb::sys_exit(1);
    return read;
}

// One account: its folder opened and checked again after a download, the gate of its revert record,
// then every region forward or back.
void walk_account(Run &run, py::object entry) {
    xvb::Place working_in("account " + xvb::str(entry["account_id"]));
    Account acc;
    auto written = [&](const std::string &tmp) { return written_files(run, acc, tmp); };
    if (!xva::open_account(run, acc, entry, written)) return;
    if (!xva::folder_safe(acc, written(S(run.Globals.attr("getTmpPath")())))) return;
    if (!xva::revert_gate(run, acc, xvb::truthy(run.tf.attr("isRevertInfoExist")()), REVERT_JSON, "traffic_cutover"))
        return;
    if (run.revert && !read_record(run, acc)) return;
    if (!discovery_record_usable(run, acc)) return;
    read_gateway_listing(run);
    prepare_record(run, acc);
    run.changed = run.changed || !run.dry_run;
    run.restored.clear();
    close_account(run, acc, walk_regions(run, acc));
}

// ---- main -------------------------------------------------------------------------------------

// The run's settings, which each account's options start from.
void read_settings(Run &run) {
    run.settings["allow_vpc_cidrs"] = run.common.attr("getAllowVpcCidr")(run.data);
    run.settings["tgwDeleteRouteDelay"] = run.common.attr("getTgwDeleteRouteDelay")(run.data);
    run.settings["template_type"] = run.tf.attr("terraformTemplateExist")(run.common.attr("getTemplateFormat")(run.data));
    run.common.attr("readGlobalConfigOption")(run.data, run.settings);
}

void main_() {
    Run run;
    xva::take_options(run, parse_options());
    // The collaborators the module bound at load, read from it now so that a patch is seen.
    run.qv = mod("qv");
    run.aws = mod("aws");
    run.common = mod("common");
    run.sw = mod("sw");
    run.tf = mod("tf");
    run.Globals = mod("Globals");

    run.input_file = xvb::choose_yaml(run.aws, run.args);
    xva::read_input(run);
    // Every record is masked with the process's known secrets, those the controller client learns
    // included.
    xva::start_run(run, COMMAND, {run.sw});
    xva::controller_login(run);
    read_settings(run);

    // The command handles no error that ends the run: an unforeseen one leaves main with its traceback
    // (the revert record names what was changed up to then), after one line naming what the run did
    // not reach.
    xva::walk_accounts(run, [&](py::object account) { walk_account(run, account); });
    xvb::sys_exit(xvb::process_exit_status());
}

}  // namespace

PYBIND11_MODULE(_traffic_cutover, m) {
    m.doc() = "The AWS traffic cut-over command: VPC by VPC onto the staged route tables, or back with --revert.";
    xva::bind_collaborators(m, {{"qv", "xv.quorvane", "Quorvane"},
                                {"aws", "xv.aws", "Aws"},
                                {"common", "xv.sharedlib", "Common"},
                                {"sw", "xv.cutoverlib", "TrafficCutover"},
                                {"tf", "xv.terraform", "Terraform"},
                                {"Globals", "xv.res.Globals", "Globals"}});
    m.def("main", &main_, "Runs the AWS traffic cut-over (or its revert with --revert) from the command line.");
}
