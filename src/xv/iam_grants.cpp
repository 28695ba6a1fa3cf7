// xv.iam_grants: adds one statement to, or removes one statement from, the controller's application
// policy "quorvane-app-policy" of an AWS account, always through a new default policy version and
// never past MAX_VERSIONS versions.
#include "xvbridge.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

// mod() reads this module's attributes at call time, so that patched ones (common, boto3,
// MAX_VERSIONS) are seen.
XV_MODULE("xv.iam_grants");

constexpr const char *POLICY_NAME = "quorvane-app-policy";

// The AWS-side helper class, imported by this module under the name `common`.
py::object common() { return mod("common"); }

// pprint.pformat of a value: indented text over several lines.
std::string pretty(py::handle o) { return xvb::str(xvb::attr_of("pprint", "pformat")(o)); }

// The statements of a policy document as a list. A document whose "Statement" is one statement
// object (which IAM accepts) is read as a list of that one statement; with `normalise` the document
// itself is rewritten to hold that list, so the new version is written with a list. A document
// without "Statement" raises the map's KeyError.
py::list statements_of(py::handle document, bool normalise) {
    py::object st = document[py::str("Statement")];
    if (xvb::is_list(st)) return py::reinterpret_borrow<py::list>(st);
    py::list list;
    if (xvb::is_dict(st))
        list.append(st);
    else
        list = py::reinterpret_borrow<py::list>(xvb::builtin("list")(st));
    if (normalise) document[py::str("Statement")] = list;
    return list;
}

// A statement's "Sid" (None when it has none) compared with `sid` as Python's == does.
bool has_sid(py::handle statement, py::handle sid) { return xvb::get(statement, "Sid").equal(sid); }

// ---- properties -------------------------------------------------------------------------------

py::object init(py::object self, py::object account) {
    self.attr("_account") = account;
    self.attr("_session") = py::none();
    return py::none();
}

// Fresh temporary credentials of the account's role.
py::object temp_creds(py::object self) {
    py::object c = common();
    py::object role_arn = c.attr("get_role_arn")(self.attr("_account"));
    return c.attr("get_temp_creds_for_account")(role_arn);
}

py::object iam_client(py::object self) { return common().attr("get_iam_client")(temp_creds(self)); }

// The SDK session is made once per instance from the role's temporary credentials; each read
// returns a new IAM resource interface on it.
py::object iam_resource(py::object self) {
    if (!xvb::truthy(self.attr("_session"))) {
        py::object creds = temp_creds(self);
        self.attr("_session") = mod("boto3").attr("Session")(
            "aws_access_key_id"_a = creds[py::str("AccessKeyId")],
            "aws_secret_access_key"_a = creds[py::str("SecretAccessKey")],
            "aws_session_token"_a = creds[py::str("SessionToken")]);
    }
    return self.attr("_session").attr("resource")("iam");
}

py::str policy_arn(py::object self) {
    py::object account_id = self.attr("_account")[py::str("account_id")];
    return py::str("arn:aws:iam::" + xvb::str(account_id) + ":policy/" + POLICY_NAME);
}

// ---- the steps both operations share ------------------------------------------------------------

bool check_version_for_sid(py::object /*self*/, py::object policy_version, py::object sid) {
    for (py::handle statement : statements_of(policy_version.attr("document"), false))
        if (has_sid(statement, sid)) return true;
    return false;
}

// Loads a resource and logs it: INFO "<label>: <resource>", DEBUG the resource and its raw attributes.
void load_and_log(py::object resource, const char *label) {
    resource.attr("load")();
    log().info(std::string(label) + ": " + xvb::str(resource));
    log().debug(xvb::str(resource) + "\n" + pretty(resource.attr("meta").attr("data")));
}

struct Current {
    py::object policy;
    py::object version;  // the default version, loaded
};

Current load_policy(py::object self, py::object resource) {
    Current cur;
    cur.policy = resource.attr("Policy")(self.attr("_policy_arn"));
    load_and_log(cur.policy, "Found policy");
    cur.version = cur.policy.attr("default_version");
    load_and_log(cur.version, "Found default policy version");
    return cur;
}

// Every version of the policy, over all pages.
py::list list_versions(py::object policy) {
    py::list versions = py::reinterpret_borrow<py::list>(xvb::builtin("list")(policy.attr("versions").attr("all")()));
    log().debug("All Policy Versions:\n" + pretty(versions));
    return versions;
}

// The order key of a version by age: its creation date, then its number ("v3" -> 3) for versions
// made within the same instant.
py::tuple age_key(py::handle version) {
    py::object id = version.attr("version_id");
    py::object m = xvb::attr_of("re", "fullmatch")("v([0-9]+)", id);
    py::object number = m.is_none() ? py::object(py::int_(0)) : xvb::builtin("int")(m.attr("group")(1));
    return py::make_tuple(version.attr("create_date"), number);
}

// Makes room for one more version when the policy holds MAX_VERSIONS or more. True when the new
// version may be created. The version that goes is the oldest non-default one by creation date:
// the listing order is not an age order, and the default version can never be deleted.
bool make_room(py::list versions, bool delete_oldest, const char *refusal) {
    py::object max_versions = mod("MAX_VERSIONS");
    if (py::int_(py::len(versions)) < max_versions) return true;
    log().warning("Max number of policy versions exceeded.");
    if (!delete_oldest) {
        log().error(refusal);
        return false;
    }
    py::object oldest = py::none();
    py::object oldest_key;
    for (py::handle v : versions) {
        if (xvb::truthy(v.attr("is_default_version"))) continue;
        py::tuple key = age_key(v);
        if (oldest.is_none() || key < oldest_key) {
            oldest = py::reinterpret_borrow<py::object>(v);
            oldest_key = key;
        }
    }
    if (oldest.is_none()) {
        log().error("Max policies reached and no policy version other than the default one to delete");
        return false;
    }
    log().info("Deleting oldest policy version: " + xvb::str(oldest));
    oldest.attr("delete")();
    return true;
}

