// xv.arm.io: the class ArmIO, the Azure account-folder writer. It keeps the small JSON files of the
// working directory (the transit-gateway route file, rt.json and any other store), writes a VNet's
// route-table output, lays an account folder out from the placeholder templates of the data
// folder's vpc_template/ and keeps the folder's route-table association files.
//
// ArmIO is never instantiated: every operation is a classmethod and the state (DryRun, XvPath,
// base) lives in the class __dict__. Paths are joined as text: a folder followed directly by a name
// that begins with "/".
//
// What it refuses rather than write: an account folder that is not set (ValueError); a value that
// cannot stand inside a quoted Terraform string; a script value or file-name part outside a plain
// character set; a target that is a symbolic link. Each refusal is an ERROR on "xv.arm.io" and
// nothing is written. Every file is made in full beside its place and moved there (an append
// writes the old text and the new one as a new file), so a failure or a kill never leaves a
// half-written or emptied file, and a link planted at a file's name is replaced, not written through.
#include "folders.hpp"
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.io");
constexpr const char *TGW_ROUTE_INFO = "aws-tgw-route-info.json";
constexpr const char *TEMPLATE_FOLDER = "/vpc_template/";

py::object os_path() { return xvb::attr_of("os", "path"); }
bool exists(py::handle p) { return xvb::truthy(os_path().attr("exists")(p)); }
bool is_link(py::handle p) { return xvb::truthy(os_path().attr("islink")(p)); }

// The account folder's text; an empty one would put every file at the root of the file system.
std::string base_of(py::handle cls) {
    std::string base = xvb::str(cls.attr("base"));
    if (base.empty()) throw py::value_error("ArmIO: the account folder (base) is not set");
    return base;
}

// A folder argument of the setters, refused when empty for the same reason.
py::object folder_arg(py::handle base) {
    if (xvb::str(base).empty()) throw py::value_error("ArmIO: the account folder must not be empty");
    return py::reinterpret_borrow<py::object>(base);
}

// False (with the ERROR line) when path is a symbolic link: nothing is written through one. A path in
// the account folder is refused as well when the account folder itself, or any folder between it and
// the file, is a link.
bool writable(const std::string &path) {
    if (!is_link(py::str(path))) return true;
    log().fault("refused to write " + path + ": it is a symbolic link");
    return false;
}

bool writable(py::handle cls, const std::string &path) {
    std::string base = xvb::str(cls.attr("base"));
    if (!base.empty() && path.rfind(base + "/", 0) == 0) {
        std::string why = is_link(py::str(base)) ? base + " is a symbolic link" : xvb::unsafe_path(base, path);
        if (!why.empty()) {
            log().fault("refused to write " + path + ": " + why);
            return false;
        }
    }
    return writable(path);
}

// ---- values checked before they reach a file ----------------------------------------------------

// Text that can stand between the double quotes of a Terraform string as it is.
bool tf_safe(const std::string &text) {
    if (xvb::one_log_line(text) != text) return false;  // a line break of any kind
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '"' || ch == '\\' || (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) return false;
        if ((ch == '$' || ch == '%') && i + 1 < text.size() && text[i + 1] == '{') return false;
    }
    return true;
}

// Python regular expressions matched whole: a script value, and a part of a file name.
constexpr const char *SCRIPT_VALUE = R"([A-Za-z0-9._()/-]*)";
constexpr const char *NAME_PART = R"([A-Za-z0-9._()-]+)";

bool fullmatch(const char *pattern, const std::string &text) {
    return !xvb::attr_of("re", "fullmatch")(pattern, text, xvb::attr_of("re", "ASCII")).is_none();
}

enum class Kind { Terraform, Script };

// True when the value may be rendered into the output; otherwise logs why and returns false.
bool value_ok(Kind kind, const std::string &target, py::handle key, py::handle value) {
    std::string text = xvb::str(value);
    if (kind == Kind::Terraform && !tf_safe(text)) {
        log().fault("refused to write " + target + ": value of " + xvb::str(key) + " " + xvb::repr(value) +
                    " holds a quote, a backslash, a line end or a template sequence");
        return false;
    }
    if (kind == Kind::Script && !fullmatch(SCRIPT_VALUE, text)) {
        log().fault("refused to write " + target + ": value of " + xvb::str(key) + " " + xvb::repr(value) +
                    " may hold only letters, digits and ._-()/");
        return false;
    }
    return true;
}

