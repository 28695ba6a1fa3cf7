// xv.res.Igw: the internet gateway of one AWS VPC; writes the lines that import it into the
// Terraform state (at aws_internet_gateway.igw-<vpc id>) and take it out again.
#include "records_hcl.hpp"

namespace py = pybind11;

namespace {

const xvb::Log res_log("res");

void igw_init(py::object self, py::object igw, py::object vpc) {
    py::dict tags;
    self.attr("tags") = tags;
    self.attr("vpcId") = vpc.attr("id");
    self.attr("igwId") = igw[py::str("InternetGatewayId")];
    // An entry without its "Tags" list is read as untagged.
    for (py::handle t : xvb::get(igw, "Tags", py::list())) tags[t[py::str("Key")]] = t[py::str("Value")];
}

void igw_to_tf_import(py::object self, py::object outfile, py::object ident) {
    std::string id = xvb::str(self.attr("igwId"));
    xvr::write_line(outfile, "terraform import aws_internet_gateway.igw-" + xvb::str(self.attr("vpcId")) + " " + id);
    res_log.info("  imported igw: " + id);
}

void igw_to_undo_tf_import(py::object self, py::object outfile, py::object ident) {
    xvr::write_line(outfile, "terraform state rm aws_internet_gateway.igw-" + xvb::str(self.attr("vpcId")));
}

}  // namespace

PYBIND11_MODULE(Igw, m) {
    m.attr("logging") = xvb::imp("logging");
    auto c = xvb::Class::define(m, "Igw");
    c.method("__init__", &igw_init, py::arg("igw"), py::arg("vpc"));
    c.method("toTfImport", &igw_to_tf_import, py::arg("outfile"), py::arg("ident") = 0);
    c.method("toUndoTfImport", &igw_to_undo_tf_import, py::arg("outfile"), py::arg("ident") = 0);
}
