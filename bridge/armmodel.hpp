// Wiring shared by the Azure route-table records: their Terraform lines and the display name of an
// Azure location. Stateless and inline, like the rest of the bridge.
#pragma once

#include "accessors.hpp"
#include "hcl.hpp"

#include <string>

namespace xvr {
namespace py = pybind11;

// Writes the lines of one Terraform block: every line is `ident` blanks followed by the text.
class HclLines {
  public:
    HclLines(py::object outfile, py::object ident)
        : outfile_(std::move(outfile)), ident_(std::move(ident)), pad_(indent(ident_)) {}
    void operator()(const std::string &text) const { write_line(outfile_, pad_ + text); }
    // The indentation `extra` blanks deeper, as a Python int, for a nested record's toHcl.
    py::object deeper(int extra) const { return ident_ + py::int_(extra); }
    const py::object &outfile() const { return outfile_; }

  private:
    py::object outfile_, ident_;
    std::string pad_;
};

// The display name of an Azure location code, looked up now in xv.arm.sharedlib.Common.REGION;
// an unknown code raises the KeyError that names it.
inline py::object region_display_name(py::handle code) {
    return xvb::attr_of("xv.arm.sharedlib", "Common").attr("REGION")[code];
}

}  // namespace xvr