// The file-name parts region and VPC id (their text forms), or false after the ERROR line.
bool name_parts_ok(const std::string &target, py::handle region, py::handle vpcId) {
    for (py::handle part : {region, vpcId}) {
        if (!fullmatch(NAME_PART, xvb::str(part))) {
            log().fault("refused to write " + target + ": " + xvb::repr(part) +
                        " may hold only letters, digits and ._-() in a file name");
            return false;
        }
    }
    return true;
}

// ---- placeholder templates ------------------------------------------------------------------------

// Reads the template vpc_template/<name> of the data folder and renders it with data
// (string.Template.substitute: $$, $name, ${name}; an invalid placeholder or a name missing from
// data raises). Returns None, after the ERROR line, when a value the template uses is refused.
py::object render(py::handle cls, const char *name, py::handle data, Kind kind, const std::string &target) {
    py::object text = xvb::read_text(py::str(xvb::str(cls.attr("XvPath")) + TEMPLATE_FOLDER + name));
    for (py::handle key : xvb::template_placeholders(text)) {
        if (!xvb::truthy(data.attr("__contains__")(key))) continue;  // substitute reports it
        if (!value_ok(kind, target, key, data[key])) return py::none();
    }
    return xvb::attr_of("string", "Template")(text).attr("substitute")(data);
}

// Appends to a file (created when missing) by writing its present text, exactly as it stands, and
// the new text as a new file put in its place: a link planted at the name is replaced, never written
// through, and a killed run leaves the old file or the new one.
void append(const std::string &path, const std::string &prefix, py::handle text) {
    py::str name(path);
    py::object old = py::str("");
    if (xvb::truthy(os_path().attr("isfile")(name)))
        xvb::with_file(xvb::builtin("open")(name, "r", "newline"_a = ""),
                       [&](const py::object &f) { old = f.attr("read")(); });
    xvb::write_text_atomic(name, old + py::str(prefix) + text);
}

void copy_file(py::handle cls, const std::string &src, const std::string &dst) {
    if (writable(cls, dst)) xvb::copy_file_atomic(py::str(src), py::str(dst));
}

// Sets base and creates the folder with its missing parents when nothing exists there.
std::string take_folder(py::handle cls, py::handle base) {
    py::object folder = folder_arg(base);
    cls.attr("base") = folder;
    // an account folder that is a link (even a dangling one) is refused by every write into it
    if (!exists(folder) && !is_link(folder)) xvb::attr_of("os", "makedirs")(folder);
    return xvb::str(folder);
}

// ---- state and JSON files -------------------------------------------------------------------------

std::string route_table_stem(py::handle cls, py::handle region, py::handle vpcId) {
    return base_of(cls) + "/aws-" + xvb::str(region) + "-" + xvb::str(vpcId);
}

void routingTablesToHcl(py::object cls, py::object region, py::object vpcId, py::object routingTables) {
    std::string path = route_table_stem(cls, region, vpcId) + ".auto.tfvars";
    if (!name_parts_ok(path, region, vpcId) || !writable(cls, path)) return;
    py::object buffer = xvb::attr_of("io", "StringIO")();
    routingTables.attr("toHcl")(buffer);
    xvb::write_text_atomic(py::str(path), buffer.attr("getvalue")());
}

void routingTablesToDict(py::object cls, py::object region, py::object vpcId, py::object routingTables) {
    std::string path = route_table_stem(cls, region, vpcId) + ".auto.tfvars.json";
    if (!name_parts_ok(path, region, vpcId) || !writable(cls, path)) return;
    xvb::write_json_atomic(py::str(path), routingTables.attr("toDict")());
}

void storeTgwRouteInfo(py::object cls, py::object tgwRtbInfo) {
    if (dry_run(cls) || !writable(TGW_ROUTE_INFO)) return;
    xvb::write_json_atomic(py::str(TGW_ROUTE_INFO), tgwRtbInfo);
}

py::object read_json(py::handle fname) {
    py::object value;
    xvb::with_file(xvb::open_regular(fname, "r"), [&](const py::object &f) { value = xvb::attr_of("json", "load")(f); });
    return value;
}

