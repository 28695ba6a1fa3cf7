// xv.terraform: the class Terraform, writer of one AWS account folder. It lays the folder out from
// the data folder's templates, writes each VPC's Terraform file and import scripts at discovery
// time, keeps the account's revert and discovery state files, appends the association blocks and
// import lines of a traffic cut-over, flips a VPC file's traffic_cutover line and cuts the file
// back to its recorded size on revert.
//
// Terraform is never instantiated: every operation is a classmethod and the state (DryRun, the
// data, account and work folders, the chosen template folder) lives in the class __dict__.
#include "awsinput.hpp"
#include "xvbridge.hpp"

#include <cstdio>
#include <limits>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.terraform");

// ---- small file helpers, all through Python so paths, encodings and errors are Python's --------

py::object os_path() { return xvb::attr_of("os", "path"); }
bool exists(const std::string &p) { return xvb::truthy(os_path().attr("exists")(p)); }
void makedirs(const py::object &p) { xvb::attr_of("os", "makedirs")(p); }
void remove(const std::string &p) { xvb::attr_of("os", "remove")(p); }

// Creates a folder with its missing parents unless something of that name exists.
void ensure_folder(const py::object &folder) {
    if (!xvb::truthy(os_path().attr("exists")(folder))) makedirs(folder);
}

using xvb::with_file;

// Every file the writer makes takes its place whole (a temporary file beside it, then a rename):
// a link planted at the name is replaced, never written through, and a kill leaves the old text or
// the new one, never half a file.
void replace_text(const std::string &path, py::handle text) { xvb::write_text_atomic(py::str(path), text); }

// A file of the account folder opened for reading only when it is a regular file (a FIFO or a device
// never blocks the run: OSError EINVAL names it); with `as_is`, a text keeps its line ends (newline="").
py::object open_for_reading(const std::string &path, const char *mode, bool as_is = false) {
    py::kwargs kw;
    if (as_is) kw["newline"] = py::str("");
    return xvb::open_regular(py::str(path), mode, kw);
}

// The text of path with its line ends as they are (newline="").
py::object text_of(const std::string &path) {
    py::object text;
    with_file(open_for_reading(path, "r", true), [&](py::object f) { text = f.attr("read")(); });
    return text;
}

// Adds text at the end of path (created when absent): the whole file is written anew with it and
// replaces the old one.
void append_text(const std::string &path, py::handle text) {
    py::object before = exists(path) ? text_of(path) : py::str("");
    replace_text(path, before + py::reinterpret_borrow<py::object>(text));
}

// ---- the work folder's record of its script appends --------------------------------------------
//
// The association scripts of the work folder take their lines in place (append_in_place). Before
// each such write, one line of the record SCRIPT_APPENDS in the work folder names the script and its
// sizes before and after the write: "<code> <before> <after>\n", the sizes in 20 digits, so every
// line is as long as the others and an append costs the same however long the scripts have grown.
// The record is appended in place too: a kill in its own write leaves a last line without its line
// end, which its reader passes over (the script's write had not begun then). mendAssociationScripts
// cuts a script whose size lies strictly between the two sizes of its last line (a write a kill cut
// short) back to the first of them; the forward run starts the record anew with the undo script.

constexpr const char *SCRIPT_APPENDS = ".xv-script-appends";
constexpr const char *IMPORT_ASSOC = "/terraform-import-associations.sh";
constexpr const char *UNDO_ASSOC = "/terraform-undo-import-associations.sh";

// The scripts the record covers, by the code of their lines.
struct Journaled {
    char code;
    const char *name;
};
constexpr Journaled JOURNALED[] = {{'I', IMPORT_ASSOC}, {'U', UNDO_ASSOC}};

// Where an in-place append is noted before it is made: the class, the record's path and the script's
// code.
struct AppendNote {
    py::handle cls;
    std::string record;
    char code;
};

// The record and the scripts it covers are this tool's own guard against a torn append, never a gate:
// a record that cannot be used costs one alert naming it (once per run and record) and the run goes
// on, its status as its work leaves it.
void note_not_used(py::handle cls, const std::string &record, const std::string &why, const char *consequence) {
    py::object alerted = py::getattr(cls, "_notesAlerted", py::none());
    if (!xvb::is_list(alerted)) {
        alerted = py::list();
        cls.attr("_notesAlerted") = alerted;
    }
    if (alerted.contains(py::str(record))) return;
    alerted.attr("append")(py::str(record));
    log().alert(xvb::one_log_line(record + " cannot be used: " + why + "; " + consequence));
}

constexpr const char *LEFT_UNCHECKED =
    "the association scripts of the work folder are left as they are, unchecked, and the file is kept";
constexpr const char *NOT_NOTED =
    "the association scripts' appends of this run are not noted (a kill inside one is not mended), and the file "
    "is kept";

// Writes all of data to fd (a regular file takes it at once; a short write goes on with the rest).
void write_all(py::handle os, py::handle fd, py::object data) {
    while (py::len(data) > 0) {
        py::object n = os.attr("write")(fd, data);
        data = data[py::slice(n.cast<py::ssize_t>(), py::len(data), 1)];
    }
}

