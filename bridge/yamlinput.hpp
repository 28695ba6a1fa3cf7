// The input YAML of a command: where it comes from (a local path or the S3 copy), and the checks that
// turn wrong input into one clear line on standard output and status 1 before anything is logged or
// changed, never into a traceback.
#pragma once

#include "place.hpp"
#include "xvbridge.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace xvb {

// Wrong input found before anything changed: one line on standard output, status 1. The line is one
// line whatever it quotes: a line break in a path or a value (LF, CR, U+2028 ...) is shown escaped,
// like every control.
[[noreturn]] inline void bad_input(const std::string &text) {
    builtin("print")(pystr(one_log_line(text)));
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
// a VNet entry of one, a VPC entry of an AWS region. A key of the `alert` section is read as it is
// written (IN_ALERT) or, by the alert table that lower-cases the keys, in any letter case
// (IN_ALERT_TABLE).
enum SwitchPlace : unsigned {
    IN_TERRAFORM = 1u << 0,
    IN_CONFIG = 1u << 1,
    IN_ALERT = 1u << 2,
    IN_ACCOUNT = 1u << 3,
    IN_ALERT_TABLE = 1u << 4,
    IN_VNET = 1u << 5,
    IN_VPC = 1u << 6,
};
constexpr unsigned EVERY_PLACE = ~0u;

// How a reader takes a switch's value, as bits (a key read in two ways holds both):
// - ANY_VALUE: every value means something (the AWS writer's tf_cloud: null or not null);
// - BY_TRUTH: its truth value;
// - EQUALS_TRUE: compared with True (the boolean true or a number equal to 1);
// - IS_TRUE: the boolean true only;
// - AS_TEXT: its lower-case text form, compared with "true" and with "false" (anything else is
//   neither);
// - FLAG_TEXT: its lower-case text form, "true" on and any other text off (the Azure writer's flags);
// - TRUE_TEXT: null or the text "true" exactly on, any other value off.
// The low byte is how the forward run (and every command without a revert) reads the key; the same
// bits shifted by REVERT_SHIFT (revert_reads) say how a revert reads it where it reads it otherwise:
// a value the two take apart is refused, since the revert would not undo what the forward run did.
enum SwitchReading : unsigned {
    NOT_READ = 0,
    ANY_VALUE = 1u << 0,
    BY_TRUTH = 1u << 1,
    EQUALS_TRUE = 1u << 2,
    IS_TRUE = 1u << 3,
    AS_TEXT = 1u << 4,
    FLAG_TEXT = 1u << 5,
    TRUE_TEXT = 1u << 6,
};
constexpr unsigned REVERT_SHIFT = 8;
constexpr unsigned FORWARD_READINGS = (1u << REVERT_SHIFT) - 1;
constexpr unsigned revert_reads(unsigned reading) { return reading << REVERT_SHIFT; }

// The cloud whose commands read the input: its readers decide what a switch's value means.
enum class Cloud { AWS, AZURE };

// Where one cloud's readers take a switch, how they take it, the places where null is a value of it
// (null is refused where it would quietly stand for false over a wider level's value or over a
// default of true), and what a refusal line says the value must be (null: "true or false").
struct SwitchRead {
    unsigned places;
    unsigned reading;
    unsigned null_places;
    const char *expects = nullptr;
};

// A cloud none of whose readers acts on the key: any value passes there.
constexpr SwitchRead UNREAD{0, NOT_READ, EVERY_PLACE};

// A key the commands read as a switch and how each cloud reads it.
struct Switch {
    const char *key;
    SwitchRead aws;
    SwitchRead azure;
};

// Every switch of the input YAML, of both clouds, that no reader checks itself, as the readers take
// it (the commands, their reverts, the Terraform writers and their templates, the libraries). A value
// is accepted where every reader of the cloud takes it as it says, or where no reader of the command
// acts on it; it is refused where a reader would act against what it says (a text 'false' taken by
// its truth, a 'true' compared with True, a 1 that only the boolean true would switch on), where it
// says neither on nor off (a text such as 'maybe' or 'disabled', a list) and a reader takes it as one
// of them, or where a forward step and its revert take it apart.
//
// The keys both an AWS cut-over and its revert read: enable_spoke_egress is the one they read apart
// (the forward run sends enable_snat for its truth, the revert removes the SNAT only where it equals
// True), so of the true-like values only those equal to True (true, 1) pass. The others are read alike in both
// directions: customized_single_ip_snat and az_affinity by truth, configure_gw_name compared with True
// (the gateway names of both), max_hpe_performance as the re-attach of both takes it;
// configure_spoke_advertisement and import_resources are read by the forward run only (the revert puts
// back what the record holds). Not here, read alike in both directions and no switch: snat_policies (a
// list, its truth choosing custom SNAT over single-IP SNAT, with enable_spoke_egress, in both), the
// Azure cut-over library's default_route_table (a table name) and vnet_cidr_ops' vwan (a mapping,
// taken by truth in adding and deleting alike). Nor keys that may hold anything (kestro_mode goes to
// the controller as it is, the filter_tgw_attachment_subnet the peering-route command keeps without
// acting on it), nor the switches whose readers report a wrong type themselves and go on: the four
// global booleans of `config` (an ERROR line, the value copied, status 40), regenerate_common_tf (an
// alert, true used) and delete_vnet_lock (an ERROR line, false used).
constexpr unsigned AWS_OPTION = IN_CONFIG | IN_ACCOUNT | IN_VPC;  // config, then account, then VPC
constexpr unsigned AWS_OVERRIDE = IN_ACCOUNT | IN_VPC;            // the global booleans' overrides
constexpr Switch SWITCHES[] = {
    // AWS writer: null selects terraform.tfvars, any other value terraform.auto.tfvars; Azure writer:
    // its truth selects terraform.auto.tfvars
    {"tf_cloud", {IN_TERRAFORM, ANY_VALUE, EVERY_PLACE}, {IN_TERRAFORM, BY_TRUTH, EVERY_PLACE}},
    // AWS: the account-folder set-up and its main.tf template by truth; Azure: Common.isMainTfRequired
    // and the writer's backend block compare it with True
    {"enable_s3_backend", {IN_TERRAFORM, BY_TRUTH, EVERY_PLACE}, {IN_TERRAFORM, EQUALS_TRUE, EVERY_PLACE}},
    {"configure_gw_name", {AWS_OVERRIDE, EQUALS_TRUE, 0}, UNREAD},
    {"configure_spoke_advertisement", {AWS_OVERRIDE, EQUALS_TRUE, 0}, UNREAD},
    // the per-VPC options whose default is off: a null in config is that default; a null of an
    // account or a VPC would stand for off over config's value
    {"customized_single_ip_snat", {AWS_OPTION, BY_TRUTH, IN_CONFIG}, UNREAD},
    {"enable_spoke_egress", {AWS_OPTION, BY_TRUTH | revert_reads(EQUALS_TRUE), IN_CONFIG}, UNREAD},
    {"az_affinity", {AWS_OPTION, BY_TRUTH, IN_CONFIG}, UNREAD},
    // on by default: a null anywhere would stand for off
    {"import_resources", {AWS_OPTION, BY_TRUTH, 0}, UNREAD},
    // AWS: the re-attach asks for maximum performance when it is null or the text "true", and not
    // for any other value; Azure: held as lower-case text, the writer's flag is on for "true" only
    {"max_hpe_performance",
     {AWS_OPTION, TRUE_TEXT, EVERY_PLACE, "null or the text 'true' (maximum performance) or false"},
     {IN_ACCOUNT | IN_VNET, FLAG_TEXT, EVERY_PLACE}},
    // read as written by the Azure settings (Common and the pre-staging's settings)
    {"check_gateway_existence", UNREAD, {IN_ALERT, BY_TRUTH, EVERY_PLACE}},
    // read from the alert table, which lower-cases the keys
    {"vnet_peering", UNREAD, {IN_ALERT_TABLE, EQUALS_TRUE, EVERY_PLACE}},
    {"vcpu_limit", UNREAD, {IN_ALERT_TABLE, BY_TRUTH, EVERY_PLACE}},
    // an account's and a VNet's keys that the loader fills with null when the file leaves them out
    {"onboard_account", {IN_ACCOUNT, BY_TRUTH, EVERY_PLACE}, {IN_ACCOUNT, BY_TRUTH, EVERY_PLACE}},
    {"managed_tgw", {IN_ACCOUNT, IS_TRUE, EVERY_PLACE}, UNREAD},
    // held as lower-case text: the writer's flag is on for "true", and the VNet settings' check of
    // max_hpe_performance looks for "false" exactly, so nothing but true and false is read as it says
    {"hpe", UNREAD, {IN_ACCOUNT | IN_VNET, AS_TEXT, EVERY_PLACE}},
    {"use_azs", UNREAD, {IN_VNET, FLAG_TEXT, EVERY_PLACE}},
    {"inspection", UNREAD, {IN_VNET, FLAG_TEXT, EVERY_PLACE}},
    {"copy_quad_zero_route", UNREAD, {IN_VNET, BY_TRUTH, EVERY_PLACE}},
};

// The switches of SWITCHES that a command acts on: every one (the default), or only those named (a
// command that reads none of them names none). A key the command does not read takes any value.
struct SwitchesRead {
    bool every = true;
    std::vector<std::string> keys;
    bool reads(const std::string &key) const {
        if (every) return true;
        for (const std::string &k : keys)
            if (k == key) return true;
        return false;
    }
};

// The switches a command reads, named: switches_read({}) for a command that reads none.
inline SwitchesRead switches_read(std::initializer_list<const char *> keys) {
    SwitchesRead read{false, {}};
    for (const char *k : keys) read.keys.emplace_back(k);
    return read;
}

// What a value says as a switch: 1 for on, 0 for off, -1 for neither. A number says on unless it
// is zero; a text says on or off when it is one of the usual words for them, in any letter case;
// anything else (another text, a list, a mapping) says neither.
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

// What a reader that takes a switch in the one way `reading` makes of the value: 1 on, 0 off, -1
// neither (AS_TEXT only).
inline int switch_taken_as(unsigned reading, py::handle v) {
    auto lower_text = [&] { return str(py::str(v).attr("lower")()); };
    switch (reading) {
    case BY_TRUTH: return truthy(v) ? 1 : 0;
    case EQUALS_TRUE: return v.equal(py::bool_(true)) ? 1 : 0;
    case IS_TRUE: return v.is(py::bool_(true)) ? 1 : 0;
    case FLAG_TEXT: return lower_text() == "true" ? 1 : 0;
    case TRUE_TEXT: return (v.is_none() || (is_str(v) && str(v) == "true")) ? 1 : 0;
    case AS_TEXT: {
        std::string text = lower_text();
        return text == "true" ? 1 : text == "false" ? 0 : -1;
    }
    default: return -1;
    }
}

// What the readers `ways` (reading bits of one direction) make of the value together: 1 or 0 when
// every one of them takes it so, -1 when they take it apart (or one takes it as neither); -2 when
// none of them acts on it.
inline int switch_taken_by(unsigned ways, py::handle v) {
    ways &= ~static_cast<unsigned>(ANY_VALUE);
    int taken = -2;
    for (unsigned bit = 1; bit != 0 && bit <= ways; bit <<= 1) {
        if (!(ways & bit)) continue;
        int one = switch_taken_as(bit, v);
        if (one < 0 || (taken != -2 && one != taken)) return -1;
        taken = one;
    }
    return taken;
}

// True when a reader that takes a switch as `reading` (either direction) acts against what the value
// (not null) says, or takes a value that says neither on nor off as one of them.
inline bool switch_misread(unsigned reading, py::handle v) {
    unsigned ways = (reading | (reading >> REVERT_SHIFT)) & FORWARD_READINGS & ~static_cast<unsigned>(ANY_VALUE);
    if (ways == 0) return false;
    int says = switch_says(v);
    if (says < 0) return true;
    return switch_taken_by(ways, v) != says;
}

// True when the forward run and the revert of a switch read as `reading` take the value apart.
inline bool switch_read_apart(unsigned reading, py::handle v) {
    unsigned back = reading >> REVERT_SHIFT;
    if (back == 0) return false;
    int forward = switch_taken_by(reading & FORWARD_READINGS, v);
    return forward != switch_taken_by(back, v);
}

// The refusal of the switch `name` (as the line names it) read as `read`, holding v: what it must be
// and the value as YAML shows it (a text named as a text, null as null), and, where the forward run
// and its revert would take it apart, how each takes it.
inline std::string switch_refusal(const std::string &name, const SwitchRead &read, py::handle v) {
    std::string line = name + " must be " + (read.expects ? read.expects : "true or false");
    if (v.is_none()) return line + ", not null";
    if (is_str(v)) return line + (read.expects ? "" : " (without quotes)") + ", not the text " + shown_value(v);
    line += ", not " + shown_value(v);
    if (switch_read_apart(read.reading, v) && switch_says(v) >= 0) {
        auto word = [](int taken) { return std::string(taken == 1 ? "true" : "false"); };
        line += " (the forward run would take it as " + word(switch_taken_by(read.reading & FORWARD_READINGS, v)) +
                " and its revert as " + word(switch_taken_by(read.reading >> REVERT_SHIFT, v)) +
                ", so the revert would not undo it)";
    }
    return line;
}

// Why a switch of the mapping `section` (at `place`; `where` is how an error line names the mapping,
// "config." say) holds a value its readers would take against what it says, or apart, or "": the
// first such key in file order among the keys `reads` names.
inline std::string switch_problem_in(py::handle section, unsigned place, const std::string &where, Cloud cloud,
                                     const SwitchesRead &reads) {
    if (!is_dict(section)) return "";  // a wrong shape is the reader's matter
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!is_str(kv.first)) continue;
        const std::string key = str(kv.first);
        const std::string lower = str(kv.first.attr("lower")());
        for (const Switch &s : SWITCHES) {
            const SwitchRead &read = cloud == Cloud::AZURE ? s.azure : s.aws;
            bool here = ((read.places & place & ~static_cast<unsigned>(IN_ALERT_TABLE)) && key == s.key) ||
                        ((read.places & IN_ALERT_TABLE) && (place & IN_ALERT_TABLE) && lower == s.key);
            if (!here || !reads.reads(s.key)) continue;
            bool refused = kv.second.is_none() ? !(read.null_places & place) : switch_misread(read.reading, kv.second);
            if (!refused) refused = switch_read_apart(read.reading, kv.second);
            if (!refused) break;
            return switch_refusal(where + key, read, kv.second);
        }
    }
    return "";
}