py::object readTgwRouteInfo(py::object) {
    if (exists(py::str(TGW_ROUTE_INFO))) return read_json(py::str(TGW_ROUTE_INFO));
    py::dict dflt;
    dflt["static"] = py::dict();
    dflt["propagated"] = py::dict();
    return std::move(dflt);
}

void checkTgwRouteInfo(py::object cls) {
    if (dry_run(cls) || !exists(py::str(TGW_ROUTE_INFO))) return;
    log().warning("Please remove or backup the last aws-tgw-route-info.json before re-running cutover_traffic.");
    xvb::attr_of("sys", "exit")(1);
}

void storeJsonInfo(py::object, py::object fname, py::object info) {
    if (writable(xvb::str(fname))) xvb::write_json_atomic(fname, info);
}

py::object readJsonInfo(py::object, py::object fname) {
    if (exists(fname)) return read_json(fname);
    return py::dict();
}

// ---- account-folder Terraform files ---------------------------------------------------------------

const char *const FIXED_FILES[] = {"versions.tf", "main.tf", "variables.tf", "providers.tf"};

void setupAccountFolder(py::object cls, py::object base) {
    std::string folder = take_folder(cls, base);
    std::string templates = xvb::str(cls.attr("XvPath")) + TEMPLATE_FOLDER;
    for (const char *name : FIXED_FILES) copy_file(cls, templates + name, folder + "/" + name);
}

void copyYaml(py::object cls, py::object base, py::object yaml) {
    std::string folder = take_folder(cls, base);
    // An absolute path is the file the operator named, not a path under the working directory.
    std::string source = xvb::str(yaml);
    if (!xvb::truthy(os_path().attr("isabs")(source))) source = "./" + source;
    copy_file(cls, source, folder + "/discovery.yaml");
}

void generateTfVars(py::object cls, py::object data) {
    std::string path = base_of(cls) + "/terraform.tfvars";
    py::object text = render(cls, "terraform.tfvars", data, Kind::Terraform, path);
    if (text.is_none() || !writable(cls, path)) return;
    xvb::write_text_atomic(py::str(path), text);
}

void updateVariablesTf(py::object cls, py::object name) {
    std::string path = base_of(cls) + "/variables.tf";
    if (!value_ok(Kind::Terraform, path, py::str("name"), name) || !writable(cls, path)) return;
    append(path, "", py::str("variable \"" + xvb::str(name) + "\" {}\n"));
}

void generateVpcTf(py::object cls, py::object data) {
    std::string base = base_of(cls);
    py::object text = render(cls, "vpc_id.tf", data, Kind::Terraform, base + "/aws-<region>-<vpc_id>.tf");
    if (text.is_none()) return;
    py::object vpcId = data[py::str("vpc_id")], region = data[py::str("region")];
    std::string path = base + "/aws-" + xvb::str(region) + "-" + xvb::str(vpcId) + ".tf";
    if (!name_parts_ok(path, region, vpcId) || !writable(cls, path)) return;
    xvb::write_text_atomic(py::str(path), text);
    updateVariablesTf(cls, data[py::str("route_tables")]);
}

void updateProvidersTf(py::object cls, py::object data) {
    std::string path = base_of(cls) + "/providers.tf";
    py::object text = render(cls, "provider.template", data, Kind::Terraform, path);
    if (text.is_none() || !writable(cls, path)) return;
    append(path, "\n", text);
}

// ---- association files ------------------------------------------------------------------------------

const char *const ASSOCIATION_FILES[] = {"/subnet-associations.tf", "/main-rtb-associations.tf",
                                         "/terraform_import.sh"};

void initTrafficCutoverTf(py::object cls, py::object base) {
    if (dry_run(cls)) return;
    cls.attr("base") = folder_arg(base);
    std::string folder = xvb::str(base);
    for (const char *name : ASSOCIATION_FILES)
        if (writable(cls, folder + name)) xvb::write_text_atomic(py::str(folder + name), py::str(""));
}

