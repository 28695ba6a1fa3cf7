// What the AWS commands that walk the account folders of a YAML input and keep a revert record in
// each (xv.traffic_cutover, xv.drop_peer_route) share: the options of the account folder's S3 copy,
// the run's set-up (input, logging, dry run, account locks, controller login), the opening of one
// account folder, the gate of its revert record, and a record keeper set for the length of a step.
//
// A command states its own classes and steps; the order of what is asked of AWS and the controller
// is the order of the calls it makes here.
#pragma once

#include "awsinput.hpp"
#include "options.hpp"
#include "xvbridge.hpp"
#include "yamlinput.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace xva {

// How far a walk of the input's accounts, regions and VPCs has come, so that an error that ends the
// run part way can name what it never reached (`walk_accounts`).
struct Reach {
    py::list accounts;              // the input's account_info, in order
    size_t account = 0;             // the account at work
    py::list regions;               // the regions of the account at work
    size_t region = 0;              // the region at work; regions' length once past the last
    std::vector<std::string> vpcs;  // the VPCs of the region at work the walk takes, once known
    bool vpcs_known = false;
    size_t vpc = 0;                 // the VPC at work; vpcs' length once past the last
};

// Counts the ERROR records logged on "xv" (and its children) while it is installed.
struct ErrorCounter {
    py::object handler;
    py::list count;
    ErrorCounter() {
        py::object logging = xvb::imp("logging");
        handler = logging.attr("Handler")(py::arg("level") = logging.attr("ERROR"));
        py::list c = count;
        handler.attr("emit") = py::cpp_function([c](py::object) mutable { c.append(py::none()); });
        logging.attr("getLogger")("xv").attr("addHandler")(handler);
    }
    ErrorCounter(const ErrorCounter &) = delete;
    ErrorCounter &operator=(const ErrorCounter &) = delete;
    ~ErrorCounter() {
        try {
            xvb::attr_of("logging", "getLogger")("xv").attr("removeHandler")(handler);
        } catch (...) {
        }
    }
    size_t errors() const { return py::len(count); }
};

// One run of such a command: its options, the collaborators every one of them uses (looked up
// when the run starts), and the values that live for the whole run.
struct AccountRun {
    py::object args;
    bool revert = false, dry_run = false, s3backup = false, s3download = false;

    py::object common, qv, aws, tf, Globals;

    std::string input_file;
    py::dict data;      // the YAML input
    py::dict settings;  // the run's settings, which each account's options start from
    std::string target_folder;
    std::string api_ep_url;
    py::object CID;
    py::list locks;  // the account locks, held for the run

    Reach reach;

    // The controller's API address.
    std::string api() const { return api_ep_url + "api"; }
};

// Whether the YAML names a store (the s3 section's bucket), which a finished revert brings in line with
// the folder.
inline bool store_named(const AccountRun &run) { return !run.common.attr("getS3BucketName")(run.data).is_none(); }

// Values of one account folder.
struct AccountFolder {
    py::object entry;
    std::string account_id;
    std::string target_location;
    py::object creds;
    py::object accYaml;
    py::dict revertInfo;
};

// A collaborator a command module binds at load under the name it looks it up by at call time (so a
// test's patch of the module attribute is seen): {name, module, attribute}.
struct Collaborator {
    const char *name, *module, *attribute;
};

// Binds the collaborators on the command module, in order.
inline void bind_collaborators(py::module_ &m, std::initializer_list<Collaborator> collaborators) {
    for (const Collaborator &c : collaborators) m.attr(c.name) = xvb::attr_of(c.module, c.attribute);
}

// The logger the AWS commands write to.
inline xvb::Log command_log() { return xvb::Log("xv"); }

// --s3backup and --s3download, their help naming the command as the operator knows it (`shown`).
inline xvb::Options &s3_folder_copies(xvb::Options &p, const std::string &shown) {
    const std::string up = "At the end of " + shown + ", upload the generated account folder into S3";
    const std::string down = "At the beginning of " + shown + ", download the archived account folder from S3";
    return p.flag("--s3backup", up.c_str()).flag("--s3download", down.c_str());
}

// The switches every such command has, read from the parsed options.
inline void take_options(AccountRun &run, py::object args) {
    run.args = args;
    run.revert = xvb::truthy(args.attr("revert"));
    run.dry_run = xvb::truthy(args.attr("dry_run"));
    run.s3backup = xvb::truthy(args.attr("s3backup"));
    run.s3download = xvb::truthy(args.attr("s3download"));
}

