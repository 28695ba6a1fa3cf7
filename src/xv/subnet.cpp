// xv.subnet: the record of one AWS subnet, built from boto3's EC2 subnet resource. It renders its
// aws_subnet block, its `terraform import` line and the `terraform state rm` line that undoes it.
#include "accessors.hpp"
#include "hcl.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// The SDK attributes copied after the tags, in the record's order (map_public_ip_on_launch was
// copied first and keeps its place).
constexpr const char *LATER_ATTRS[] = {
    "assign_ipv6_address_on_creation", "customer_owned_ipv4_pool", "enable_dns64",
    "ipv6_cidr_block_association_set", "ipv6_native", "map_customer_owned_ip_on_launch",
    "outpost_arn", "private_dns_name_options_on_launch"};

void subnet_init(py::object self, py::object subnet, py::object regionInfo) {
    for (const char *a : {"subnet_id", "map_public_ip_on_launch", "availability_zone", "cidr_block", "vpc_id"})
        self.attr(a) = subnet.attr(a);
    py::list tags, keys;
    py::object sdk_tags = subnet.attr("tags");
    if (!sdk_tags.is_none()) {
        for (py::handle t : sdk_tags) {
            py::dict tag;
            tag["Key"] = t[py::str("Key")];
            tag["Value"] = t[py::str("Value")];
            tags.append(tag);
            keys.append(tag["Key"]);
        }
    }
    self.attr("tags") = tags;
    self.attr("tagKeyList") = keys;
    for (const char *a : LATER_ATTRS) self.attr(a) = subnet.attr(a);
    self.attr("isPublic") = false;
    self.attr("resourceName") = py::str("");
    self.attr("tfRegion") = regionInfo[py::str("alias")];
}

// Adds the configured tags whose keys the subnet does not carry yet; the subnet's own value wins.
// An added key counts too, so a key repeated in the configured tags is added once (a Terraform
// map cannot hold one key twice).
void add_additional_tags(py::object self, py::object tags) {
    py::object own = self.attr("tags"), keys = self.attr("tagKeyList");
    for (py::handle tag : tags) {
        py::object key = tag[py::str("Key")];
        if (xvb::truthy(keys.attr("__contains__")(key))) continue;
        own.attr("append")(tag);
        keys.attr("append")(key);
    }
}

// True when the mapping holds `key` with exactly the boolean true.
bool holds_true(py::handle options, const char *key) {
    py::object v = xvb::get(options, key);
    return v.ptr() == Py_True;
}

void subnet_to_hcl(py::object self, py::object outfile, py::object ident) {
    std::string pad = xvr::indent(ident);
    auto line = [&](const std::string &text) { xvr::write_line(outfile, pad + text); };
    auto quoted = [&](const char *attr) { return xvr::hcl_quote(self.attr(attr)); };
    auto flag_line = [&](const char *attr) {
        if (xvb::truthy(self.attr(attr))) line(std::string("  ") + attr + " = true");
    };

    line("resource \"aws_subnet\" " + quoted("resourceName") + " {");
    line("  vpc_id = " + quoted("vpc_id"));
    if (!self.attr("cidr_block").is_none()) line("  cidr_block = " + quoted("cidr_block"));
    line("  availability_zone = " + quoted("availability_zone"));
    flag_line("assign_ipv6_address_on_creation");
    if (!self.attr("customer_owned_ipv4_pool").is_none())
        line("  customer_owned_ipv4_pool = " + quoted("customer_owned_ipv4_pool"));
    flag_line("enable_dns64");
    flag_line("ipv6_native");
    // The SDK may report None for the association list and the DNS options: read as empty.
    py::object assocs = self.attr("ipv6_cidr_block_association_set");
    if (!assocs.is_none() && py::len(assocs) > 0)
        line("  ipv6_cidr_block = " + xvr::hcl_quote(assocs[py::int_(0)][py::str("Ipv6CidrBlock")]));
    flag_line("map_customer_owned_ip_on_launch");
    flag_line("map_public_ip_on_launch");
    if (!self.attr("outpost_arn").is_none()) line("  outpost_arn = " + quoted("outpost_arn"));
    py::object dns = self.attr("private_dns_name_options_on_launch");
    if (dns.is_none()) dns = py::dict();
    if (holds_true(dns, "EnableResourceNameDnsAAAARecord"))
        line("  enable_resource_name_dns_aaaa_record_on_launch = true");
    if (holds_true(dns, "EnableResourceNameDnsARecord"))
        line("  enable_resource_name_dns_a_record_on_launch = true");
    if (xvb::truthy(dns.attr("__contains__")("HostnameType")) &&
        !py::object(dns[py::str("HostnameType")]).equal(py::str("ip-name")))
        line("  private_dns_hostname_type_on_launch = \"resource-name\"");
    line("  tags = {");
    for (py::handle tag : self.attr("tags")) {
        py::object key = tag[py::str("Key")];
        if (xvb::truthy(py::str(key).attr("startswith")("aws:"))) continue;
        line("    " + xvr::hcl_quote(key) + " = " + xvr::hcl_quote(tag[py::str("Value")]));
    }
    line("  }");
    line("  provider = aws." + xvb::str(self.attr("tfRegion")));
    line("}");
    xvr::write_line(outfile, "");
}

}  // namespace

PYBIND11_MODULE(subnet, m) {
    m.doc() = "The record of one AWS subnet, rendered as its aws_subnet block and its Terraform import lines.";
    m.attr("logging") = xvb::imp("logging");
    auto c = Class::define(m, "Subnet").doc(
        "One AWS subnet as Terraform declares it, built from boto3's EC2 subnet resource.");
    c.method("__init__", &subnet_init, py::arg("subnet"), py::arg("regionInfo"),
             "Copies the subnet's attributes and tags from the SDK resource; the provider alias comes from the region.");
    c.method("setPublic", [](py::object self) { self.attr("isPublic") = true; }, "Marks the subnet public.");
    xvr::setter(c, "setResourceName", "resourceName", "name", "Sets the subnet's Terraform resource name.");
    xvr::getter(c, "getResourceName", "resourceName", "Returns the subnet's Terraform resource name.");
    xvr::getter(c, "getId", "subnet_id", "Returns the subnet id.");
    c.method("addAdditonalTags", &add_additional_tags, py::arg("tags"),
             "Adds the configured tags whose keys the subnet does not carry yet.");
    c.method("toHcl", &subnet_to_hcl, py::arg("outfile"), py::arg("ident") = 0,
             "Writes the subnet's aws_subnet block to the open file.");
    xvr::import_renderings(c, "aws_subnet.", "resourceName", "subnet_id", "subnet");
}