// Both templates are rendered and checked before either file is appended to, so a refused or
// missing value leaves the two files as they were.
void createSubnetAssociationTf(py::object cls, py::object data) {
    if (dry_run(cls)) return;
    std::string tf = base_of(cls) + "/subnet-associations.tf", sh = base_of(cls) + "/terraform_import.sh";
    py::object block = render(cls, "subnet-associations.tf", data, Kind::Terraform, tf);
    if (block.is_none()) return;
    py::object entry = render(cls, "terraform_import.sh", data, Kind::Script, sh);
    if (entry.is_none() || !writable(cls, tf) || !writable(cls, sh)) return;
    append(tf, "\n\n", block);
    append(sh, "\n", entry);
}

void createMainRtbAssociationTf(py::object cls, py::object data) {
    if (dry_run(cls)) return;
    std::string tf = base_of(cls) + "/main-rtb-associations.tf";
    py::object block = render(cls, "main-rtb-associations.tf", data, Kind::Terraform, tf);
    if (block.is_none() || !writable(cls, tf)) return;
    append(tf, "\n\n", block);
}

}  // namespace

PYBIND11_MODULE(io, m) {
    m.doc() = "The Azure account-folder writer ArmIO: JSON state, route-table output, Terraform files.";
    m.attr("Common") = xvb::attr_of("xv.sharedlib", "Common");

    auto c = Class::define(m, "ArmIO");
    c.doc("Writes an Azure account folder and the working directory's JSON stores, refusing unsafe values and links.");
    c.set("DryRun", py::bool_(false))
        .set("XvPath", m.attr("Common").attr("get_data_path")())
        .set("base", py::str(""));
    auto A = [](const char *n) { return py::arg(n); };
    c.classmethod("setDryRun", &xvb::set_dry_run, "Turns dry run on: the cut-over stores and association files are then left as they are.")
        .classmethod("routingTablesToHcl", &routingTablesToHcl, A("region"), A("vpcId"), A("routingTables"),
                     "Writes the route tables of a VPC as aws-<region>-<vpcId>.auto.tfvars in the account folder.")
        .classmethod("routingTablesToDict", &routingTablesToDict, A("region"), A("vpcId"), A("routingTables"),
                     "Writes the route tables of a VPC as aws-<region>-<vpcId>.auto.tfvars.json in the account folder.")
        .classmethod("storeTgwRouteInfo", &storeTgwRouteInfo, A("tgwRtbInfo"),
                     "Stores the transit-gateway route information in aws-tgw-route-info.json (not in a dry run).")
        .classmethod("readTgwRouteInfo", &readTgwRouteInfo,
                     "Returns the stored transit-gateway route information, or empty static and propagated maps.")
        .classmethod("checkTgwRouteInfo", &checkTgwRouteInfo,
                     "Ends the process with status 1 when an earlier run's aws-tgw-route-info.json is still there.")
        .classmethod("storeJsonInfo", &storeJsonInfo, A("fname"), A("info"),
                     "Stores a value as JSON in the file, replacing it whole.")
        .classmethod("readJsonInfo", &readJsonInfo, A("fname"),
                     "Returns the JSON value stored in the file, or an empty dict when there is none.")
        .classmethod("setupAccountFolder", &setupAccountFolder, A("base"),
                     "Sets the account folder, creating it, and copies the fixed Terraform files into it.")
        .classmethod("copyYaml", &copyYaml, A("base"), A("yaml"),
                     "Sets the account folder, creating it, and copies the YAML file into it as discovery.yaml.")
        .classmethod("generateTfVars", &generateTfVars, A("data"),
                     "Writes terraform.tfvars of the account folder from its template and the values given.")
        .classmethod("generateVpcTf", &generateVpcTf, A("data"),
                     "Writes a VPC's Terraform file from its template and declares its route-table variable.")
        .classmethod("updateVariablesTf", &updateVariablesTf, A("name"),
                     "Declares one more variable in the account folder's variables.tf.")
        .classmethod("updateProvidersTf", &updateProvidersTf, A("data"),
                     "Appends one provider block, rendered from its template, to the account folder's providers.tf.")
        .classmethod("initTrafficCutoverTf", &initTrafficCutoverTf, A("base"),
                     "Sets the account folder and empties its association files for a cut-over (not in a dry run).")
        .classmethod("createSubnetAssociationTf", &createSubnetAssociationTf, A("data"),
                     "Appends a subnet's route-table association and its import line to the association files.")
        .classmethod("createMainRtbAssociationTf", &createMainRtbAssociationTf, A("data"),
                     "Appends a main route-table association to main-rtb-associations.tf.");
}
