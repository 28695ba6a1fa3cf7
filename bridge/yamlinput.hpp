// The input YAML of a command: where it comes from (a local path or the S3 copy), and the checks that
// turn wrong input into one clear line on standard output and status 1 before anything is logged or
// changed, never into a traceback.
#pragma once

#include "xvbridge.hpp"

#include <initializer_list>
#include <string>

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

// True when path names an existing regular file.
inline bool is_file(const std::string &path) { return truthy(attr_of("os.path", "isfile")(path)); }

// The YAML input as `load` returns it (Common.convert_yaml_to_json or a wrapper of it): a mapping
// that holds something, or one line naming the file and the problem, status 1.
template <class L> py::dict load_yaml_mapping(const std::string &path, L &&load) {
    const std::string where = "YAML File " + path;
    if (!is_file(path)) bad_input(where + " does not exist");
    py::object data;
    bool ok = guard([&] { data = load(); }, [&](py::object e) { print(where + " cannot be read: " + one_line(e)); });
    if (!ok) sys_exit(1);
    if (!is_dict(data)) bad_input(where + " does not hold a mapping at its top level");
    if (py::len(data) == 0) bad_input(where + " is empty");
    return py::reinterpret_borrow<py::dict>(data);
}

// The same through Common.convert_yaml_to_json of the given Common class.
inline py::dict load_yaml_mapping(py::handle common, const std::string &path) {
    return load_yaml_mapping(path, [&] { return common.attr("convert_yaml_to_json")(path); });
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
