// The input YAML of a command: where it comes from (a local path or the S3 copy), and the checks that
// turn wrong input into one clear line on standard output and status 1 before anything is logged or
// changed, never into a traceback.
#pragma once

#include "place.hpp"
#include "xvbridge.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace xvb {

// Wrong input found before anything changed: one line on standard output, status 1.
[[noreturn]] inline void bad_input(const std::string &text) {
    print(text);
    sys_exit(1);
}

// A command whose arguments are all options refuses to run without any: argparse's own refusal
// (the usage and status 2) naming what is required.
inline void require_some_argument(py::handle parser, const std::string &required) {
    if (py::len(attr_of("sys", "argv")) <= 1)
        parser.attr("error")("the following arguments are required: " + required);
}

// The local path of a YAML fetched from the S3 store.
constexpr const char *FETCHED_YAML = "/tmp/discovery.yaml";

// The YAML path of a command with --s3_yaml_download and --yaml_file: the S3 copy (fetched through
// Aws.downloadS3Yaml; a failed download ends the command with status 1), the --yaml_file path, or ""
// after the missing-input line.
inline std::string choose_yaml(py::handle aws, py::handle args) {
    py::object s3 = args.attr("s3_yaml_download");
    if (!s3.is_none()) {
        if (truthy(aws.attr("downloadS3Yaml")(s3))) return FETCHED_YAML;
        bad_input("Failed to download YAML File from S3 using the yaml info: " + str(s3));
    }
    py::object yf = args.attr("yaml_file");
    if (!yf.is_none() && truthy(yf)) return str(yf);
    print("Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file "
          "to specify the local filename");
    return "";
}

// An error text on one line: every line of it stripped and joined by "; " (YAML parser errors
// span several lines).
inline std::string one_line(py::handle e) {
    py::list parts;
    for (py::handle line : py::str(e).attr("splitlines")()) {
        py::object s = line.attr("strip")();
        if (truthy(s)) parts.append(s);
    }
    return str(py::str("; ").attr("join")(parts));
}

// The longest value an error line shows, and the longest failure text of a reader, in characters.
constexpr size_t SHOWN_MAX = 100;
constexpr size_t FAILURE_MAX = 300;

// `text` as it goes into an error line: on one line, and cut after `max` characters with "..." and
// the full length, so a value of a thousand lines or a megabyte still gives a readable line.
inline std::string cut_text(py::handle text, size_t max) {
    py::str t = py::str(text);
    size_t n = py::len(t);
    if (n <= max) return one_log_line(str(t));
    py::str head = t[py::slice(0, static_cast<py::ssize_t>(max), 1)];
    return one_log_line(str(head)) + "... (" + std::to_string(n) + " characters)";
}

// A value of the input as an error line shows it: its repr, cut to SHOWN_MAX characters.
inline std::string shown_value(py::handle value) { return cut_text(py::repr(value), SHOWN_MAX); }

// "YAML File <path> cannot be read: <why>" for a failure of the YAML reader, its text on one line and
// cut to a readable length.
inline std::string unreadable(const std::string &path, py::handle e) {
    return "YAML File " + path + " cannot be read: " + cut_text(py::str(one_line(e)), FAILURE_MAX);
}

// ---------------------------------------------------------------------------------------------
// Switches
// ---------------------------------------------------------------------------------------------

// The places of the input YAML where a switch stands, as bits: the sections, an account_info entry,
// a VNet entry of one, a VPC entry of an AWS region.
enum SwitchPlace : unsigned {
    IN_TERRAFORM = 1u << 0,
    IN_CONFIG = 1u << 1,
    IN_ALERT = 1u << 2,  // keys in any letter case (the alert table lower-cases them)
    IN_ACCOUNT = 1u << 3,
    IN_VNET = 1u << 5,
    IN_VPC = 1u << 6,
};

// How a reader takes a switch's value, as bits (a switch read in two ways holds both):
// - ANY_VALUE: any value means something (tf_cloud: none or not none);
// - BY_TRUTH: its truth value;
// - EQUALS_TRUE: compared with True (the boolean true or a number equal to 1);
// - IS_TRUE: the boolean true only;
// - AS_TEXT: its lower-case text form, which the settings hold as "true" or "false".
enum SwitchReading : unsigned {
    NOT_READ = 0,
    ANY_VALUE = 1u << 0,
    BY_TRUTH = 1u << 1,
    EQUALS_TRUE = 1u << 2,
    IS_TRUE = 1u << 3,
    AS_TEXT = 1u << 4,
};

// The cloud whose commands read the input: its readers decide what a switch's value means.
enum class Cloud { AWS, AZURE };