// Why the input YAML holds a switch that its `cloud`'s readers (those of a command reading `reads`)
// would take against what it says, or apart, or "" (see SWITCHES).
inline std::string switch_problem(py::handle data, Cloud cloud, const SwitchesRead &reads = SwitchesRead{}) {
    const std::pair<const char *, unsigned> sections[] = {
        {"terraform", IN_TERRAFORM}, {"config", IN_CONFIG}, {"alert", IN_ALERT | IN_ALERT_TABLE}};
    for (const auto &[name, place] : sections) {
        std::string why = switch_problem_in(get(data, name), place, std::string(name) + ".", cloud, reads);
        if (!why.empty()) return why;
    }
    py::object accounts = get(data, "account_info");
    if (!is_list(accounts)) return "";
    size_t i = 0;
    for (py::handle entry : accounts) {
        std::string at = "account_info[" + std::to_string(i++) + "]";
        if (!is_dict(entry)) continue;
        std::string why = switch_problem_in(entry, IN_ACCOUNT, at + ".", cloud, reads);
        if (!why.empty()) return why;
        py::object vnets = get(entry, "vnets");
        size_t j = 0;
        for (py::handle vnet : is_list(vnets) ? py::list(vnets) : py::list()) {
            why = switch_problem_in(vnet, IN_VNET, at + ".vnets[" + std::to_string(j++) + "].", cloud, reads);
            if (!why.empty()) return why;
        }
        py::object regions = get(entry, "regions");
        size_t k = 0;
        for (py::handle region : is_list(regions) ? py::list(regions) : py::list()) {
            std::string rat = at + ".regions[" + std::to_string(k++) + "]";
            py::object vpcs = is_dict(region) ? get(region, "vpcs") : py::object(py::none());
            size_t l = 0;
            for (py::handle vpc : is_list(vpcs) ? py::list(vpcs) : py::list()) {
                why = switch_problem_in(vpc, IN_VPC, rat + ".vpcs[" + std::to_string(l++) + "].", cloud, reads);
                if (!why.empty()) return why;
            }
        }
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// The controller's address
// ---------------------------------------------------------------------------------------------

// The longest host name a command takes as the controller's address (without its trailing dot):
// the longest DNS name. The whole text may add a trailing dot and a port.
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

// True when `name` (without a trailing dot) is a host name a URL can carry and the controller's
// client can look up, or an IPv4 address (a name of digits and dots must be one): labels of ASCII
// letters, digits, "_" and "-" (not at either end of a label), 1 to 63 characters each, at most
// HOST_MAX in all; or an internationalised name, in its Unicode form, whose IDNA 2008 form (with the
// UTS 46 mapping) is such labels. What the client's own stack makes of it is checked apart
// (client_encodes_name): it maps less than UTS 46 does.
inline bool host_name_or_ipv4(py::handle name) {
    py::object re = imp("re");
    size_t n = py::len(name);
    if (n == 0 || n > HOST_MAX) return false;
    if (!re.attr("fullmatch")(R"([0-9.]+)", name).is_none()) return parses_as("IPv4Address", name);
    const char *label = R"([A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)";
    const std::string labels = std::string("(?:") + label + R"(\.)*)" + label;
    if (!re.attr("fullmatch")(labels, name).is_none()) return true;
    // an ASCII text that is no name, or a text holding a character that shapes a URL ("/", "@",
    // ":", "%", a blank, a control ...) is no name in any form
    if (re.attr("fullmatch")(R"((?:[A-Za-z0-9._-]|[^\x00-\x7f])*[^\x00-\x7f](?:[A-Za-z0-9._-]|[^\x00-\x7f])*)", name)
            .is_none())
        return false;
    py::object encoded;
    bool ok = guard_only(
        builtin("ValueError"), [&] { encoded = attr_of("idna", "encode")(name, py::arg("uts46") = true); },
        [](py::object) {});
    if (!ok) return false;
    py::object ascii = encoded.attr("decode")("ascii");
    return py::len(ascii) <= HOST_MAX && !re.attr("fullmatch")(labels, ascii).is_none();
}

// The controller's address as the host of a URL: a bare IPv6 address (two colons or more, no
// brackets) goes in brackets; a zone id is written "%25" and the zone, as a URL holds it, so the
// client reads back the same zone (a bracketed one written that way already stays as it is); any
// other address as it is.
inline std::string url_host(py::handle address) {
    std::string text = str(address);
    if (text.empty()) return text;
    if (text.front() != '[') {
        if (text.find(':') == text.rfind(':')) return text;  // a name or an IPv4 address, with its port
        size_t zone = text.find('%');
        if (zone == std::string::npos) return "[" + text + "]";
        return "[" + text.substr(0, zone) + "%25" + text.substr(zone + 1) + "]";
    }
    size_t zone = text.find('%'), close = text.find(']');
    if (zone == std::string::npos || close == std::string::npos || zone > close) return text;
    std::string id = text.substr(zone + 1, close - zone - 1);
    if (id.size() > 2 && id.compare(0, 2, "25") == 0) return text;
    return text.substr(0, zone) + "%25" + id + text.substr(close);
}

// The host the controller client's HTTP stack sends to for `address`: the URL the commands build
// ("https://" + url_host + "/v1/api") prepared by requests and read back by urllib3's parser, as the
// connection pool reads it (a name in the ASCII form IDNA gives it, lower-case); None when the stack
// cannot encode it (a label IDNA refuses: a zero-width space, a soft hyphen, fullwidth letters or
// digits and dots ...).
inline py::object client_host(py::handle address) {
    const std::string url = "https://" + url_host(address) + "/v1/api";
    py::object got = py::none();
    guard_only(
        builtin("Exception"),
        [&] {
            py::object prepared = attr_of("requests", "Request")("GET", url).attr("prepare")();
            got = attr_of("urllib3.util", "parse_url")(prepared.attr("url")).attr("host");
        },
        [](py::object) {});
    return got;
}

// True when the URL the commands build for `address` (an IPv6 address with a zone id) is one requests
// prepares and whose host the connection pool reads back as `host` ("[<address>%<zone>]"): requests
// re-quotes a URL, so a zone id that starts like an escaped character ("41bc" as "%41") would reach
// another zone or none.
inline bool client_reads_host(py::handle address, const std::string &host) {
    py::object got = client_host(address);
    return is_str(got) && str(got) == host;
}

// True when the client's HTTP stack encodes the name or IPv4 address `address` (with its optional
// trailing dot and port) into a host that is still such a name or address.
inline bool client_encodes_name(py::handle address) {
    py::object got = client_host(address);
    if (!is_str(got) || py::len(got) == 0) return false;
    py::str host(got);
    if (truthy(host.attr("endswith")("."))) host = py::str(host[py::slice(0, -1, 1)]);
    return host_name_or_ipv4(host);
}

// Why `v` is no address of a controller a command may reach, or "": it must be text of
// - a host name (ASCII, with "_" allowed, or internationalised, in its Unicode or its ASCII form) or
//   an IPv4 address, the name with one trailing dot allowed, either with an optional port;
// - an IPv6 address in brackets, with an optional zone id after "%25" (or "%") and an optional port;
// - a bare IPv6 address, with an optional zone id after "%";
// a zone id of letters, digits and "-._~" that the client reads back as it is written (one that
// starts like an escaped character, "41bc" say, does not reach it);
// the host at most HOST_MAX characters; a name one the controller client's HTTP stack encodes (as
// requests and urllib3 apply IDNA). A text with user information ("user:password@") is refused with
// that part shown as "***". The text goes into the Terraform variables as it is, and into the
// controller's URLs through url_host.
inline std::string host_problem(py::handle v) {
    const std::string what = "must be a host name or an address (IPv4, IPv6), with an optional port, at most " +
                             std::to_string(HOST_MAX) + " characters, not ";
    auto refused = [&] { return what + shown_value(v); };
    // user information (user:password@) is no part of the address, and is never shown
    if (is_str(v) && truthy(v.attr("__contains__")("@")))
        return "must be a host name or an address without user information (user:password@), not " +
               shown_value(py::str("***@" + str(py::str(v).attr("rpartition")("@")[py::int_(2)])));
    // the longest host, a trailing dot and a port
    if (!is_str(v) || py::len(v) == 0 || py::len(v) > HOST_MAX + 7) return refused();
    py::object re = imp("re");
    const char *zone = R"([A-Za-z0-9._~-]+)";
    // an IPv6 address: its zone id must reach the client as it is written
    auto ipv6_ok = [&](py::handle address, py::handle zone_id) {
        if (!parses_as("IPv6Address", address)) return false;
        if (zone_id.is_none()) return true;
        return client_reads_host(v, "[" + str(py::str(address).attr("lower")()) + "%" + str(zone_id) + "]");
    };
    py::object m = re.attr("fullmatch")(
        std::string(R"(\[([0-9A-Fa-f:.]+)(?:%(?:25)?()") + zone + R"())?\](?::([0-9]{1,5}))?)", v);
    if (!m.is_none())
        return ipv6_ok(m.attr("group")(1), m.attr("group")(2)) && port_ok(m.attr("group")(3)) ? "" : refused();
    m = re.attr("fullmatch")(std::string(R"(([0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)(?:%()") + zone + R"())?)",
                             v);
    if (!m.is_none()) return ipv6_ok(m.attr("group")(1), m.attr("group")(2)) ? "" : refused();
    m = re.attr("fullmatch")(R"(([^:\[\]]+?)(\.?)(?::([0-9]{1,5}))?)", v);
    if (m.is_none()) return refused();
    py::object name = m.attr("group")(1);
    bool dotted = truthy(m.attr("group")(2));
    if (dotted && !re.attr("fullmatch")(R"([0-9.]+)", name).is_none()) return refused();  // an address has none
    if (!host_name_or_ipv4(name) || !port_ok(m.attr("group")(3))) return refused();
    // a name the client's HTTP stack cannot encode would fail inside it, at the first request
    if (!client_encodes_name(v)) return refused() + " (the controller client cannot encode it as a host name)";
    return "";
}

// True when path names an existing regular file.
inline bool is_file(const std::string &path) { return truthy(attr_of("os.path", "isfile")(path)); }

// The YAML input as `load` returns it (Common.convert_yaml_to_json or a wrapper of it): a mapping
// that holds something and whose switches the command reads (`reads`) are read as they say, or one
// line naming the file and the problem, status 1.
template <class L>
py::dict load_yaml_mapping(const std::string &path, L &&load, Cloud cloud = Cloud::AWS,
                           const SwitchesRead &reads = SwitchesRead{}) {
    const std::string where = "YAML File " + path;
    if (!is_file(path)) bad_input(where + " does not exist");
    py::object data;
    bool ok = guard([&] { data = load(); }, [&](py::object e) { print(unreadable(path, e)); });
    if (!ok) sys_exit(1);
    if (!is_dict(data)) bad_input(where + " does not hold a mapping at its top level");
    if (py::len(data) == 0) bad_input(where + " is empty");
    std::string why = switch_problem(data, cloud, reads);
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
// decide the switches; `reads`: the switches the command reads).
inline py::dict load_yaml_mapping(py::handle common, const std::string &path, const SwitchesRead &reads = SwitchesRead{}) {
    return load_yaml_mapping(
        path, [&] { return common.attr("convert_yaml_to_json")(path); }, cloud_of(common), reads);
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