// Stores the changed document as the policy's new default version and returns that version.
py::object create_version(py::object self, const Current &cur, py::object document) {
    log().debug("New policy version document:\n" + pretty(document));
    log().info("Creating new version of " + xvb::str(self.attr("_policy_arn")));
    py::object text = xvb::attr_of("json", "dumps")(document);
    return cur.policy.attr("create_version")("PolicyDocument"_a = text, "SetAsDefault"_a = true);
}

// A read-only property whose getter and property carry the docstring (Class::property takes none).
template <class F> void documented_property(Class &c, const char *name, F &&getter, const char *doc) {
    py::object fget = py::cpp_function(std::forward<F>(getter), py::name(name), py::is_method(c.cls), doc);
    c.cls.attr(name) = xvb::builtin("property")(fget, py::none(), py::none(), doc);
}

// ---- the operations -----------------------------------------------------------------------------

py::object add_permissions(py::object self, py::object permissions, py::object sid, py::object delete_oldest) {
    py::object resource = self.attr("iam_resource");
    log().debug("Add permissions with SID: '" + xvb::str(sid) + "'\n" + pretty(permissions));
    Current cur = load_policy(self, resource);

    py::object resolved = xvb::truthy(sid) ? sid : xvb::get(permissions, "Sid");
    if (!xvb::truthy(resolved)) {
        // Without a Sid the statement could never be found again to be removed.
        log().error("Add permission failed: no SID given and the permission statement has none");
        return py::bool_(false);
    }
    if (xvb::truthy(self.attr("check_version_for_sid")(cur.version, resolved))) {
        log().warning("IAM Policy already exists with SID: " + xvb::str(resolved));
        return py::bool_(false);
    }
    if (!make_room(list_versions(cur.policy), xvb::truthy(delete_oldest),
                   "Add permission failed: Max policies reached and deletion of oldest policy not enabled"))
        return py::bool_(false);

    permissions[py::str("Sid")] = resolved;
    py::object document = cur.version.attr("document");
    log().debug("Previous policy version document:\n" + pretty(document));
    statements_of(document, true).append(permissions);
    return create_version(self, cur, document);
}

py::object remove_permissions(py::object self, py::object sid, py::object delete_oldest) {
    py::object resource = self.attr("iam_resource");
    log().debug("Remove permissions with SID: '" + xvb::str(sid) + "'");
    Current cur = load_policy(self, resource);

    if (!xvb::truthy(self.attr("check_version_for_sid")(cur.version, sid))) {
        log().warning("Permission removal failed: Default IAM Policy version does not contain permission "
                    "statement with SID '" + xvb::str(sid) + "'.");
        return py::bool_(false);
    }
    if (!make_room(list_versions(cur.policy), xvb::truthy(delete_oldest),
                   "Permission removal failed: Max policies reached and deletion of oldest policy not enabled"))
        return py::bool_(false);

    py::object document = cur.version.attr("document");
    log().debug("Previous policy version document:\n" + pretty(document));
    py::list statements = statements_of(document, true);
    py::ssize_t n = static_cast<py::ssize_t>(py::len(statements));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (has_sid(statements[i], sid)) {
            statements.attr("pop")(i);
            return create_version(self, cur, document);
        }
    }
    log().error("Permission removal failed: permission statement with SID '" + xvb::str(sid) + "' does not exist");
    return py::bool_(false);
}

}  // namespace

PYBIND11_MODULE(iam_grants, m) {
    m.doc() = "Adds a statement to, or removes one from, the controller's application policy of an AWS account through a new default policy version.";
    m.attr("json") = xvb::imp("json");
    m.attr("logging") = xvb::imp("logging");
    m.attr("pprint") = xvb::imp("pprint");
    m.attr("boto3") = xvb::imp("boto3");
    m.attr("common") = xvb::attr_of("xv.sharedlib", "Common");
    m.attr("log") = xvb::attr_of("logging", "getLogger")(MODULE);
    m.attr("MAX_VERSIONS") = py::int_(5);

    // Part of the module's interface for callers; no operation here raises it.
    Class::define(m, "IAMException", py::make_tuple(py::handle(PyExc_Exception)))
        .doc("An IAM policy change that cannot be made.");

    auto c = Class::define(m, "IAMService").doc(
        "The controller's application policy of one AWS account, changed statement by statement.");
    c.method("__init__", &init, py::arg("account"), "Keeps the account; no AWS call is made before an operation.");
    documented_property(c, "iam_client", &iam_client, "An IAM client on fresh temporary credentials of the account's role.");
    documented_property(c, "iam_resource", &iam_resource,
                        "An IAM resource interface on the account's session, made once per instance.");
    documented_property(c, "_policy_arn", &policy_arn, "The ARN of the account's quorvane-app-policy.");
    c.method("check_version_for_sid", &check_version_for_sid, py::arg("policy_version"), py::arg("sid"),
             "True when the policy version holds a statement with that Sid.");
    c.method("add_permissions", &add_permissions, py::arg("permissions"), py::arg("sid") = py::none(),
             py::arg("delete_oldest") = false,
             "Adds the statement under its Sid as a new default policy version; returns that version, or False when refused.");
    c.method("remove_permissions", &remove_permissions, py::arg("sid"), py::arg("delete_oldest") = false,
             "Removes the statement with that Sid as a new default policy version; returns that version, or False when refused.");
}
