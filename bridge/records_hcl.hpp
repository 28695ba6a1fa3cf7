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

}  // namespace xvr