// One line of the record: the script's code and its sizes before and after the coming write. A
// record that is not a plain file of its own (a link, a second name, a folder, a FIFO) takes no line:
// one alert says so and the script's append goes on without its note.
void note_append(const AppendNote &note, long long before, long long after) {
    py::object os = xvb::imp("os");
    char line[64];
    std::snprintf(line, sizeof line, "%c %020lld %020lld\n", note.code, before, after);
    // O_NONBLOCK: a FIFO in its place never holds the run
    int flags = (os.attr("O_WRONLY") | os.attr("O_APPEND") | os.attr("O_CREAT") | os.attr("O_NOFOLLOW") |
                 os.attr("O_NONBLOCK")).cast<int>();
    py::object fd = py::none();
    std::string why;
    xvb::guard_only(xvb::builtin("OSError"), [&] { fd = os.attr("open")(note.record, flags, 0666); },
                    [&](py::handle e) { why = "it cannot be opened: " + xvb::one_line(e); });
    if (!fd.is_none()) {
        try {
            py::object st = os.attr("fstat")(fd);
            if (!xvb::truthy(xvb::attr_of("stat", "S_ISREG")(st.attr("st_mode"))))
                why = "it is " + xvb::file_kind(st.attr("st_mode")) + ", not a regular file";
            else if (st.attr("st_nlink").cast<long long>() > 1)
                why = "it has a second name (a hard link)";
            else
                write_all(os, fd, py::bytes(line));
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    }
    if (!why.empty()) note_not_used(note.cls, note.record, why, NOT_NOTED);
}

// Adds text at the end of path where it is: one write of the new bytes only, so appending a line
// costs that line, not the whole file. The text is encoded as open() encodes it. A file that also
// has another name (a hard link) first takes its place whole as its text plus the new one, so the
// other name never sees the addition; a file not there yet is made whole. Callers check the path
// first (writable); a symbolic link planted since is refused by the open. A kill after the write
// keeps it (the system holds it for the disk); one during it can leave part of the text at the end:
// the revert cuts the VPC file back to the size recorded before the first of its additions, and a
// script of the work folder (`note`) back to the size its record line gives (noted before the write),
// so nothing waits for the disk here.
void append_in_place(const std::string &path, py::handle text, const AppendNote *note = nullptr) {
    py::object os = xvb::imp("os");
    py::object fd = py::none();
    // O_NONBLOCK: a FIFO in its place never holds the run (it is then refused as no regular file)
    int flags = (os.attr("O_WRONLY") | os.attr("O_APPEND") | os.attr("O_NOFOLLOW") | os.attr("O_NONBLOCK")).cast<int>();
    xvb::guard_only(xvb::builtin("FileNotFoundError"), [&] { fd = os.attr("open")(path, flags); },
                    [](py::object) {});
    if (fd.is_none()) {
        replace_text(path, text);
        return;
    }
    bool whole = false;
    try {
        py::object st = os.attr("fstat")(fd);
        whole = !xvb::truthy(xvb::attr_of("stat", "S_ISREG")(st.attr("st_mode"))) ||
                st.attr("st_nlink").cast<long long>() > 1;
        if (!whole) {
            py::object data = text.attr("encode")(xvb::attr_of("locale", "getpreferredencoding")(false));
            if (note) {
                long long before = st.attr("st_size").cast<long long>();
                note_append(*note, before, before + static_cast<long long>(py::len(data)));
            }
            write_all(os, fd, data);
        }
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    if (whole) replace_text(path, text_of(path) + py::reinterpret_borrow<py::object>(text));
}

// Copies src's bytes over dst, atomically; a copy onto itself has nothing to do.
void copy_file(const std::string &src, const std::string &dst) {
    if (exists(dst) && xvb::truthy(os_path().attr("samefile")(src, dst))) return;
    xvb::copy_file_atomic(py::str(src), py::str(dst));
}

// What tells one state of a regular file at path from another (not followed through a link): its
// inode, size and modification time; None when there is no regular file.
py::object file_state(const std::string &path) {
    py::object state = py::none();
    xvb::guard_only(xvb::builtin("OSError"), [&] {
        py::object st = xvb::attr_of("os", "lstat")(path);
        if (xvb::truthy(xvb::attr_of("stat", "S_ISREG")(st.attr("st_mode"))))
            state = py::make_tuple(st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
    }, [](py::object) {});
    return state;
}

// Appends text to path (append_in_place) and keeps `copy` a copy of it. The class remembers the two
// files' states after it last made them equal (`_copyStates`); while both are still so, the copy takes
// the same text at its end (noted first, as `note` says), otherwise the file is copied over it whole.
void append_with_copy(py::handle cls, const std::string &path, const std::string &copy, py::handle text,
                      const AppendNote &note) {
    py::tuple paired = py::make_tuple(py::str(path), file_state(path), py::str(copy), file_state(copy));
    bool in_step = !paired[1].is_none() && py::getattr(cls, "_copyStates", py::none()).equal(paired);
    append_in_place(path, text);
    if (in_step)
        append_in_place(copy, text, &note);
    else
        copy_file(path, copy);
    cls.attr("_copyStates") = py::make_tuple(py::str(path), file_state(path), py::str(copy), file_state(copy));
}

// What a record writes into an open file, collected to be written in one piece.
template <class F> py::object collected(F &&write) {
    py::object buf = xvb::attr_of("io", "StringIO")();
    write(buf);
    return buf.attr("getvalue")();
}

// Parses the JSON file at path, or returns dflt() when nothing of that name exists.
template <class D> py::object read_json_or(const std::string &path, D &&dflt) {
    if (!exists(path)) return dflt();
    py::object value;
    with_file(open_for_reading(path, "r"), [&](py::object f) { value = xvb::attr_of("json", "load")(f); });
    return value;
}

// A $-substitution template filled from a mapping (string.Template.substitute).
py::object substitute(py::handle text, py::handle mapping) {
    return xvb::attr_of("string", "Template")(text).attr("substitute")(mapping);
}

// ---- class state --------------------------------------------------------------------------------

std::string base_of(py::handle cls) { return xvb::str(cls.attr("base")); }
// The work folder; raises AttributeError while no set-up has given it a value.
std::string tmp_of(py::handle cls) { return xvb::str(cls.attr("tmp")); }
std::string data_path(py::handle cls) { return xvb::str(cls.attr("XvPath")); }
// The chosen template folder: D/aws/<template>.
std::string chosen_folder(py::handle cls) { return data_path(cls) + "/aws/" + xvb::str(cls.attr("template")); }

// The AWS-side Common, by the name the module gives it.
py::object common() { return xvb::attr_of(MODULE, "common"); }
py::object globals() { return xvb::attr_of("xv.res.Globals", "Globals"); }

// The rendered text of a combined template.
py::object render(py::handle cls, const char *file, py::handle data) {
    return cls.attr("loadTemplate")(file).attr("render")("data"_a = data);
}

// B/aws-<region>-<vpc id><suffix>
std::string vpc_file(py::handle cls, py::handle region, py::handle vpcId, const char *suffix = ".tf") {
    return base_of(cls) + "/aws-" + xvb::str(region) + "-" + xvb::str(vpcId) + suffix;
}

// ---- formats of the values that reach shell scripts and file names ------------------------------
//
// An id, region or gateway name lands unquoted in a shell line or in a path; anything that does
// not have the form of such a value is refused with an ERROR and nothing is written.

struct Format {
    const char *key;
    const char *pattern;
};

// Python regular expressions, matched whole against the value's text.
constexpr Format FORMATS[] = {
    {"region", R"([a-z]{2}(-[a-z]+)+-[0-9]+)"},
    {"vpc_id", R"(vpc-[0-9a-f]+)"},
    {"subnet_id", R"(subnet-[0-9a-f]+)"},
    {"route_table_id", R"(rtb-[0-9a-f]+)"},
    {"rname", R"((subnet|vpc)-[0-9a-f]+_rtb-[0-9a-f]+)"},
    {"subnet_id_ref", R"(aws_subnet\.[A-Za-z_][A-Za-z0-9_-]*\.id)"},
    {"route_table_id_ref",
     R"(module\.vpc-[0-9a-f]+\.aws_route_table_quorvane_managed\["org_rtb-[0-9a-f]+(_[A-Za-z])?"\]\.id)"},
    {"provider", R"(aws\.[A-Za-z_][A-Za-z0-9_]*)"},
    {"gw_name", R"([A-Za-z0-9][A-Za-z0-9_.-]*)"},
    {"index", R"([0-9]+)"},
    {"tag", R"([A-Za-z0-9_.-]*)"},
};
// Any other value a template may substitute into a script: a plain token without shell syntax.
constexpr const char *TOKEN = R"([A-Za-z0-9_.:/=@+-]*)";

// Every line a record may write into the subnet import and undo scripts.
constexpr const char *SUBNET_SCRIPT_LINE =
    R"(terraform (import aws_internet_gateway\.igw-vpc-[0-9a-f]+ igw-[0-9a-f]+)"
    R"(|state rm aws_internet_gateway\.igw-vpc-[0-9a-f]+)"
    R"(|import aws_subnet\.[A-Za-z_][A-Za-z0-9_-]* subnet-[0-9a-f]+)"
    R"(|state rm aws_subnet\.[A-Za-z_][A-Za-z0-9_-]*))";

bool matches(const char *pattern, py::handle value) {
    if (!xvb::is_str(value)) return false;
    return !xvb::attr_of("re", "fullmatch")(pattern, value, xvb::attr_of("re", "ASCII")).is_none();
}

const char *pattern_of(const std::string &key) {
    for (const Format &f : FORMATS)
        if (key == f.key) return f.pattern;
    return TOKEN;
}

// True when value (by its text form) has the format of `key`; otherwise logs the refusal.
bool check(const std::string &key, py::handle value, const std::string &target) {
    py::object text = xvb::is_bool(value) || xvb::is_str(value) || PyLong_Check(value.ptr())
                          ? py::str(value)
                          : py::object(py::none());
    if (matches(pattern_of(key), text)) return true;
    log().fault("refused to write " + target + ": " + key + " " + xvb::repr(value) + " is not valid");
    return false;
}

// The region and VPC id of a VPC's file names.
bool check_vpc_names(py::handle region, py::handle vpcId, const std::string &target) {
    return check("region", region, target) && check("vpc_id", vpcId, target);
}

// "" for no tag, else "-" and the tag's text; false when the tag cannot be part of a file name.
bool tag_part(py::handle tag, std::string &part) {
    part.clear();
    if (tag.is_none()) return true;
    py::str text(tag);
    if (!check("tag", text, "terraform-undo-import-subnets script")) return false;
    part = "-" + xvb::str(text);
    return true;
}

// The lines the records wrote into buf; false (refused) when one is not a script line of ours.
bool check_script_lines(const py::object &text, const std::string &target) {
    for (py::handle line : text.attr("splitlines")()) {
        if (!matches(SUBNET_SCRIPT_LINE, line)) {
            log().fault("refused to write " + target + ": line " + xvb::repr(line) + " is not valid");
            return false;
        }
    }
    return true;
}

// Every value of an association record has the form of its key (a record holds values taken from
// discovery.json, which reach the VPC file and the scripts only through this check).
bool check_record(py::handle data, const std::string &target) {
    for (auto item : py::reinterpret_borrow<py::dict>(data))
        if (!check(xvb::str(item.first), item.second, target)) return false;
    return true;
}

// True when `path` may be written or deleted: inside the account folder and not reached through a
// symbolic link; otherwise the refusal is logged at ERROR and nothing is written.
bool writable(py::handle cls, const std::string &path) {
    std::string why = xva::unsafe_path(base_of(cls), path);
    if (why.empty()) return true;
    log().fault("refused to write " + path + ": " + why);
    return false;
}

// The work folder's record of its script appends.
std::string appends_record(py::handle cls) { return tmp_of(cls) + "/" + SCRIPT_APPENDS; }

// Collects what a record writes into an open file, to be checked before it reaches a script.
py::object buffer() { return xvb::attr_of("io", "StringIO")(); }

// =================================================================================================
// State and layout
// =================================================================================================

void setup_account_path(py::object cls) {
    py::object g = globals();
    cls.attr("base") = g.attr("getAccountPath")();
    cls.attr("tmp") = g.attr("getTmpPath")();
}

// The Jinja2 environment of a template folder, made once per process and folder and kept in the class
// attribute `_jinjaEnvs` (folder -> environment). The environment keeps each compiled template and
// compiles it anew only when its file changes (Jinja2's auto_reload), so a render no longer pays a
// compile. Jinja2's Environment class is part of the key, so a patched one gets its own environment.
py::object template_env(py::handle cls, const std::string &folder) {
    py::object jinja2 = xvb::imp("jinja2");
    py::dict envs = cls.attr("_jinjaEnvs");
    py::tuple key = py::make_tuple(py::str(folder), jinja2.attr("Environment"));
    if (envs.contains(key)) return envs[key];
    py::object loader = jinja2.attr("FileSystemLoader")(folder);
    py::object env = jinja2.attr("Environment")("loader"_a = loader);
    env.attr("trim_blocks") = true;
    env.attr("lstrip_blocks") = true;
    envs[key] = env;
    return env;
}

py::object load_template(py::object cls, py::object file) {
    return template_env(cls, data_path(cls) + "/aws/combined").attr("get_template")(file);
}

py::object terraform_template_exist(py::object cls, py::object template_type) {
    if (exists(data_path(cls) + "/aws/" + xvb::str(template_type))) {
        cls.attr("template") = template_type;
        return template_type;
    }
    log().alert("terraform_template " + xvb::str(template_type) +
                " do not exist. so, switching to default template ");
    cls.attr("template") = common().attr("generic_template");
    return common().attr("generic_template");
}

// =================================================================================================
// JSON state files
// =================================================================================================

void store_revert_info(py::object cls, py::object stInfo) {
    if (dry_run(cls)) return;
    std::string tmp = tmp_of(cls);
    if (!writable(cls, tmp) || !writable(cls, tmp + "/revert.json"))
        xvb::raise(PyExc_PermissionError, "revert.json not stored: " + tmp + " is not a folder of the account");
    xvb::attr_of("os", "makedirs")(tmp, "exist_ok"_a = true);
    // The record is stored before every step of every VPC: only what changed is encoded again.
    py::object cache = py::getattr(cls, "_revertTextCache", py::none());
    if (cache.is_none() || !py::object(cache.attr("get")("path")).equal(py::str(tmp))) {
        py::dict fresh;
        fresh["path"] = py::str(tmp);
        fresh["members"] = py::dict();
        cls.attr("_revertTextCache") = fresh;
        cache = fresh;
    }
    xvb::write_text_atomic(py::str(tmp + "/revert.json"), xvb::json_text_cached(stInfo, cache["members"]));
}

py::object read_revert_info(py::object cls) {
    return read_json_or(tmp_of(cls) + "/revert.json", [] {
        py::dict d;
        d["vpcid-tf-size"] = py::dict();
        d["static"] = py::dict();
        d["propagated"] = py::dict();
        return py::object(d);
    });
}

void delete_revert_info(py::object cls) {
    std::string path = tmp_of(cls) + "/revert.json";
    log().info("- Remove " + path);
    if (dry_run(cls)) return;
    if (!writable(cls, path)) return;
    if (exists(path))
        remove(path);
    else
        log().warning("  " + path + " NOT found");
}

bool is_revert_info_exist(py::object cls) { return exists(tmp_of(cls) + "/revert.json"); }

void store_discovery_info(py::object cls, py::object stInfo) {
    std::string tmp = tmp_of(cls);
    ensure_folder(py::str(tmp));
    xvb::write_json_atomic(py::str(tmp + "/discovery.json"), stInfo);
}

py::object read_discovery_info(py::object cls) {
    return read_json_or(tmp_of(cls) + "/discovery.json", [] { return py::object(py::dict()); });
}

void store_json_info(py::object cls, py::object fname, py::object info) {
    xvb::write_json_atomic(py::str(tmp_of(cls) + "/" + xvb::str(fname)), info);
}

py::object read_json_info(py::object cls, py::object fname) {
    return read_json_or(tmp_of(cls) + "/" + xvb::str(fname), [] { return py::object(py::dict()); });
}

// =================================================================================================
// Association blocks and import scripts of the cut-over
// =================================================================================================

void create_subnet_association_tf(py::object cls, py::object data) {
    if (dry_run(cls)) return;
    const std::string target = "the association of " + xvb::repr(xvb::get(data, "rname"));
    py::object block = render(cls, "subnet-associations.tf", data);
    py::object tpl = xvb::read_text(py::str(chosen_folder(cls) + IMPORT_ASSOC));
    // every value that reaches the scripts or the file name is checked before anything is written
    if (!check_vpc_names(data["region"], data["vpc_id"], target) || !check("rname", data["rname"], target))
        return;
    if (!check_record(data, target)) return;
    for (py::handle key : xvb::template_placeholders(tpl))
        if (data.contains(key) && !check(xvb::str(key), data[key], target)) return;
    py::object piece = substitute(tpl, data);

    std::string base = base_of(cls), tmp = tmp_of(cls);
    // the note of the appends is no gate: a note that cannot take a line costs an alert (note_append)
    for (const std::string &p : {vpc_file(cls, data["region"], data["vpc_id"]), base + IMPORT_ASSOC,
                                 tmp + IMPORT_ASSOC, tmp + UNDO_ASSOC})
        if (!writable(cls, p)) return;
    // each file takes only the new lines at its end: the cut-over's cost per association stays the same
    // however many VPCs the account has (the revert cuts the VPC file back to its recorded size and the
    // work folder's scripts to the sizes noted before their writes, so an append cut short by a kill is
    // taken away)
    append_in_place(vpc_file(cls, data["region"], data["vpc_id"]), block + py::str("\n"));
    append_with_copy(cls, base + IMPORT_ASSOC, tmp + IMPORT_ASSOC, piece + py::str("\n"),
                     AppendNote{cls, appends_record(cls), 'I'});
    AppendNote undo{cls, appends_record(cls), 'U'};
    append_in_place(tmp + UNDO_ASSOC,
                    py::str("terraform state rm aws_route_table_association." + xvb::str(data["rname"]) + "\n"),
                    &undo);
}

void create_main_rtb_association_tf(py::object cls, py::object data) {
    if (dry_run(cls)) return;
    py::object block = render(cls, "main-rtb-associations.tf", data);
    const std::string target = "the main association of " + xvb::repr(xvb::get(data, "rname"));
    if (!check_vpc_names(data["region"], data["vpc_id"], target) || !check_record(data, target)) return;
    if (!writable(cls, vpc_file(cls, data["region"], data["vpc_id"]))) return;
    append_in_place(vpc_file(cls, data["region"], data["vpc_id"]), block + py::str("\n"));
}

void update_import_tf_with_snat(py::object cls, py::object vpcId, py::object spoke, py::object index) {
    if (dry_run(cls)) return;
    py::object gw = spoke.attr("gw_name");
    const std::string target = "the SNAT import of " + xvb::repr(vpcId);
    if (!check("vpc_id", vpcId, target) || !check("gw_name", gw, target) || !check("index", index, target)) return;
    std::string address = "\"module." + xvb::str(vpcId) + ".quorvane_gateway_snat.internet[" + xvb::str(index) + "]\"";
    if (!writable(cls, base_of(cls) + IMPORT_ASSOC) || !writable(cls, tmp_of(cls) + UNDO_ASSOC)) return;
    append_in_place(base_of(cls) + IMPORT_ASSOC, py::str("terraform import " + address + " " + xvb::str(gw) + "\n"));
    AppendNote undo{cls, appends_record(cls), 'U'};
    append_in_place(tmp_of(cls) + UNDO_ASSOC, py::str("terraform state rm " + address + "\n"), &undo);
}

void delete_subnet_association_tf(py::object cls) {
    if (dry_run(cls)) return;
    std::string path = base_of(cls) + IMPORT_ASSOC;
    if (xvb::truthy(os_path().attr("lexists")(path)) && writable(cls, path)) remove(path);
}

bool is_link(const std::string &path) { return xvb::truthy(os_path().attr("islink")(path)); }
bool is_folder(const std::string &path) { return !is_link(path) && xvb::truthy(os_path().attr("isdir")(path)); }

// The undo script goes, and with it the record of the scripts' appends: the run's appends start anew.
// The record goes whatever it is (a link or a FIFO is unlinked, never followed); a folder in its place
// is the operator's and stays, with one alert, and this run's appends go without their notes.
void delete_undo_subnet_association_tf(py::object cls) {
    if (dry_run(cls)) return;
    std::string undo = tmp_of(cls) + UNDO_ASSOC, record = appends_record(cls);
    if (xvb::truthy(os_path().attr("lexists")(undo)) && writable(cls, undo)) remove(undo);
    if (!xvb::truthy(os_path().attr("lexists")(record)) || !writable(cls, tmp_of(cls))) return;
    if (is_folder(record)) {
        note_not_used(cls, record, "it is a folder", NOT_NOTED);
        return;
    }
    xvb::guard_only(xvb::builtin("OSError"), [&] { xvb::attr_of("os", "unlink")(record); },
                    [&](py::handle e) { note_not_used(cls, record, "it cannot be removed: " + xvb::one_line(e), NOT_NOTED); });
}

// The largest size a note may give: what a file offset can hold.
bool size_in_range(py::handle size) {
    return PyObject_RichCompareBool(size.ptr(), py::int_(std::numeric_limits<long long>::max()).ptr(), Py_LE) == 1;
}

// The record's lines that ended (a last line without its line end was being written when a kill came,
// before its script's write began), by script code the last one: {code: (before, after)}. None, after
// an alert naming the record, when it cannot be read (a link, a folder, a FIFO, a device: never
// followed, never waited on) or a line is not one of ours.
py::object appends_noted(py::handle cls, const std::string &record) {
    if (is_link(record)) {
        note_not_used(cls, record, "it is a symbolic link", LEFT_UNCHECKED);
        return py::none();
    }
    py::object data;
    bool read = xvb::guard_only(
        xvb::builtin("OSError"),
        [&] { with_file(open_for_reading(record, "rb"), [&](py::object f) { data = f.attr("read")(); }); },
        [&](py::handle e) { note_not_used(cls, record, "it cannot be read: " + xvb::one_line(e), LEFT_UNCHECKED); });
    if (!read) return py::none();
    py::list lines = data.attr("split")(py::bytes("\n"));
    lines.attr("pop")();  // what follows the last line end: empty, or a line cut short
    py::dict last;
    size_t number = 0;
    for (py::handle line : lines) {
        ++number;
        py::object m = xvb::attr_of("re", "fullmatch")(py::bytes("([IU]) ([0-9]{20}) ([0-9]{20})"), line);
        bool ok = !m.is_none();
        py::object before, after;
        if (ok) {
            before = xvb::builtin("int")(m.attr("group")(2));
            after = xvb::builtin("int")(m.attr("group")(3));
            ok = before.attr("__le__")(after).cast<bool>() && size_in_range(after);
        }
        if (!ok) {
            note_not_used(cls, record,
                          "its line " + std::to_string(number) + " " + xvb::shown_value(line) +
                              " is not a note of a script append (two sizes in order, each within a file's size)",
                          LEFT_UNCHECKED);
            return py::none();
        }
        last[m.attr("group")(1).attr("decode")("ascii")] = py::make_tuple(before, after);
    }
    return last;
}

// Cuts each association script of the work folder whose last noted write a kill cut short back to its
// size before that write; a script at either noted size, or not a plain file of its own, is left as it
// is (so a second run of it changes nothing). A symbolic link in a script's place is never written
// through: one ERROR names it, and the rest of the run goes on. Dry run: logs only.
void mend_association_scripts(py::object cls) {
    std::string tmp = tmp_of(cls), record = appends_record(cls);
    for (const Journaled &j : JOURNALED)
        if (is_link(tmp + j.name))
            log().fault(tmp + j.name + " is a symbolic link; it is not written through and is left as it is");
    if (!xvb::truthy(os_path().attr("lexists")(record))) return;
    py::object last = appends_noted(cls, record);
    if (last.is_none()) return;
    py::object os = xvb::imp("os");
    for (const Journaled &j : JOURNALED) {
        py::object sizes = xvb::get(last, std::string(1, j.code).c_str());
        if (sizes.is_none()) continue;
        std::string path = tmp + j.name;
        py::object st = file_state(path);
        if (st.is_none() || !writable(cls, path)) continue;
        // both sizes lie within a file offset (appends_noted checked them)
        long long before = sizes[py::int_(0)].cast<long long>(), after = sizes[py::int_(1)].cast<long long>();
        long long size = st[py::int_(1)].cast<long long>();
        if (!(before < size && size < after)) continue;
        log().info("- Cut " + path + " back to " + std::to_string(before) + " bytes, its size before a write a kill " +
                   "cut short");
        if (dry_run(cls)) continue;
        py::object fd = os.attr("open")(path, (os.attr("O_WRONLY") | os.attr("O_NOFOLLOW")).cast<int>());
        try {
            // a file with a second name is never cut in place (the other name would lose its end too)
            if (os.attr("fstat")(fd).attr("st_nlink").cast<long long>() == 1) os.attr("ftruncate")(fd, before);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    }
}

// =================================================================================================
// The VPC file: cut-over flag, size record and revert
// =================================================================================================

void update_traffic_cutover(py::object cls, py::object data) {
    py::object region = data["region"], vpcId = data["vpc_id"];
    if (!check_vpc_names(region, vpcId, "the traffic_cutover flag")) return;
    std::string path = vpc_file(cls, region, vpcId);
    bool to_true = xvb::truthy(data["traffic_cutover"]);
    log().info(std::string("- Set traffic_cutover to ") + (to_true ? "true" : "false") + " in " + path);
    if (dry_run(cls)) return;
    std::string output = vpc_file(cls, region, vpcId, ".tf.output");
    if (!exists(path)) {
        log().fault(path + " NOT found");
        return;
    }
    // the name earlier versions rewrote the file through stays checked: a link planted there is refused
    if (!writable(cls, path) || !writable(cls, output)) return;
    py::str from(to_true ? "traffic_cutover = false" : "traffic_cutover = true");
    py::str to(to_true ? "traffic_cutover = true" : "traffic_cutover = false");
    // newline="" keeps every line ending as it is, so only the flag text changes
    py::list lines;
    with_file(open_for_reading(path, "r", true), [&](py::object in) {
        for (py::handle line : in) {
            bool flag = xvb::truthy(line.attr("lstrip")().attr("startswith")("traffic_cutover"));
            lines.append(flag ? line.attr("replace")(from, to) : py::reinterpret_borrow<py::object>(line));
        }
    });
    // the rewritten text takes the VPC file's place in one step, so a crash never leaves it half-written
    replace_text(path, py::str("").attr("join")(lines));
}

// The size the file will have once its flag reads true: its size now, less one byte for every
// "traffic_cutover = false" of a flag line (the flip writes "true", one character shorter). The
// cut-over records it before the flip, so the record is there whether or not the flip happens.
py::object cutover_file_size(py::object cls, py::object filename) {
    std::string path = base_of(cls) + "/" + xvb::str(filename);
    long long size = os_path().attr("getsize")(path).cast<long long>();
    with_file(open_for_reading(path, "r", true), [&](py::object in) {
        for (py::handle line : in)
            if (xvb::truthy(line.attr("lstrip")().attr("startswith")("traffic_cutover")))
                size -= line.attr("count")("traffic_cutover = false").cast<long long>();
    });
    return py::int_(size);
}

void store_file_size(py::object cls, py::object filename, py::object revertInfo) {
    std::string path = base_of(cls) + "/" + xvb::str(filename);
    if (!writable(cls, path)) return;
    py::object size;
    with_file(xvb::open(py::str(path), "ab"), [&](py::object f) {
        f.attr("seek")(0, 2);
        size = f.attr("tell")();
    });
    revertInfo["vpcid-tf-size"][py::str(path)] = size;
    log().info("- Store " + path + " size " + xvb::str(size) + " in revert info");
}

// The recorded size of path, or none when the revert map holds no usable record of it (not an
// integer from 0 that a file offset can hold).
py::object recorded_size(py::handle revertInfo, const std::string &path) {
    py::object sizes = xvb::get(revertInfo, "vpcid-tf-size");
    if (!xvb::is_dict(sizes)) return py::none();
    py::object size = xvb::get(sizes, path.c_str());
    if (!PyLong_Check(size.ptr()) || xvb::is_bool(size) ||
        PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LT) == 1 || !size_in_range(size))
        return py::none();
    return size;
}

// ---- the cut-over's own blocks in a VPC file -----------------------------------------------------
//
// What the cut-over appends to a VPC file is one block per association, rendered from the two
// association templates with values of the forms FORMATS gives (createSubnetAssociationTf and
// createMainRtbAssociationTf check them before the write). A block's form is its template rendered
// with a marker for each value, each marker then read as the pattern of its value: so the revert tells
// its own blocks from anything an operator wrote, whatever the templates of the data folder say.

constexpr const char *BLOCK_TEMPLATES[] = {"subnet-associations.tf", "main-rtb-associations.tf"};

// One part of a block's form: literal bytes, or a value (its pattern compiled, anchored nowhere).
struct FormPart {
    bool value;
    std::string literal;
    py::object pattern;
};
using BlockForm = std::vector<FormPart>;

struct OwnBlocks {
    std::vector<BlockForm> forms;
    py::object block;   // one whole block of any form
    py::object header;  // the first line of any form's block, anywhere in a text (its values loosely)
};

OwnBlocks own_blocks(py::handle cls) {
    py::object re = xvb::imp("re");
    py::dict markers;
    for (const Format &f : FORMATS) markers[f.key] = py::str(std::string("\x01") + f.key + "\x02");
    OwnBlocks own;
    std::string blocks, headers;
    for (const char *file : BLOCK_TEMPLATES) {
        // the text append_in_place writes: the rendered block and a line end
        std::string text = xvb::str(render(cls, file, markers)) + "\n";
        BlockForm form;
        std::string whole, first_line;
        bool in_first = false, first_done = false;
        size_t at = 0;
        while (at < text.size()) {
            size_t open = text.find('\x01', at);
            std::string literal = text.substr(at, open == std::string::npos ? std::string::npos : open - at);
            if (!literal.empty()) {
                form.push_back({false, literal, py::none()});
                whole += xvb::str(re.attr("escape")(literal));
                for (char c : literal) {
                    if (first_done) break;
                    if (c == '\n') {
                        if (in_first) first_done = true;
                        continue;
                    }
                    in_first = true;
                    first_line += xvb::str(re.attr("escape")(std::string(1, c)));
                }
            }
            if (open == std::string::npos) break;
            size_t close = text.find('\x02', open);
            std::string pattern = pattern_of(text.substr(open + 1, close - open - 1));
            form.push_back({true, "", re.attr("compile")(py::bytes(pattern))});
            whole += "(?:" + pattern + ")";
            if (in_first && !first_done) first_line += "[^\\n]*";
            at = close + 1;
        }
        own.forms.push_back(form);
        blocks += (blocks.empty() ? "" : "|") + whole;
        headers += (headers.empty() ? "" : "|") + first_line;
    }
    own.block = re.attr("compile")(py::bytes("(?:" + blocks + ")"));
    own.header = re.attr("compile")(py::bytes("^[ \\t]*(?:" + headers + ")"), re.attr("MULTILINE"));
    return own;
}

// Whether `rest` is the start of one block of the form: what a kill in the middle of its append leaves.
bool block_start(const BlockForm &form, const std::string &rest) {
    size_t at = 0;
    for (const FormPart &part : form) {
        if (at == rest.size()) return true;
        if (!part.value) {
            size_t n = std::min(part.literal.size(), rest.size() - at);
            if (rest.compare(at, n, part.literal, 0, n) != 0) return false;
            at += n;
            continue;
        }
        py::object m = part.pattern.attr("match")(py::bytes(rest), at);
        if (m.is_none() || m.attr("end")().cast<size_t>() == rest.size()) {
            // a value cut short ends the text: printable and without blanks
            for (size_t i = at; i < rest.size(); ++i)
                if (rest[i] <= ' ' || rest[i] > '~') return false;
            return true;
        }
        at = m.attr("end")().cast<size_t>();
    }
    return false;  // a whole block is no start of one
}

// Whether data from `from` on holds nothing but the cut-over's own blocks, the last one possibly cut
// short by a kill.
bool only_own_blocks(const OwnBlocks &own, const std::string &data, size_t from) {
    size_t at = from;
    py::bytes bytes(data);
    for (;;) {
        py::object m = own.block.attr("match")(bytes, at);
        if (m.is_none()) break;
        size_t end = m.attr("end")().cast<size_t>();
        if (end == at) break;
        at = end;
    }
    if (at == data.size()) return true;
    std::string rest = data.substr(at);
    for (const BlockForm &form : own.forms)
        if (block_start(form, rest)) return true;
    return false;
}

// Where the run of the cut-over's own blocks that ends the file begins (at least one whole block, the
// last one possibly cut short), or npos when the file does not end so.
size_t own_blocks_at_end(const OwnBlocks &own, const std::string &data) {
    py::bytes bytes(data);
    for (py::handle m : own.block.attr("finditer")(bytes)) {
        size_t start = m.attr("start")().cast<size_t>();
        if (only_own_blocks(own, data, start)) return start;
    }
    return std::string::npos;
}

// Cuts the VPC file back to its recorded size, after checking that what goes is only the cut-over's
// own association blocks (a file that is its recorded size, or longer by those blocks). A file edited
// since the cut-over keeps the edit: when it ends with the cut-over's blocks and holds no other block
// of theirs, those blocks are taken out and everything else stays (the caller sets the flag back by
// text). Any other file is left as it is with one ERROR naming it. True when the file now holds none
// of the cut-over's blocks, false when it was left with an ERROR; None in dry run.
py::object revert_file(py::object cls, py::object filename, py::object revertInfo) {
    if (dry_run(cls)) return py::none();
    std::string path = base_of(cls) + "/" + xvb::str(filename);
    if (!writable(cls, path)) return py::bool_(false);
    py::object size = recorded_size(revertInfo, path);
    if (size.is_none()) {
        log().fault(path + " has no recorded size; left unchanged");
        return py::bool_(false);
    }
    log().info("- Revert " + path);
    long long want = size.cast<long long>();
    if (!xvb::truthy(os_path().attr("lexists")(path))) {
        if (want != 0) {
            log().fault(path + " NOT found; cannot cut it back to " + std::to_string(want) + " bytes");
            return py::bool_(false);
        }
        log().alert(path + " NOT found");
        return py::bool_(true);
    }
    std::string data;
    std::string unread;
    xvb::guard_only(xvb::builtin("OSError"), [&] {
        with_file(open_for_reading(path, "rb"), [&](py::object f) { data = f.attr("read")().cast<std::string>(); });
    }, [&](py::handle e) { unread = xvb::one_line(e); });
    if (!unread.empty()) {
        log().fault(path + " cannot be read: " + unread + "; left unchanged");
        return py::bool_(false);
    }
    OwnBlocks own = own_blocks(cls);
    const size_t kept = static_cast<size_t>(want);
    if (data.size() >= kept && only_own_blocks(own, data, kept)) {
        if (kept == 0)
            remove(path);
        else if (data.size() > kept)
            // the first `want` bytes take the file's place whole (never cut in place, which would reach
            // through a hard link)
            xvb::write_bytes_atomic(py::str(path), py::bytes(data.substr(0, kept)));
        return py::bool_(true);
    }
    size_t blocks = own_blocks_at_end(own, data);
    if (blocks != std::string::npos && own.header.attr("search")(py::bytes(data.substr(0, blocks))).is_none()) {
        log().info("- " + path + " was edited since the cut-over: its association blocks are taken out, the " +
                   "edits are kept");
        xvb::write_bytes_atomic(py::str(path), py::bytes(data.substr(0, blocks)));
        return py::bool_(true);
    }
    log().fault(path + " was not cut back to its recorded size " + std::to_string(want) +
                ": it was edited since the cut-over, and the association blocks the cut-over added cannot be told " +
                "apart from the edits; the file is left as it is, its traffic_cutover line too (take the blocks " +
                "out and set the line back by hand, or put the file back as the cut-over left it and revert again)");
    return py::bool_(false);
}

py::object read_vpc_tf_vars(py::object cls, py::object filename) {
    std::string path = base_of(cls) + "/" + xvb::str(filename);
    if (!exists(path)) return py::none();
    py::object parsed;
    with_file(open_for_reading(path, "r"), [&](py::object f) { parsed = xvb::attr_of("hcl2", "load")(f); });
    return parsed;
}

// =================================================================================================
// VPC discovery output
// =================================================================================================

void generate_vpc_tf(py::object cls, py::object data) {
    py::object text = render(cls, "vpc_id.tf", data);
    if (!check_vpc_names(data["region"], data["vpc_id"], "the VPC file")) return;
    replace_text(vpc_file(cls, data["region"], data["vpc_id"]), text);
}

void subnets_to_hcl(py::object cls, py::object region, py::object vpcId, py::object subnets) {
    if (!check_vpc_names(region, vpcId, "the subnet blocks")) return;
    append_text(vpc_file(cls, region, vpcId), collected([&](py::object f) { subnets.attr("toHcl")(f); }));
}

void routing_tables_to_hcl(py::object cls, py::object region, py::object vpcId, py::object routingTables) {
    if (!check_vpc_names(region, vpcId, "the route-table values")) return;
    replace_text(vpc_file(cls, region, vpcId, ".auto.tfvars"),
                 collected([&](py::object f) { routingTables.attr("toHcl")(f); }));
}

void routing_tables_with_az_affinity_to_hcl(py::object cls, py::object region, py::object vpcId,
                                            py::object routingTables) {
    if (!check_vpc_names(region, vpcId, "the route-table values")) return;
    py::object manager = xvb::attr_of("xv.res.RoutingTableZoneGroup", "RoutingTableAzManager");
    manager.attr("createRtbAzGroup")(routingTables);
    replace_text(vpc_file(cls, region, vpcId, ".auto.tfvars"),
                 collected([&](py::object f) { manager.attr("toHcl")(vpcId, f); }));
}

void routing_tables_to_dict(py::object cls, py::object region, py::object vpcId, py::object routingTables) {
    if (!check_vpc_names(region, vpcId, "the route-table JSON")) return;
    py::object text = xvb::attr_of("json", "dumps")(routingTables.attr("toDict")(), "indent"_a = 2);
    replace_text(vpc_file(cls, region, vpcId, ".auto.tfvars.json"), text);
}

constexpr const char *IMPORT_SUBNETS = "/terraform-import-subnets.sh";

void subnets_to_tf_import(py::object cls, py::object subnets, py::object igw) {
    std::string base = base_of(cls), tmp = tmp_of(cls);
    py::object buf = buffer();
    if (!igw.is_none()) igw.attr("toTfImport")(buf);
    subnets.attr("toTfImport")(buf);
    py::object text = buf.attr("getvalue")();
    if (!check_script_lines(text, base + IMPORT_SUBNETS)) return;
    append_text(base + IMPORT_SUBNETS, text);
    copy_file(base + IMPORT_SUBNETS, tmp + IMPORT_SUBNETS);
}

std::string undo_subnets_script(py::handle cls, const std::string &tagPart) {
    return tmp_of(cls) + "/terraform-undo-import-subnets" + tagPart + ".sh";
}

void undo_subnets_to_tf_import(py::object cls, py::object /*vpcId*/, py::object subnets, py::object igw,
                               py::object tag) {
    std::string part;
    if (!tag_part(tag, part)) return;
    std::string path = undo_subnets_script(cls, part);
    py::object buf = buffer();
    subnets.attr("toUndoTfImport")(buf);
    if (!igw.is_none()) igw.attr("toUndoTfImport")(buf);
    py::object text = buf.attr("getvalue")();
    if (!check_script_lines(text, path)) return;
    append_text(path, text);
}

void delete_tf_import(py::object cls) {
    std::string path = base_of(cls) + IMPORT_SUBNETS;
    if (exists(path)) remove(path);
}

void delete_undo_subnets_tf_import(py::object cls, py::object tag) {
    std::string part;
    if (!tag_part(tag, part)) return;
    std::string path = undo_subnets_script(cls, part);
    if (exists(path)) remove(path);
}

// =================================================================================================
// Account-level Terraform files
// =================================================================================================

// Renders a combined template with data and writes it to B/<file>, replacing the file.
void write_rendered(py::handle cls, const char *file, py::handle data) {
    py::object text = render(cls, file, data);
    replace_text(base_of(cls) + "/" + file, text);
}

void setup_account_folder(py::object cls, py::object yamlObj) {
    setup_account_path(cls);
    ensure_folder(cls.attr("tmp"));
    bool main_tf = py::object(yamlObj["tf_controller_access"]["mode"]).equal(py::object(py::str("SSM"))) ||
                   xvb::truthy(yamlObj["onboard_account"]) || xvb::truthy(yamlObj["enable_s3_backend"]);
    if (main_tf) write_rendered(cls, "main.tf", yamlObj);
    write_rendered(cls, "variables.tf", yamlObj);
    write_rendered(cls, "providers.tf", yamlObj);
}

void generate_tf_vars(py::object cls, py::object data) {
    if (dry_run(cls)) return;
    py::object text = render(cls, "terraform.tfvars", data);
    bool plain = py::object(data["tf_cloud"]).equal(py::object(py::none()));
    std::string base = base_of(cls);
    std::string keep = base + (plain ? "/terraform.tfvars" : "/terraform.auto.tfvars");
    std::string drop = base + (plain ? "/terraform.auto.tfvars" : "/terraform.tfvars");
    if (exists(drop)) remove(drop);
    replace_text(keep, text);
}

void generate_version_tf(py::object cls, py::object data) { write_rendered(cls, "versions.tf", data); }

void update_variables_tf(py::object cls, py::object name) {
    append_text(base_of(cls) + "/variables.tf", py::str("variable \"" + xvb::str(name) + "\" {}\n"));
}

void generate_onboard_account_tf(py::object cls, py::object isGenerate) {
    py::object tpl = xvb::read_text(py::str(chosen_folder(cls) + "/main.tf"));
    py::object text = substitute(tpl, py::dict("count"_a = xvb::truthy(isGenerate) ? 1 : 0));
    replace_text(base_of(cls) + "/main.tf", text);
}

// =================================================================================================
// Module folder and YAML copy
// =================================================================================================

constexpr const char *MODULE_DIR = "module_aws_brownfield_spoke_vpc";

std::string module_folder(py::handle base, py::handle data) {
    return xvb::str(base) + "/" + xvb::str(data["module_name"]);
}

void generate_module_folder(py::object cls, py::object base, py::object data) {
    std::string folder = module_folder(base, data);
    ensure_folder(py::str(folder));
    for (const char *file : {"main.tf", "variables.tf"}) {
        py::object text = render(cls, (std::string(MODULE_DIR) + "/" + file).c_str(), data);
        replace_text(folder + "/" + file, text + py::str("\n"));
    }
}

void generate_module_versions_tf(py::object cls, py::object base, py::object data) {
    std::string folder = module_folder(base, data);
    py::object tpl = xvb::read_text(py::str(chosen_folder(cls) + "/" + MODULE_DIR + "/versions.tf"));
    py::object text = substitute(tpl, data);
    replace_text(folder + "/versions.tf", text);
}

void copy_yaml(py::object cls, py::object /*base*/, py::object yaml) {
    std::string tmp = tmp_of(cls);
    ensure_folder(py::str(tmp));
    // a relative YAML path is taken from the current folder; an absolute one as given
    std::string source = xvb::truthy(os_path().attr("isabs")(yaml)) ? xvb::str(yaml) : "./" + xvb::str(yaml);
    copy_file(source, tmp + "/discovery.yaml");
}

}  // namespace

PYBIND11_MODULE(terraform, m) {
    m.doc() = "The writer of one AWS account folder: Terraform files, import scripts and the revert and discovery state files.";
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");

    auto c = Class::define(m, "Terraform").doc(
        "Writes one AWS account folder from the data folder's templates and keeps its state files; never instantiated, every operation is class-level.");
    c.set("DryRun", py::bool_(false));
    c.set("XvPath", py::str(m.attr("common").attr("get_data_path")()));
    c.set("base", py::str(""));
    c.set("S3_BACKEND", py::str("terraform {\n  backend \"s3\" {}\n}\n"));
    c.set("template", py::str(""));
    c.set("_jinjaEnvs", py::dict());
    c.set("_copyStates", py::none());
    c.set("SCRIPT_APPENDS", py::str(SCRIPT_APPENDS));
    // tmp has no value until setupAccountPath or setupAccountFolder gives it one

    // state and layout
    c.classmethod("setDryRun", &xvb::set_dry_run,
                  "Turns dry-run on: the writers that change the account folder log and write nothing.");
    c.classmethod("setupAccountPath", &setup_account_path,
                  "Takes the account and work folders from the AWS-side settings (Globals).");
    c.classmethod("loadTemplate", &load_template, py::arg("file"),
                  "Returns the compiled Jinja2 template of that name from the combined template folder.");
    c.classmethod("terraformTemplateExist", &terraform_template_exist, py::arg("template_type"),
                  "Chooses the named template folder when it exists, else the generic one; returns the name chosen.");

    // JSON state files
    c.classmethod("storeRevertInfo", &store_revert_info, py::arg("stInfo"),
                  "Stores the revert record as revert.json in the work folder, replacing it atomically.");
    c.classmethod("readRevertInfo", &read_revert_info,
                  "Returns the revert record of revert.json, or an empty one when there is none.");
    c.classmethod("deleteRevertInfo", &delete_revert_info,
                  "Removes revert.json from the work folder; a missing file is a warning.");
    c.classmethod("isRevertInfoExist", &is_revert_info_exist,
                  "True when the work folder holds revert.json.");
    c.classmethod("storeDiscoveryInfo", &store_discovery_info, py::arg("stInfo"),
                  "Stores the discovery record as discovery.json in the work folder, replacing it atomically.");
    c.classmethod("readDiscoveryInfo", &read_discovery_info,
                  "Returns the discovery record of discovery.json, or an empty dictionary when there is none.");
    c.classmethod("storeJsonInfo", &store_json_info, py::arg("fname"), py::arg("info"),
                  "Stores a value as JSON under the given file name in the work folder, replacing it atomically.");
    c.classmethod("readJsonInfo", &read_json_info, py::arg("fname"),
                  "Returns the JSON file of that name in the work folder, or an empty dictionary when there is none.");

    // association blocks and import scripts
    c.classmethod("createSubnetAssociationTf", &create_subnet_association_tf, py::arg("data"),
                  "Appends a subnet's route-table association block to its VPC file and its import and undo lines to the scripts.");
    c.classmethod("createMainRtbAssociationTf", &create_main_rtb_association_tf, py::arg("data"),
                  "Appends the VPC's main route-table association block to its VPC file.");
    c.classmethod("updateImportTfWithSnat", &update_import_tf_with_snat, py::arg("vpcId"), py::arg("spoke"),
                  py::arg("index"),
                  "Appends the import and undo lines of the spoke gateway's SNAT policy to the association scripts.");
    c.classmethod("deleteSubnetAssociationTf", &delete_subnet_association_tf,
                  "Removes the account folder's association import script.");
    c.classmethod("deleteUndoSubnetAssociationTf", &delete_undo_subnet_association_tf,
                  "Removes the work folder's association undo script and the record of its script appends.");
    c.classmethod("mendAssociationScripts", &mend_association_scripts,
                  "Cuts a work-folder association script whose last append a kill cut short back to its size before it.");

    // the VPC file
    c.classmethod("updateTrafficCutover", &update_traffic_cutover, py::arg("data"),
                  "Sets the VPC file's traffic_cutover line to the given value, replacing the file atomically.");
    c.classmethod("storeFileSize", &store_file_size, py::arg("filename"), py::arg("revertInfo"),
                  "Records the file's current size in the revert map.");
    c.classmethod("cutoverFileSize", &cutover_file_size, py::arg("filename"),
                  "Returns the size the file will have once its traffic_cutover line reads true.");
    c.classmethod("revertFile", &revert_file, py::arg("filename"), py::arg("revertInfo"),
                  "Cuts the file back to its recorded size (removes it when that is 0) when what goes is only the cut-over's association blocks, or takes those blocks out of a file edited since; returns whether the file holds none of them now (None in dry run).");
    c.classmethod("readVpcTfVars", &read_vpc_tf_vars, py::arg("filename"),
                  "Returns the parsed HCL of the account folder's file, or None when it does not exist.");

    // VPC discovery output
    c.classmethod("generateVpcTf", &generate_vpc_tf, py::arg("data"),
                  "Writes the VPC's Terraform file from its template.");
    c.classmethod("subnetsToHcl", &subnets_to_hcl, py::arg("region"), py::arg("vpcId"), py::arg("subnets"),
                  "Appends the VPC's subnet blocks to its VPC file.");
    c.classmethod("routingTablesToHcl", &routing_tables_to_hcl, py::arg("region"), py::arg("vpcId"),
                  py::arg("routingTables"),
                  "Writes the VPC's route tables as its .auto.tfvars file.");
    c.classmethod("routingTablesWithAzAffinityToHcl", &routing_tables_with_az_affinity_to_hcl, py::arg("region"),
                  py::arg("vpcId"), py::arg("routingTables"),
                  "Writes the VPC's route tables split per availability zone as its .auto.tfvars file.");
    c.classmethod("routingTablesToDict", &routing_tables_to_dict, py::arg("region"), py::arg("vpcId"),
                  py::arg("routingTables"),
                  "Writes the VPC's route tables as its .auto.tfvars.json file.");
    c.classmethod("subnetsToTfImport", &subnets_to_tf_import, py::arg("subnets"), py::arg("igw"),
                  "Appends the import lines of the subnets and the internet gateway to the subnet import script.");
    c.classmethod("undoSubnetsToTfImport", &undo_subnets_to_tf_import, py::arg("vpcId"), py::arg("subnets"),
                  py::arg("igw"), py::arg("tag") = py::none(),
                  "Appends the state-removal lines of the subnets and the internet gateway to the work folder's undo script.");
    c.classmethod("deleteTfImport", &delete_tf_import,
                  "Removes the account folder's subnet import script.");
    c.classmethod("deleteUndoSubnetsTfImport", &delete_undo_subnets_tf_import, py::arg("tag") = py::none(),
                  "Removes the work folder's subnet undo script (of the tag, when given).");

    // account-level files
    c.classmethod("setupAccountFolder", &setup_account_folder, py::arg("yamlObj"),
                  "Lays out the account folder: work folder, main.tf when needed, variables.tf and providers.tf.");
    c.classmethod("generateTfVars", &generate_tf_vars, py::arg("data"),
                  "Writes terraform.tfvars (terraform.auto.tfvars with Terraform Cloud), removing the other one.");
    c.classmethod("generateVersionTf", &generate_version_tf, py::arg("data"),
                  "Writes the account's versions.tf from its template.");
    c.classmethod("updateVariablesTf", &update_variables_tf, py::arg("name"),
                  "Appends the declaration of one variable to variables.tf.");
    c.classmethod("generateOnboardAccountTf", &generate_onboard_account_tf, py::arg("isGenerate"),
                  "Writes main.tf with the account onboarding on or off.");

    // module folder and YAML copy
    c.classmethod("generateModuleFolder", &generate_module_folder, py::arg("base"), py::arg("data"),
                  "Writes the VPC module folder's main.tf and variables.tf from their templates.");
    c.classmethod("generateModuleVersionsTf", &generate_module_versions_tf, py::arg("base"), py::arg("data"),
                  "Writes the VPC module folder's versions.tf from its template.");
    c.classmethod("copyYaml", &copy_yaml, py::arg("base"), py::arg("yaml"),
                  "Copies the YAML into the work folder as discovery.yaml.");
}