// Loads the YAML input (run.input_file) and checks what the command reads without a default and
// the form of every value that names an AWS resource, a folder or a wait, so that wrong input ends
// the run with one clear line before any account is touched.
inline void read_input(AccountRun &run) {
    run.data = xvb::load_yaml_mapping(run.common, run.input_file);
    check_aws_yaml(run.data, run.input_file, true);
}

// The run starts: logging under the YAML's output folder (the command line as its banner), dry run
// set on Aws, Terraform and the command's own classes, and every account folder locked and cleared
// of the temporary files of dead writers.
inline void start_run(AccountRun &run, const std::string &command, std::initializer_list<py::object> own_classes) {
    xvb::full_log_setup(run.common, run.data, command);
    if (run.dry_run) {
        run.aws.attr("setDryRun")();
        run.tf.attr("setDryRun")();
        for (const py::object &cls : own_classes) cls.attr("setDryRun")();
    }
    run.target_folder = xvb::str(run.data["terraform"]["terraform_output"]);
    run.locks = lock_accounts(run.common, run.Globals, run.data, run.input_file, run.target_folder);
    // What a run killed inside an atomic write left beside the VPC files goes as the work folder's did
    // when its lock was taken (a live writer's file stays).
    for (py::handle entry : run.data["account_info"])
        xvb::remove_stale_temp_files(run.target_folder + "/" + xvb::str(entry["account_id"]));
}

// Logs in to the controller of the YAML input with the operator's credential: its API address
// and the session id (CID).
inline void controller_login(AccountRun &run) {
    py::object cred = run.common.attr("getCtrlCredential")(run.args);
    py::object controller_ip = run.data["quorvane"]["controller_ip"];
    run.api_ep_url = "https://" + xvb::url_host(controller_ip) + "/v1/";
    run.CID = run.qv.attr("getCid")(controller_ip, cred[py::int_(0)], cred[py::int_(1)]);
}

// True when none of `paths` would lie outside the account folder or go through a symbolic link;
// otherwise the first refusal is logged at ERROR and the account is left alone.
inline bool folder_safe(const AccountFolder &acc, const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
        std::string why = unsafe_path(acc.target_location, p);
        if (why.empty()) continue;
        command_log().error("**Error** " + why + "; nothing is written for account " + acc.account_id);
        return false;
    }
    return true;
}

// Opens one account folder: its header, the role's credentials, the folder and its work folder set
// up, the files the run writes there checked (`written(work folder)` names them), the account's
// options, and (--s3download) the archived folder fetched. False when a file is refused.
inline bool open_account(AccountRun &run, AccountFolder &acc, py::object entry,
                         const std::function<std::vector<std::string>(const std::string &)> &written) {
    acc.entry = entry;
    acc.account_id = xvb::str(entry["account_id"]);
    run.common.attr("logAccountHeader")(entry);
    acc.creds = run.common.attr("get_temp_creds_for_account")(run.common.attr("get_role_arn")(entry));
    acc.target_location = run.target_folder + "/" + acc.account_id;
    run.common.attr("setupTargetFolder")(run.data, run.input_file, acc.target_location);
    run.tf.attr("setupAccountPath")();
    if (!folder_safe(acc, written(xvb::str(run.Globals.attr("getTmpPath")())))) return false;
    acc.accYaml = xvb::deepcopy(run.settings);
    run.common.attr("readAccountOption")(entry, acc.accYaml);
    if (run.s3download) run.aws.attr("downloadAllFiles")(run.data, acc.target_location);
    return true;
}

// A VPC's own options: a copy of the account's, with the VPC's entry of the YAML read over them.
inline py::object vpc_options(const AccountRun &run, const AccountFolder &acc, py::handle vpcsInRegion,
                              py::handle vpc) {
    py::object options = xvb::deepcopy(acc.accYaml);
    run.common.attr("readVpcOption")(vpcsInRegion, vpc, options);
    return options;
}

// The gate of the revert record (`record`, the file's name): a forward run needs none pending, a
// revert needs one. `exists` is what the record's keeper says; `shown` names the command in the
// advice to revert first.
inline bool revert_gate(const AccountRun &run, const AccountFolder &acc, bool exists, const std::string &record,
                        const std::string &shown) {
    if (!run.revert && exists) {
        command_log().error("**Error** " + record + " found for account " + acc.account_id + ". Please revert first (" +
                            shown + " --revert) before rerunning " + shown + " for this account.");
        return false;
    }
    if (run.revert && !exists) {
        command_log().warning("**Alert** " + record + " NOT found for account " + acc.account_id +
                              ", nothing to revert for this account.");
        return false;
    }
    return true;
}

