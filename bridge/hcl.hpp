// Terraform text as the AWS records write it: indentation, whole lines to an open file, and HCL
// quoted strings.
#pragma once

#include "xvbridge.hpp"

#include <string>

namespace xvr {
namespace py = pybind11;

// `ident` blanks, the indentation of the Terraform text the records write.
inline std::string indent(py::handle ident) { return std::string(ident.cast<size_t>(), ' '); }

// Writes one whole line (text and a line feed) to an open text file.
inline void write_line(py::handle outfile, const std::string &text) {
    outfile.attr("write")(xvb::pystr(text + "\n"));
}

// str(value) as an HCL quoted string, quotes included: backslash and double quote escaped, line
// feed, carriage return and tab as \n \r \t, and the template introducers ${ and %{ written $${
// and %%{ so Terraform reads back the same text.
inline std::string hcl_quote(py::handle value) {
    std::string text = xvb::str(value), out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '$':
        case '%':
            out += ch;
            if (i + 1 < text.size() && text[i + 1] == '{') out += ch;
            break;
        default: out += ch;
        }
    }
    return out + "\"";
}

// The tail of a Terraform identifier made from a name: the name itself when it holds only letters,
// digits, "_" and "-"; otherwise every other character replaced by "_" and "_" plus the first 8 hex
// digits of the name's SHA-1 added, the rule the Terraform writer uses for changed names, so two
// names never share a tail ("web.app" -> "web_app_<hash>").
inline std::string identifier_tail(py::handle name) {
    py::str text(name);
    py::object label = xvb::attr_of("re", "sub")("[^A-Za-z0-9_-]", "_", text);
    if (py::len(text) > 0 && label.equal(text)) return xvb::str(text);
    py::object digest = xvb::attr_of("hashlib", "sha1")(text.attr("encode")("utf-8", "surrogatepass"));
    return xvb::str(label) + "_" + xvb::str(digest.attr("hexdigest")()).substr(0, 8);
}

// The Terraform variable that holds a VNet's route tables: "route_tables_" followed by the
// identifier tail of the VNet's name ("route_tables_1web", "route_tables_web_app_<hash>"). The
// declaration, the module's reference and the .auto.tfvars all take it from here, so they agree.
inline std::string route_tables_variable(py::handle vnet_name) { return "route_tables_" + identifier_tail(vnet_name); }

// The import line of an existing resource: "terraform import <address> <id>", then
// "  imported <what>: <id>" at INFO on the logger "res" (outside the "xv" tree, so in no log file).
inline void write_import(py::handle outfile, const std::string &address, py::handle id, const char *what) {
    std::string text_id = xvb::str(id);
    write_line(outfile, "terraform import " + address + " " + text_id);
    xvb::Log("res").info(std::string("  imported ") + what + ": " + text_id);
}

// The line that takes the resource out of the Terraform state again: "terraform state rm <address>".
inline void write_state_rm(py::handle outfile, const std::string &address) {
    write_line(outfile, "terraform state rm " + address);
}

// Registers toTfImport and toUndoTfImport (outfile, ident=0; ident is accepted and not used, the
// lines start in the first column) on a record class whose resource address is `prefix` followed by
// str(self.<addr_attr>) and whose cloud id is self.<id_attr>.
inline void import_renderings(xvb::Class &c, const std::string &prefix, const std::string &addr_attr,
                              const std::string &id_attr, const std::string &what) {
    auto address = [prefix, addr_attr](py::object self) { return prefix + xvb::str(self.attr(addr_attr.c_str())); };
    c.method("toTfImport", [address, id_attr, what](py::object self, py::object outfile, py::object) {
        write_import(outfile, address(self), self.attr(id_attr.c_str()), what.c_str());
    }, py::arg("outfile"), py::arg("ident") = 0, "Writes the resource's terraform import line to the open file.");
    c.method("toUndoTfImport", [address](py::object self, py::object outfile, py::object) {
        write_state_rm(outfile, address(self));
    }, py::arg("outfile"), py::arg("ident") = 0,
       "Writes the terraform state rm line that takes the resource out of the state again.");
}

}  // namespace xvr
