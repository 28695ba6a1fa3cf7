// xv._tfhooks: the account-folder hooks around `terraform destroy`.
//
// One action per run, over every account of the YAML input: tag the VPC Terraform files of an
// account folder for a destroy run (`--pre_destroy`), delete the tagged files after it
// (`--post_destroy`) or give them their working names back (`--restore`); or fetch every account
// folder from the S3 store (`--s3download`). `cigwid` / `rigwid` comment out the `igw_id` lines of
// the VPC Terraform files of the working folder and put the files back.
//
// Paths and file names stay Python text objects from listing to renaming, so a name the C++ side
// could not hold as UTF-8 never breaks the walk.
#include "awscommand.hpp"
#include "awsinput.hpp"
#include "options.hpp"
#include "xvbridge.hpp"

#include <initializer_list>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

XV_MODULE_LOGGING_TO("xv._tfhooks", "xv");
constexpr const char *COMMAND = "xv.tfhooks";

// ---- small helpers ----------------------------------------------------------------------------

py::object os_path() { return xvb::attr_of("os", "path"); }

// The concatenation of text pieces as one Python text; non-text pieces go through str().
py::str cat(std::initializer_list<py::object> parts) {
    py::list items;
    for (const auto &p : parts) items.append(xvb::is_str(p) ? p : py::str(p));
    return py::str("").attr("join")(items);
}
py::object t(const char *s) { return py::str(s); }

// Logs finished text as the Python text object it is (a file name the C++ side could not hold as
// UTF-8 is logged as Python renders it).
void log_text(int level, py::handle text) { log().logger().attr("log")(level, text); }
void info(py::handle text) { log_text(xvb::INFO, text); }
void error(py::handle text) { log_text(xvb::ERROR, text); }

// The run's dry run, as Globals holds it.
bool in_dry_run() { return xvb::truthy(mod("Globals").attr("getDryRun")()); }

// An entry of that name exists (a dangling link counts: the name is taken).
bool taken(py::handle path) { return xvb::truthy(os_path().attr("lexists")(path)); }

// Renames src to dst unless dst is taken: a rename never replaces a file. A taken name is logged
// at ERROR and leaves both files as they are (dry run included, so it shows what a run would do).
bool rename_keeping(py::object src, py::object dst) {
    if (taken(dst)) {
        error(cat({t("  **Error** "), dst, t(" already exists, "), src, t(" is left as it is")}));
        return false;
    }
    if (!in_dry_run()) xvb::attr_of("os", "rename")(src, dst);
    return true;
}

// ---- names ------------------------------------------------------------------------------------

// str.removeprefix / str.removesuffix: the text without the affix when it carries it.
py::object removeprefix(py::object s, py::object prefix) { return s.attr("removeprefix")(prefix); }
py::object removesuffix(py::object s, py::object suffix) { return s.attr("removesuffix")(suffix); }

// The stems "aws-<region>-<vpc id>" of the account's VPCs; with a VPC id only the first match.
py::list list_vpcs(py::object account, py::object vpcId) {
    py::list vpcs;
    for (py::handle region : account[py::str("regions")]) {
        py::object listed = xvb::get(region, "vpcs");
        if (listed.is_none()) continue;
        for (py::handle vpc : listed) {
            py::object id = vpc[py::str("vpc_id")];
            py::str stem = cat({t("aws-"), py::str(region[py::str("region")]), t("-"), py::str(id)});
            if (vpcId.is_none()) {
                vpcs.append(stem);
            } else if (id.equal(vpcId)) {
                vpcs.append(stem);
                return vpcs;
            }
        }
    }
    return vpcs;
}

// ---- the three hooks --------------------------------------------------------------------------

// What sets the three hooks apart; they share one walk over the account folder.
struct Hook {
    const char *header_before, *header_after;  // header: before + account id + after
    const char *pattern;                       // listing pattern after the folder
    const char *tf_from, *tf_to;               // Terraform file suffix before and after (to: null = delete)
    const char *vars_from, *vars_to;           // variables file suffix before and after
    bool check_cutover;                        // refuse VPCs already cut over unless forced
    bool vars_line_in_dry_run;                 // the variables line is logged in a dry run
    const char *closing;
};

const Hook PRE_DESTROY{"- Tag VPC TF files in ", " for terraform destroy", "/aws-*.tf",
                       ".tf", ".tf.destroy", ".auto.tfvars", ".auto.tfvars.destroy",
                       true, true, "  Nothing to tag"};
