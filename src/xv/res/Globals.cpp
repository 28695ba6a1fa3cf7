// xv.res.Globals: the settings the AWS side of one process shares (account and work folders,
// dry-run flag, provider version, endpoint types). A namespace class: never instantiated, every
// value a class attribute read at call time.
#include "accessors.hpp"

namespace py = pybind11;
using xvb::Class;

namespace {

// Records the account folder and derives the work folder: <target>/tmp, or <target>/tmp/tmp-<tag>.
// Nothing touches the file system; a second call overwrites all three values.
void setup_account_path(py::object cls, py::object target, py::object tag) {
    cls.attr("accountPath") = target;
    // An equality test, as `tag == None` answers it (not identity).
    if (tag.equal(py::none())) {
        cls.attr("tmpPath") = xvb::pystr(xvb::str(target) + "/tmp");
        cls.attr("relativeTmpPath") = py::str("tmp");
        return;
    }
    cls.attr("tmpPath") = xvb::pystr(xvb::str(target) + "/tmp/tmp-" + xvb::str(tag));
    cls.attr("relativeTmpPath") = xvb::pystr("tmp/tmp-" + xvb::str(tag));
}

}  // namespace

PYBIND11_MODULE(Globals, m) {
    m.doc() = "The settings the AWS side of one process shares: account and work folders, dry-run flag, provider version, endpoint types.";
    auto c = Class::define(m, "Globals").doc(
        "Process-wide AWS-side settings held as class attributes; never instantiated.");
    c.set("tmpPath", py::str(""))
        .set("relativeTmpPath", py::str(""))
        .set("accountPath", py::str(""))
        .set("qvnProviderVer", py::str(""))
        .set("endpointTypeMap", py::dict())
        .set("dryRun", py::bool_(false));

    xvr::class_getter(c, "getAccountPath", "accountPath", "Returns the account folder.");
    xvr::class_getter(c, "getTmpPath", "tmpPath", "Returns the work folder.");
    xvr::class_getter(c, "getRelativeTmpPath", "relativeTmpPath", "Returns the work folder relative to the account folder.");
    c.classmethod("setupAccountPath", &setup_account_path, py::arg("target"), py::arg("tag"),
                  "Records the account folder and derives the work folder: <target>/tmp, or <target>/tmp/tmp-<tag>.");
    xvr::class_setter(c, "setDryRun", "dryRun", "dryRun", "Sets the dry-run flag to the given value.");
    xvr::class_getter(c, "getDryRun", "dryRun", "Returns the dry-run flag.");
    xvr::class_setter(c, "setQvnProvider", "qvnProviderVer", "ver", "Sets the controller's Terraform-provider version.");
    xvr::class_getter(c, "getQvnProvider", "qvnProviderVer", "Returns the controller's Terraform-provider version.");
    // The caller's mapping itself becomes the map: later changes to it are seen by getEndPointType.
    xvr::class_setter(c, "setEndPointTypeMap", "endpointTypeMap", "epdict",
                      "Makes the given mapping (not a copy) the map of endpoint id to endpoint type.");
    c.classmethod("getEndPointType",
                  [](py::object cls, py::object epid) { return cls.attr("endpointTypeMap")[epid]; },
                  py::arg("epid"), "Returns the type of the endpoint id; KeyError when it is not in the map.");
}
