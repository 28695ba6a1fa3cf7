// xv.res.Igw: the internet gateway of one AWS VPC; writes the lines that import it into the
// Terraform state (at aws_internet_gateway.igw-<vpc id>) and take it out again.
#include "hcl.hpp"

namespace py = pybind11;

namespace {

void igw_init(py::object self, py::object igw, py::object vpc) {
    py::dict tags;
    self.attr("tags") = tags;
    self.attr("vpcId") = vpc.attr("id");
    self.attr("igwId") = igw[py::str("InternetGatewayId")];
    // An entry without its "Tags" list is read as untagged.
    for (py::handle t : xvb::get(igw, "Tags", py::list())) tags[t[py::str("Key")]] = t[py::str("Value")];
}

}  // namespace

PYBIND11_MODULE(Igw, m) {
    m.doc() = "The internet gateway of one AWS VPC and its Terraform import and state-removal lines.";
    m.attr("logging") = xvb::imp("logging");
    auto c = xvb::Class::define(m, "Igw").doc(
        "The internet gateway of one AWS VPC, imported into Terraform at aws_internet_gateway.igw-<vpc id>.");
    c.method("__init__", &igw_init, py::arg("igw"), py::arg("vpc"),
             "Takes the gateway id and tags from EC2's gateway entry and the VPC id from the VPC.");
    // The account's Terraform configuration declares the gateway at aws_internet_gateway.igw-<vpc id>.
    xvr::import_renderings(c, "aws_internet_gateway.igw-", "vpcId", "igwId", "igw");
}