const Hook POST_DESTROY{"- Remove the tagged VPC TF files in ", "", "/aws-*.tf.destroy",
                        ".tf.destroy", nullptr, ".auto.tfvars.destroy", nullptr,
                        false, true, "  Nothing to remove"};
const Hook RESTORE{"- Un-tag VPC TF files in ", "", "/aws-*.tf.destroy",
                   ".tf.destroy", ".tf", ".auto.tfvars.destroy", ".auto.tfvars",
                   false, false, "  Nothing to un-tag"};

// The progress line of one file: "  <stem><from> to <stem><to>" or "  remove <stem><from>".
py::str move_line(py::object stem, const char *from, const char *to) {
    if (!to) return cat({t("  remove "), stem, t(from)});
    return cat({t("  "), stem, t(from), t(" to "), stem, t(to)});
}

// True when `path` lies inside the account folder and is not reached through a symbolic link;
// otherwise the refusal is logged at ERROR and the file is left alone.
bool inside(py::handle folder, py::handle path) {
    std::string why = xva::unsafe_path(S(folder), S(path));
    if (why.empty()) return true;
    error(py::str("  **Error** " + why + ", left as it is"));
    return false;
}

// Renames (to given) or deletes (to null) one file of the account folder; false when refused.
bool apply(py::object path, py::object folder, py::object stem, const char *to) {
    if (!inside(folder, path)) return false;
    if (!to) {
        if (!in_dry_run()) xvb::attr_of("os", "remove")(path);
        return true;
    }
    py::object dst = cat({folder, t("/"), stem, t(to)});
    if (!inside(folder, dst)) return false;
    return rename_keeping(path, dst);
}

// The traffic cut-over check: true when the VPC may be tagged.
bool may_tag(py::object fname, py::object args) {
    if (xvb::truthy(args.attr("force"))) return true;
    py::object before = mod("common").attr("isBeforeTrafficCutover")(fname);
    if (before.ptr() == Py_True) return true;
    error(cat({t("  **Error** traffic_cutover is true in "), fname}));
    return false;
}

void run_hook(const Hook &h, py::object account, py::object target_location, py::object vpcId,
              py::object args) {
    py::object folder = py::str(target_location);
    info(cat({t(h.header_before), py::str(account[py::str("account_id")]), t(h.header_after)}));
    py::object vpcs = mod("listVpcs")(account, vpcId);
    // The folder is a literal path: its own "*", "?" or "[" must not act as a pattern.
    py::object escaped = xvb::attr_of("glob", "escape")(folder);
    py::object fnameList = xvb::attr_of("glob", "glob")(cat({escaped, t(h.pattern)}));
    py::object prefix = cat({folder, t("/")});
    bool atLeastOnce = false;
    for (py::handle item : fnameList) {
        py::object fname = py::reinterpret_borrow<py::object>(item);
        py::object stem = removeprefix(removesuffix(fname, t(h.tf_from)), prefix);
        if (!vpcs.contains(stem)) continue;
        if (h.check_cutover && !may_tag(fname, args)) continue;
        atLeastOnce = true;
        info(move_line(stem, h.tf_from, h.tf_to));
        // A Terraform file that keeps its name keeps its variables file beside it.
        if (!apply(fname, folder, stem, h.tf_to)) continue;
        py::object tfvarsName = cat({folder, t("/"), stem, t(h.vars_from)});
        if (!xvb::truthy(os_path().attr("isfile")(tfvarsName))) continue;
        if (!h.vars_line_in_dry_run && in_dry_run()) continue;
        info(move_line(stem, h.vars_from, h.vars_to));
        apply(tfvarsName, folder, stem, h.vars_to);
    }
    if (!atLeastOnce) info(t(h.closing));
}

void pre_destroy(py::object account, py::object target_location, py::object args) {
    run_hook(PRE_DESTROY, account, target_location, args.attr("vpc"), args);
}

void post_destory(py::object account, py::object target_location, py::object vpcId) {
    run_hook(POST_DESTROY, account, target_location, vpcId, py::none());
}

void restore(py::object account, py::object target_location, py::object vpcId) {
    run_hook(RESTORE, account, target_location, vpcId, py::none());
}

// ---- internet-gateway id lines ----------------------------------------------------------------