// A key the commands read as a switch, where it may stand, how each cloud's readers take it (a
// cloud that never reads it checks it as the other one reads it), and whether null is a value of
// it (null is refused where it would quietly stand for false over a wider level's value or over a
// default of true, or where the reader reports it as an error anyway).
struct Switch {
    const char *key;
    unsigned places;
    unsigned aws;
    unsigned azure;
    bool null_ok;
};

// Every switch of the input YAML, of both clouds, that no reader checks itself. A value is refused
// only where a reader would act against what it says: a text such as 'false' or 'no' that a reader
// takes by its truth value (true), a text such as 'true' or 'yes', or a number other than 0 and 1,
// that a reader compares with True (false), and for a reader of the text form anything but true and
// false. Keys that may hold something else are not here (the AWS side's max_hpe_performance is
// compared with the text "true"; kestro_mode goes to the controller as it is), nor are the switches
// whose readers report a wrong type themselves and go on: the four global booleans of `config` (an
// ERROR line, the value copied, status 40), regenerate_common_tf (an alert, true used) and
// delete_vnet_lock (an ERROR line, false used).
constexpr unsigned AWS_VPC_OVERRIDE = IN_ACCOUNT | IN_VPC;
constexpr Switch SWITCHES[] = {
    // none selects terraform.tfvars, any other value terraform.auto.tfvars
    {"tf_cloud", IN_TERRAFORM, ANY_VALUE, ANY_VALUE, true},
    {"enable_s3_backend", IN_TERRAFORM, BY_TRUTH, EQUALS_TRUE, true},
    {"configure_gw_name", AWS_VPC_OVERRIDE, EQUALS_TRUE, NOT_READ, false},
    {"configure_spoke_advertisement", AWS_VPC_OVERRIDE, EQUALS_TRUE, NOT_READ, false},
    {"filter_tgw_attachment_subnet", IN_CONFIG, BY_TRUTH, NOT_READ, true},
    {"customized_single_ip_snat", IN_CONFIG | AWS_VPC_OVERRIDE, BY_TRUTH, NOT_READ, false},
    // the forward run tests its truth, the revert compares it with True
    {"enable_spoke_egress", IN_CONFIG | AWS_VPC_OVERRIDE, BY_TRUTH | EQUALS_TRUE, NOT_READ, false},
    {"az_affinity", IN_CONFIG | AWS_VPC_OVERRIDE, BY_TRUTH, NOT_READ, false},
    {"import_resources", IN_CONFIG | AWS_VPC_OVERRIDE, BY_TRUTH, NOT_READ, false},
    {"check_gateway_existence", IN_ALERT, NOT_READ, BY_TRUTH, false},
    {"vnet_peering", IN_ALERT, NOT_READ, EQUALS_TRUE, true},
    {"vcpu_limit", IN_ALERT, NOT_READ, BY_TRUTH, true},
    // an account's and a VNet's keys that the loader fills with null when the file leaves them out
    {"onboard_account", IN_ACCOUNT, BY_TRUTH, BY_TRUTH, true},
    {"managed_tgw", IN_ACCOUNT, IS_TRUE, NOT_READ, true},
    {"hpe", IN_ACCOUNT | IN_VNET, NOT_READ, AS_TEXT, true},
    {"max_hpe_performance", IN_ACCOUNT | IN_VNET, NOT_READ, AS_TEXT, true},
    {"use_azs", IN_VNET, NOT_READ, AS_TEXT, true},
    {"inspection", IN_VNET, NOT_READ, AS_TEXT, true},
    {"copy_quad_zero_route", IN_VNET, NOT_READ, BY_TRUTH, true},
};

// What a value says as a switch: 1 for on, 0 for off, -1 for nothing. A number says on unless it
// is zero; a text says on or off when it is one of the usual words for them, in any letter case.
inline int switch_says(py::handle v) {
    if (is_bool(v)) return truthy(v) ? 1 : 0;
    if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) return truthy(v) ? 1 : 0;
    if (!is_str(v)) return -1;
    std::string word = str(py::str(v).attr("strip")().attr("lower")());
    for (const char *on : {"true", "yes", "on", "1"})
        if (word == on) return 1;
    for (const char *off : {"false", "no", "off", "0"})
        if (word == off) return 0;
    return -1;
}

// True when a reader that takes a switch as `reading` acts against what the value says.
inline bool switch_misread(unsigned reading, py::handle v) {
    if (reading & AS_TEXT) {
        if (is_bool(v)) return false;
        std::string text = str(py::str(v).attr("lower")());
        if (text != "true" && text != "false") return true;
    }
    int says = switch_says(v);
    if (says < 0) return false;
    if ((reading & BY_TRUTH) && truthy(v) != (says == 1)) return true;
    if ((reading & EQUALS_TRUE) && v.equal(py::bool_(true)) != (says == 1)) return true;
    if ((reading & IS_TRUE) && v.is(py::bool_(true)) != (says == 1)) return true;
    return false;
}

