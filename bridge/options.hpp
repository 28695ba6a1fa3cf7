// A command's options, parsed by argparse: the command states its own options and help texts, and
// the options several commands share are one call each, with their one help text.
//
//   xvb::Options p("xv.arm.prestage", "Associate subnet ...");
//   p.s3_yaml_download().yaml_file().flag("--revert", "revert prestage").dry_run("Dry run ...");
//   py::object args = p.parse();
//
// The usage line names the command as an operator runs it: "python -m xv.arm.prestage".
#pragma once

#include "xvbridge.hpp"

#include <string>

namespace xvb {

// argparse's ArgumentParser whose error line (usage, then "<prog>: error: <message>", status 2) shows
// the message on one line, escaped as every refusal line: argparse quotes what it refuses (an unknown
// option, a value), and a control or line break in it would reach the terminal as it is. Made once per
// process, kept as `xv._ArgumentParser`.
inline py::object argument_parser_class() {
    py::object pkg = imp("xv");
    if (!py::hasattr(pkg, "_ArgumentParser")) {
        py::dict g;
        g["_one_line"] = py::cpp_function([](py::str text) { return py::str(one_log_line(str(text))); });
        py::exec(R"(
import argparse
import sys

class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, its error line shown on one line."""
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, "%s: error: %s\n" % (self.prog, _one_line(str(message))))
)", g);
        pkg.attr("_ArgumentParser") = g["ArgumentParser"];
    }
    return pkg.attr("_ArgumentParser");
}

// Ends the run (one line, status 1) before any request when the command was started as one that
// speaks through a client built on requests (its launcher says so: xv._launch.READS_CA_BUNDLE) and the
// CA bundle that client would take cannot be there (ca_bundle_problem): every request would fail, after
// the clients' retries. A command that speaks only to AWS (boto3 reads AWS_CA_BUNDLE) never reads it.
inline void refuse_missing_ca_bundle() {
    py::object launcher = attr_of("sys", "modules").attr("get")("xv._launch");
    if (launcher.is_none() || !truthy(py::getattr(launcher, "READS_CA_BUNDLE", py::bool_(false)))) return;
    std::string why = ca_bundle_problem();
    if (why.empty()) return;
    print("**Error** " + why);
    sys_exit(1);
}

class Options {
  public:
    Options(const std::string &command, const char *description)
        : parser_(argument_parser_class()("prog"_a = "python -m " + command, "description"_a = description)) {}

    // A positional argument; metavar (when given) is the name the usage line shows.
    Options &positional(const char *name, const char *metavar = nullptr, const char *help = nullptr) {
        py::dict kw;
        if (metavar) kw["metavar"] = metavar;
        if (help) kw["help"] = help;
        parser_.attr("add_argument")(name, **kw);
        return *this;
    }
    // An option that takes a value (None when not given).
    Options &option(const char *name, const char *help) {
        parser_.attr("add_argument")(name, "help"_a = help);
        return *this;
    }
    // A switch: False unless given.
    Options &flag(const char *name, const char *help) {
        parser_.attr("add_argument")(name, "action"_a = "store_true", "default"_a = false, "help"_a = help);
        return *this;
    }
    // A switch with a short form too ("-v", "--verbose").
    Options &flag(const char *short_name, const char *name, const char *help) {
        parser_.attr("add_argument")(short_name, name, "action"_a = "store_true", "default"_a = false,
                                     "help"_a = help);
        return *this;
    }

    // The options several commands share, each with its one help text.
    // The YAML file as the one positional argument (args.file_path).
    Options &yaml_path() { return positional("file_path", "yaml_file_path"); }
    // --yaml_file <yaml_file>.
    Options &yaml_file() { return option("--yaml_file", "specify input <yaml_file>"); }
    // --s3_yaml_download <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>.
    Options &s3_yaml_download() {
        return option("--s3_yaml_download", "a list of comma separated strings in the form: "
                                            "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
    }
    // --ctrl_user <name>.
    Options &ctrl_user() { return option("--ctrl_user", "Quorvane Controller username"); }
    // --dry_run with the command's own help text.
    Options &dry_run(const char *help) { return flag("--dry_run", help); }
    // --revert with the command's own help text.
    Options &revert(const char *help) { return flag("--revert", help); }

    // The argparse parser itself, for what the helpers above do not cover.
    py::object parser() const { return parser_; }
    // parse_args() of sys.argv; a refused command line ends with argparse's status 2 (its error line
    // escaped), a missing CA bundle of a command that reads it with status 1 (refuse_missing_ca_bundle).
    py::object parse() const {
        py::object args = parser_.attr("parse_args")();
        refuse_missing_ca_bundle();
        return args;
    }

  private:
    py::object parser_;
};

}  // namespace xvb