// Keeps each VPC Terraform file of the working folder as <name>.igwid and writes <name> anew with
// its igw_id lines commented out.
void cigwid() {
    py::object re_sub = xvb::attr_of("re", "sub");
    for (py::handle item : xvb::attr_of("glob", "glob")("aws-*.tf")) {
        py::object fname = py::reinterpret_borrow<py::object>(item);
        py::object kept = cat({fname, t(".igwid")});
        if (taken(kept)) {
            info(cat({kept, t(" already exists")}));
            continue;
        }
        info(cat({fname, t(" -> "), kept}));
        if (in_dry_run()) continue;
        xvb::attr_of("os", "rename")(fname, kept);
        // newline="" keeps every line end as it was read, so untouched lines stay byte-identical
        py::object firstfile = xvb::builtin("open")(kept, "r", "newline"_a = "");
        py::object secondfile;
        try {
            secondfile = xvb::builtin("open")(fname, "w", "newline"_a = "");
            for (py::handle line : firstfile)
                secondfile.attr("write")(re_sub("^[ ]*igw_id", "#igw_id", line, "count"_a = 1));
        } catch (...) {
            if (secondfile) secondfile.attr("close")();
            firstfile.attr("close")();
            throw;
        }
        secondfile.attr("close")();
        firstfile.attr("close")();
    }
}

// Moves every kept copy <name>.igwid of the working folder back over <name>.
void rigwid() {
    for (py::handle item : xvb::attr_of("glob", "glob")("aws-*.tf.igwid")) {
        py::object fname = py::reinterpret_borrow<py::object>(item);
        py::object plain = removesuffix(fname, t(".igwid"));
        info(cat({fname, t(" -> "), plain}));
        if (in_dry_run()) continue;
        xvb::attr_of("os", "replace")(fname, plain);
    }
}

// ---- the command ------------------------------------------------------------------------------

const char *const USAGE[] = {
    "usage:",
    "  python -m xv.tfhooks --pre_destroy discovery.yaml",
    "  python -m xv.tfhooks --pre_destroy <discovery>.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --post_destroy discovery.yaml",
    "  python -m xv.tfhooks --post_destroy <discovery>.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --restore discovery.yaml",
    "  python -m xv.tfhooks --restore discovery.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --s3download discovery.yaml",
};

[[noreturn]] void usage() {
    for (const char *line : USAGE) error(t(line));
    xvb::sys_exit(1);
}

py::object parse_args() {
    xvb::Options p(COMMAND, "A helper tool for managing account folder");
    p.yaml_path()
        .dry_run("Dry run tfhooks logic and show what will be done")
        .flag("--restore", "Unmarked the destroyed <vpc-id>.tf files")
        .flag("--pre_destroy", "Marked the <vpc-id>.tf files to be destroyed")
        .flag("--post_destroy", "Remove the backed out <vpc-id>.tf and <vpc-id>.auto.tfvars files")
        .option("--vpc", "Back-out a specific vpc")
        .flag("--s3download", "Download the archived account folder from S3")
        .flag("-f", "--force", "force pre_destory");
    return p.parse();
}

// The account folder: <terraform_output>/<account_id>.
py::str account_folder(py::object target_folder, py::handle account) {
    return cat({py::str(target_folder), t("/"), py::str(account[py::str("account_id")])});
}

// Every account folder lies inside terraform_output and is reached through no symbolic link (itself
// included), or the run ends before any file is renamed, removed or downloaded: one line naming it,
// status 1.
void require_account_folders(py::handle accounts_data) {
    py::object target_folder = accounts_data[py::str("terraform")][py::str("terraform_output")];
    for (py::handle account : accounts_data[py::str("account_info")]) {
        std::string why = xvb::account_folder_problem(S(target_folder), S(account_folder(target_folder, account)));
        if (!why.empty()) xvb::bad_input(xvb::one_log_line("**Error** " + why + "; the account folder cannot be used"));
    }
}