// Runs `body` with cls.RecordKeeper set to `keeper` (the class's operations call it to store the
// revert record before each change they make) and sets it back to None after, whatever happens.
template <class F> void with_record_keeper(py::handle cls, py::object keeper, F &&body) {
    cls.attr("RecordKeeper") = keeper;
    try {
        body();
    } catch (...) {
        cls.attr("RecordKeeper") = py::none();
        throw;
    }
    cls.attr("RecordKeeper") = py::none();
}

// ---- what an error that ends the run leaves unreached -----------------------------------------

// The VPCs of a region entry that a walk of it takes, as the entry names them ("every VPC of <region>"
// for an entry that lists none).
inline std::vector<std::string> listed_vpcs(const AccountRun &run, py::handle region) {
    std::vector<std::string> items;
    const std::string name = xvb::str(region["region"]);
    py::dict listed = run.common.attr("getVpcsInRegion")(region);
    if (py::len(listed) == 0) return {"every VPC of " + name};
    for (auto e : listed) items.push_back(xvb::str(e.first) + " (" + name + ")");
    return items;
}

// What the walk has not reached: the VPCs of the region at work after the one at work, the later
// regions of the account and the later accounts. Empty when nothing is left.
inline std::string unreached(const AccountRun &run) {
    const Reach &r = run.reach;
    std::vector<std::string> vpcs;
    const size_t n_regions = py::len(r.regions);
    if (r.region < n_regions) {
        py::handle current = r.regions[r.region];
        if (r.vpcs_known) {
            for (size_t i = r.vpc + 1; i < r.vpcs.size(); ++i)
                if (!r.vpcs[i].empty()) vpcs.push_back(r.vpcs[i] + " (" + xvb::str(current["region"]) + ")");
        } else {
            for (const std::string &v : listed_vpcs(run, current)) vpcs.push_back(v);
        }
        for (size_t i = r.region + 1; i < n_regions; ++i)
            for (const std::string &v : listed_vpcs(run, r.regions[i])) vpcs.push_back(v);
    }
    std::string line;
    auto add = [](std::string &to, const std::string &item, const char *sep) { to += (to.empty() ? "" : sep) + item; };
    if (!vpcs.empty() && r.account < py::len(r.accounts)) {
        std::string named;
        for (const std::string &v : vpcs) add(named, v, ", ");
        line = "VPCs of account " + xvb::str(r.accounts[r.account]["account_id"]) + ": " + named;
    }
    std::string accounts;
    for (size_t i = r.account + 1; i < py::len(r.accounts); ++i)
        add(accounts, xvb::str(r.accounts[i]["account_id"]), ", ");
    if (!accounts.empty()) add(line, "accounts " + accounts, "; ");
    return line;
}

// Runs `each(account entry)` for every account of the input. An error that leaves the walk part way
// (Python's Exception: SystemExit and KeyboardInterrupt pass as they are) is followed, before it goes
// on to the launcher, by one ERROR line naming the VPCs and accounts the run did not reach.
template <class F> void walk_accounts(AccountRun &run, F &&each) {
    run.reach = Reach();
    run.reach.accounts = py::list(run.data["account_info"]);
    try {
        for (size_t i = 0; i < py::len(run.reach.accounts); ++i) {
            run.reach.account = i;
            run.reach.regions = py::list(run.reach.accounts[i]["regions"]);
            run.reach.region = 0;
            run.reach.vpcs_known = false;
            each(py::reinterpret_borrow<py::object>(run.reach.accounts[i]));
        }
    } catch (py::error_already_set &e) {
        if (!xvb::is_exception(e)) throw;
        std::string left;
        // naming what is left is a check of ours: its own failure never replaces the error
        xvb::guard([&] { left = unreached(run); }, [](py::object) {});
        if (!left.empty()) command_log().error("**Error** the run ends here without reaching " + left);
        throw;
    }
}

// Runs `each(region entry)` for every region of the account at work, in order.
template <class F> void walk_regions_of(AccountRun &run, F &&each) {
    Reach &r = run.reach;
    for (size_t i = 0; i < py::len(r.regions); ++i) {
        r.region = i;
        r.vpcs_known = false;
        each(py::reinterpret_borrow<py::object>(r.regions[i]));
    }
    r.region = py::len(r.regions);
}

// The VPCs the walk of the region at work takes, in order ("" for one never to be named);
// `vpc_at_work(i)` then marks the one at work.
inline void vpcs_to_walk(AccountRun &run, std::vector<std::string> ids) {
    run.reach.vpcs = std::move(ids);
    run.reach.vpcs_known = true;
    run.reach.vpc = 0;
}
inline void vpc_at_work(AccountRun &run, size_t i) { run.reach.vpc = i; }

}  // namespace xva
