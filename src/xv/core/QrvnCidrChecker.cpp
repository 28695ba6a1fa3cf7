// xv.core.QrvnCidrChecker: the chain of validators that checks an existing subnet's CIDR against the
// gateway CIDRs of the current VPC (qrvn_cidr, else the list qrvn_cidrs) and logs every overlap.
#include "xvbridge.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

XV_MODULE("xv.core.QrvnCidrChecker");

// A VPC-level look-up in the shared configuration context.
py::object vpc_context(const char *key) { return mod("ConfigContext")().attr("getVpcContext")(key); }

// The forwarding body of AbstractValidator.validate: hands the request to the next link, if any.
py::object forward(py::object self, py::object subnet_cidr_ipaddr) {
    py::object next = self.attr("_next_validator");
    if (next.is_none()) return py::none();
    return next.attr("validate")(subnet_cidr_ipaddr);
}

// AbstractValidator.validate as the concrete validators call it explicitly.
void call_forward(py::object self, py::object request) {
    mod("AbstractValidator").attr("validate")(self, request);
}

// Logs the overlap of the request with one configured CIDR, already parsed as `network`.
void log_overlap(py::object request, py::object network, py::object configured) {
    if (xvb::truthy(network.attr("overlaps")(request)))
        log().error("  **Error** existing subnet cidr " + S(request) + " overlaps qrvn_cidr " + S(configured));
}

// A configured CIDR parsed strictly.
py::object parse(py::handle configured) { return xvb::attr_of("ipaddress", "ip_network")(configured); }

// The single gateway CIDR is parsed before add_vpc_cidr is read, so a bad one fails either way.
void checker_validate(py::object self, py::object subnet_cidr_ipaddr) {
    py::object qrvn_cidr = vpc_context("qrvn_cidr");
    if (qrvn_cidr.is_none()) {
        call_forward(self, subnet_cidr_ipaddr);
        return;
    }
    py::object network = parse(qrvn_cidr);
    if (vpc_context("add_vpc_cidr").equal(py::bool_(false))) log_overlap(subnet_cidr_ipaddr, network, qrvn_cidr);
}

void list_validate(py::object self, py::object subnet_cidr_ipaddr) {
    py::object cidrs = vpc_context("qrvn_cidrs");
    if (cidrs.is_none() || py::len(cidrs) == 0) {
        call_forward(self, subnet_cidr_ipaddr);
        return;
    }
    for (py::handle entry : cidrs)
        log_overlap(subnet_cidr_ipaddr, parse(entry), py::reinterpret_borrow<py::object>(entry));
}

}  // namespace

PYBIND11_MODULE(QrvnCidrChecker, m) {
    m.doc() = "The chain of validators that logs every overlap of an existing subnet's CIDR with the VPC's gateway "
              "CIDRs.";
    m.attr("ConfigContext") = xvb::attr_of("xv.core.ConfigContext", "ConfigContext");
    using A = py::arg;

    auto validator = Class::define_abstract(m, "Validator").doc("A link of the validator chain.");
    validator.abstractmethod("set_next", [](py::object, py::object) {}, A("validator"),
                             "Sets the next link of the chain and returns it.");
    validator.abstractmethod("validate", [](py::object, py::object) {}, A("subnet_cidr_ipaddr"),
                             "Checks a subnet CIDR, or hands it to the next link.");

    auto abstract = Class::define_abstract(m, "AbstractValidator", py::make_tuple(validator.cls))
                        .doc("A link that hands a subnet CIDR to the next link, if any.");
    abstract.set("_next_validator", py::none());
    abstract.method("set_next",
                    [](py::object self, py::object next) {
                        self.attr("_next_validator") = next;
                        return next;
                    },
                    A("validator"), "Sets the next link of the chain and returns it.");
    abstract.abstractmethod("validate", &forward, A("subnet_cidr_ipaddr"),
                            "Hands the subnet CIDR to the next link, if any, and returns its answer.");

    auto checker = Class::define(m, "QrvnCidrChecker", py::make_tuple(abstract.cls), py::type::handle_of(abstract.cls))
                       .doc("Logs an overlap of a subnet CIDR with the VPC's qrvn_cidr, else asks the next link.");
    checker.method("validate", &checker_validate, A("subnet_cidr_ipaddr"),
                   "Logs an overlap with qrvn_cidr (unless add_vpc_cidr), or hands the CIDR on when none is set.");
    auto list = Class::define(m, "QrvnCidrListValidator", py::make_tuple(abstract.cls), py::type::handle_of(abstract.cls))
                    .doc("Logs every overlap of a subnet CIDR with the VPC's qrvn_cidrs list, else asks the next link.");
    list.method("validate", &list_validate, A("subnet_cidr_ipaddr"),
                "Logs every overlap with qrvn_cidrs, or hands the CIDR on when the list is empty.");

    auto holder = Class::define(m, "QrvnCidrValidation").doc("Holds the chain: the checker, then the list validator.");
    py::object head = checker.cls();
    py::object tail = list.cls();
    holder.set("_QRVN_CIDR_CHECKER", head).set("_QRVN_CIDR_LIST_VALIDATOR", tail);
    head.attr("set_next")(tail);
    holder.classmethod("getQrvnCidrChecker", [](py::object cls) { return cls.attr("_QRVN_CIDR_CHECKER"); },
                       "Returns the head of the chain.");
}