void main_() {
    py::object self = self_module();
    py::object args = parse_args();
    py::object input_file = args.attr("file_path");
    if (!xvb::truthy(os_path().attr("isfile")(input_file))) {
        xvb::print("YAML File does not exist");
        xvb::sys_exit(1);
    }
    py::object common = self.attr("common");
    const std::string path = S(input_file);
    py::dict accounts_data = xvb::load_yaml_mapping(
        path, [&] { return common.attr("convert_yaml_to_json")(input_file, false); }, xvb::Cloud::AWS, xvb::switches_read({}));
    // the hooks keep no file in the accounts' work folders
    xva::check_aws_yaml(accounts_data, path, false, false);

    xvb::full_log_setup(common, accounts_data, COMMAND);
    require_account_folders(accounts_data);

    if (xvb::truthy(args.attr("s3download"))) {
        py::object target_folder = accounts_data[py::str("terraform")][py::str("terraform_output")];
        for (py::handle account : accounts_data[py::str("account_info")]) {
            py::str folder = account_folder(target_folder, account);
            // One store serves every account: a download that fails (no AWS credentials, a refused
            // role, an account folder that cannot be made) ends the run with one ERROR line. A key
            // that cannot land is an ERROR of its own and the download goes on.
            bool fetched = xvb::guard([&] { self.attr("aws").attr("downloadAllFiles")(accounts_data, folder); },
                                      [&](py::object e) {
                                          error(py::str("**Error** S3 download to " + S(folder) + " failed: " +
                                                        xvb::mask_known(xvb::one_line(e))));
                                      });
            if (!fetched) xvb::sys_exit(self.attr("ProcessExitStatus")().attr("getStatus")());
        }
        // 0, or 40 when a key was refused (one that would pass a symbolic link of the folder)
        xvb::sys_exit(self.attr("ProcessExitStatus")().attr("getStatus")());
    }

    bool restore_ = xvb::truthy(args.attr("restore"));
    bool pre = xvb::truthy(args.attr("pre_destroy"));
    bool post = xvb::truthy(args.attr("post_destroy"));
    if ((restore_ && (pre || post)) || (pre && post)) self.attr("usage")();
    if (!restore_ && !pre && !post) {
        error(t("Pick an option: --pre_destroy, --post_destroy, or --restore"));
        self.attr("usage")();
    }

    self.attr("Globals").attr("setDryRun")(args.attr("dry_run"));

    py::object target_folder = accounts_data[py::str("terraform")][py::str("terraform_output")];
    for (py::handle account : accounts_data[py::str("account_info")]) {
        xvb::Place working_in("account " + S(account[py::str("account_id")]));
        py::object target_location = account_folder(target_folder, account);
        if (post)
            self.attr("post_destory")(account, target_location, args.attr("vpc"));
        else if (pre)
            self.attr("pre_destroy")(account, target_location, args);
        else
            self.attr("restore")(account, target_location, args.attr("vpc"));
    }
    xvb::sys_exit(self.attr("ProcessExitStatus")().attr("getStatus")());
}

}  // namespace

PYBIND11_MODULE(_tfhooks, m) {
    m.doc() = "The account-folder hooks around terraform destroy: tag, remove or un-tag the VPC Terraform files.";
    xva::bind_collaborators(m, {{"aws", "xv.aws", "Aws"},
                                {"common", "xv.sharedlib", "Common"},
                                {"dl", "xv.surveylib", "SurveyLib"},
                                {"RoutingTables", "xv.routingtables", "RoutingTables"},
                                {"tf", "xv.terraform", "Terraform"},
                                {"QuorvaneProviderVersion", "xv.res.QuorvaneProviderVersion", "QuorvaneProviderVersion"},
                                {"ProcessExitStatus", "xv.core.ProcessExitStatus", "ProcessExitStatus"},
                                {"Globals", "xv.res.Globals", "Globals"}});

    m.def("main", &main_, "Runs the hook the command line picks over every account folder of the YAML input.");
    m.def("usage", []() { usage(); }, "Logs the command's usage at ERROR and ends the run with status 1.");
    m.def("listVpcs", &list_vpcs, py::arg("account"), py::arg("vpcId"),
          "Returns the stems aws-<region>-<vpc id> of the account's VPCs (with a VPC id, only its own).");
    m.def("removeprefix", &removeprefix, py::arg("str"), py::arg("prefix"),
          "Returns the text without the prefix when it starts with it.");
    m.def("removesuffix", &removesuffix, py::arg("str"), py::arg("suffix"),
          "Returns the text without the suffix when it ends with it.");
    m.def("pre_destroy", &pre_destroy, py::arg("account"), py::arg("target_location"), py::arg("args"),
          "Tags the account folder's VPC Terraform files (and their variables files) for terraform destroy.");
    m.def("post_destory", &post_destory, py::arg("account"), py::arg("target_location"), py::arg("vpcId"),
          "Removes the account folder's VPC Terraform files (and variables files) tagged for destroy.");
    m.def("restore", &restore, py::arg("account"), py::arg("target_location"), py::arg("vpcId"),
          "Gives the account folder's tagged VPC Terraform files (and variables files) their working names back.");
    m.def("cigwid", &cigwid,
          "Comments out the igw_id lines of the working folder's VPC Terraform files, keeping each as <name>.igwid.");
    m.def("rigwid", &rigwid, "Moves every kept <name>.igwid copy of the working folder back over <name>.");
}
