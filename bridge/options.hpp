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

class Options {
  public:
    Options(const std::string &command, const char *description)
        : parser_(attr_of("argparse", "ArgumentParser")("prog"_a = "python -m " + command,
                                                        "description"_a = description)) {}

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
    // parse_args() of sys.argv; a refused command line ends with argparse's status 2.
    py::object parse() const { return parser_.attr("parse_args")(); }

  private:
    py::object parser_;
};

}  // namespace xvb