// Why a switch of the mapping `section` (at `place`; `where` is how an error line names the mapping,
// "config." say) holds a value its reader would take against what it says, or "": the first such
// key in file order.
inline std::string switch_problem_in(py::handle section, unsigned place, const std::string &where, Cloud cloud) {
    if (!is_dict(section)) return "";  // a wrong shape is the reader's matter
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!is_str(kv.first)) continue;
        std::string key = str(kv.first);
        std::string name = (place & IN_ALERT) ? str(kv.first.attr("lower")()) : key;
        for (const Switch &s : SWITCHES) {
            if (!(s.places & place) || name != s.key) continue;
            unsigned reading = cloud == Cloud::AZURE ? s.azure : s.aws;
            if (reading == NOT_READ) reading = cloud == Cloud::AZURE ? s.aws : s.azure;
            bool refused =
                kv.second.is_none() ? !s.null_ok : !(reading & ANY_VALUE) && switch_misread(reading, kv.second);
            if (!refused) break;
            return where + key + " must be true or false, not " + shown_value(kv.second);
        }
    }
    return "";
}

// Why the input YAML holds a switch that its `cloud`'s readers would take against what it says, or
// "" (see SWITCHES).
inline std::string switch_problem(py::handle data, Cloud cloud) {
    const std::pair<const char *, unsigned> sections[] = {
        {"terraform", IN_TERRAFORM}, {"config", IN_CONFIG}, {"alert", IN_ALERT}};
    for (const auto &[name, place] : sections) {
        std::string why = switch_problem_in(get(data, name), place, std::string(name) + ".", cloud);
        if (!why.empty()) return why;
    }
    py::object accounts = get(data, "account_info");
    if (!is_list(accounts)) return "";
    size_t i = 0;
    for (py::handle entry : accounts) {
        std::string at = "account_info[" + std::to_string(i++) + "]";
        if (!is_dict(entry)) continue;
        std::string why = switch_problem_in(entry, IN_ACCOUNT, at + ".", cloud);
        if (!why.empty()) return why;
        py::object vnets = get(entry, "vnets");
        size_t j = 0;
        for (py::handle vnet : is_list(vnets) ? py::list(vnets) : py::list()) {
            why = switch_problem_in(vnet, IN_VNET, at + ".vnets[" + std::to_string(j++) + "].", cloud);
            if (!why.empty()) return why;
        }
        py::object regions = get(entry, "regions");
        size_t k = 0;
        for (py::handle region : is_list(regions) ? py::list(regions) : py::list()) {
            std::string rat = at + ".regions[" + std::to_string(k++) + "]";
            py::object vpcs = is_dict(region) ? get(region, "vpcs") : py::object(py::none());
            size_t l = 0;
            for (py::handle vpc : is_list(vpcs) ? py::list(vpcs) : py::list()) {
                why = switch_problem_in(vpc, IN_VPC, rat + ".vpcs[" + std::to_string(l++) + "].", cloud);
                if (!why.empty()) return why;
            }
        }
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// The controller's address
// ---------------------------------------------------------------------------------------------

// The longest host text a command takes as the controller's address: the longest DNS name.
constexpr size_t HOST_MAX = 253;

// True when `text` parses as an address of the ipaddress class `kind` ("IPv4Address", ...).
inline bool parses_as(const char *kind, py::handle text) {
    return guard_only(builtin("ValueError"), [&] { attr_of("ipaddress", kind)(text); }, [](py::object) {});
}

// True when `port` (the digits after ":", or None) is absent or a port number.
inline bool port_ok(py::handle port) {
    if (port.is_none()) return true;
    long n = py::cast<long>(builtin("int")(port));
    return n >= 1 && n <= 65535;
}

// True when `host` is a host name (labels of letters, digits and "-", one trailing dot allowed) or
// an IPv4 address (a name of digits and dots must be one).
inline bool host_name_or_ipv4(py::handle host) {
    py::object re = imp("re");
    if (!re.attr("fullmatch")(R"([0-9.]+)", host).is_none()) return parses_as("IPv4Address", host);
    const char *label = R"([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)";
    std::string name = std::string("(?:") + label + R"(\.)*)" + label + R"(\.?)";
    return !re.attr("fullmatch")(name, host).is_none();
}

// Why `v` is no address of a controller a command may reach, or "": it must be text of a host name
// or an address (IPv4, IPv6 in brackets or bare), with an optional port after a host name, an IPv4
// address or a bracketed IPv6 one, at most HOST_MAX characters. The text goes into the controller's
// URLs and the Terraform variables as it is.
inline std::string host_problem(py::handle v) {
    const std::string what = "must be a host name or an address (IPv4, IPv6), with an optional port, at most " +
                             std::to_string(HOST_MAX) + " characters, not ";
    if (!is_str(v) || py::len(v) == 0 || py::len(v) > HOST_MAX) return what + shown_value(v);
    py::object re = imp("re");
    py::object m = re.attr("fullmatch")(R"(\[([0-9A-Fa-f:.]+)\](?::([0-9]{1,5}))?)", v);
    if (!m.is_none()) {
        if (parses_as("IPv6Address", m.attr("group")(1)) && port_ok(m.attr("group")(2))) return "";
        return what + shown_value(v);
    }
    if (!re.attr("fullmatch")(R"([0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)", v).is_none())
        return parses_as("IPv6Address", v) ? "" : what + shown_value(v);
    m = re.attr("fullmatch")(R"(([A-Za-z0-9.-]+)(?::([0-9]{1,5}))?)", v);
    if (!m.is_none() && host_name_or_ipv4(m.attr("group")(1)) && port_ok(m.attr("group")(2))) return "";
    return what + shown_value(v);
}

// The controller's address as the host of a URL: a bare IPv6 address (two colons or more, no
// brackets) goes in brackets, any other address as it is.
inline std::string url_host(py::handle address) {
    std::string text = str(address);
    if (!text.empty() && text.front() != '[' && text.find(':') != text.rfind(':')) return "[" + text + "]";
    return text;
}

// True when path names an existing regular file.
inline bool is_file(const std::string &path) { return truthy(attr_of("os.path", "isfile")(path)); }

// The YAML input as `load` returns it (Common.convert_yaml_to_json or a wrapper of it): a mapping
// that holds something and whose switches are true or false, or one line naming the file and the
// problem, status 1.
template <class L> py::dict load_yaml_mapping(const std::string &path, L &&load, Cloud cloud = Cloud::AWS) {
    const std::string where = "YAML File " + path;
    if (!is_file(path)) bad_input(where + " does not exist");
    py::object data;
    bool ok = guard([&] { data = load(); }, [&](py::object e) { print(unreadable(path, e)); });
    if (!ok) sys_exit(1);
    if (!is_dict(data)) bad_input(where + " does not hold a mapping at its top level");
    if (py::len(data) == 0) bad_input(where + " is empty");
    std::string why = switch_problem(data, cloud);
    if (!why.empty()) bad_input(where + ": " + why);
    return py::reinterpret_borrow<py::dict>(data);
}

// The cloud of a command from its Common (the class or an instance): the Azure one lives in xv.arm.
inline Cloud cloud_of(py::handle common) {
    py::object cls = py::isinstance<py::type>(common) ? py::reinterpret_borrow<py::object>(common)
                                                      : py::object(py::type::of(common));
    return str(cls.attr("__module__")).rfind("xv.arm.", 0) == 0 ? Cloud::AZURE : Cloud::AWS;
}

// The same through Common.convert_yaml_to_json of the given Common class (its cloud's readers
// decide the switches).
inline py::dict load_yaml_mapping(py::handle common, const std::string &path) {
    return load_yaml_mapping(path, [&] { return common.attr("convert_yaml_to_json")(path); }, cloud_of(common));
}

// mapping[key] where the command indexes it without a default: absent or null ends the command with
// "YAML File <path>: missing <name>" (name defaults to the key).
inline py::object need(py::handle mapping, const char *key, const std::string &path, const std::string &name = "") {
    py::object value = is_dict(mapping) ? get(mapping, key) : py::object(py::none());
    if (value.is_none()) bad_input("YAML File " + path + ": missing " + (name.empty() ? std::string(key) : name));
    return value;
}

// mapping[key] where a section's key is read without a default: an absent key (or a section that is
// not a mapping) ends the command with "YAML File <path>: missing <name>"; null is a value here.
inline py::object need_key(py::handle mapping, const char *key, const std::string &path, const std::string &name) {
    if (!is_dict(mapping) || !truthy(mapping.attr("__contains__")(key))) bad_input("YAML File " + path + ": missing " + name);
    return mapping[key];
}

// need() for a value that must be a list (account_info, vnets).
inline py::list need_list(py::handle mapping, const char *key, const std::string &path, const std::string &name = "") {
    py::object value = need(mapping, key, path, name);
    if (!is_list(value))
        bad_input("YAML File " + path + ": " + (name.empty() ? std::string(key) : name) + " must be a list");
    return py::reinterpret_borrow<py::list>(value);
}

}  // namespace xvb
