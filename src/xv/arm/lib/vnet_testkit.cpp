// xv.arm.lib.vnet_testkit: the functions of an outside test harness that build and tear down Azure
// test environments over the classic service-management interface (sandbox VNets in the classic
// network-configuration document, Linux test machines with a reserved address and an SSH endpoint),
// wait for its asynchronous operations, ping between machines over SSH, and stop, start and
// un-route Resource Manager machines.
//
// The functions log only on the logger the harness hands in. The harness's own modules (tests.main
// with its map `variables`, autotest.lib.vpc_utils) are imported inside the calls, so this module
// loads without them. Settings (the counters, the management host, the image URL, the blob domain)
// and collaborators (ServiceManagementService, http.client.HTTPSConnection, time.sleep,
// random.randint, the SDK clients) are read at call time, so a harness or a test can replace them.
//
// No password, client secret or token is ever logged or printed.
#include "xvbridge.hpp"
#include "azure.hpp"

#include <initializer_list>

namespace py = pybind11;
using namespace pybind11::literals;
using O = py::object;

namespace {

XV_MODULE("xv.arm.lib.vnet_testkit");

constexpr const char *NETCFG_XMLNS = "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration";
constexpr const char *RTB_XML_TEMPLATE =
    "\n<RoutingTable xmlns=\"http://schemas.microsoft.com/windowsazure\">\n"
    "        <Name>R0uTeTaBlEnAmE</Name>\n"
    "        <Label>R0uTeTaBlEnAmElAbEl</Label>\n"
    "        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"
    "</RoutingTable>";
// The appliance's gateway image (a VHD blob one folder below the container "vhds") and the storage
// endpoint suffix of the OS-disk media links, with its leading dot.
constexpr const char *GATEWAY_IMAGE_URL =
    "https://brinnetimages.blob.core.windows.net/vhds/gateway/Brinnet-Azure-05282015-os-2015-05-28.vhd";
constexpr const char *BLOB_STORAGE_DOMAIN = ".blob.core.windows.net";

// Characters a VNet name may not hold, besides "=", ".", "/", a backslash and anything not printable.
constexpr const char *SPECIAL_CHARACTERS = R"([~!@#$%^&*()_+{}":;']+$|?<>)";
constexpr const char *ALLOCATION_FAILURE = "Networking.DeploymentVNetAddressAllocationFailure";
constexpr const char *SSH_KEYS_PATH = "/home/ubuntu/.ssh/authorized_keys";

// ---- Python's own operators and lookups ----------------------------------------------------------

O obj(const char *s) { return py::str(s); }
O obj(py::handle h) { return py::reinterpret_borrow<O>(h); }

O binop(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<O>(r);
}
O plus(py::handle a, py::handle b) { return binop(PyNumber_Add, a, b); }
O minus(py::handle a, py::handle b) { return binop(PyNumber_Subtract, a, b); }
O shl(py::handle a, long n) { return binop(PyNumber_Lshift, a, py::int_(n)); }
O shr(py::handle a, long n) { return binop(PyNumber_Rshift, a, py::int_(n)); }
O band(py::handle a, long long mask) { return binop(PyNumber_And, a, py::int_(mask)); }

bool gt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool eq(py::handle a, py::handle b) { return py::reinterpret_borrow<O>(a).equal(b); }
bool contains(py::handle container, py::handle item) { return xvb::truthy(container.attr("__contains__")(item)); }

// a + b + c ... with Python's +, so a name that is not text fails as Python fails.
template <class... A> O cat(const A &...parts) {
    O out;
    bool first = true;
    for (O p : {obj(parts)...}) {
        out = first ? p : plus(out, p);
        first = false;
    }
    return out;
}

// logger.<level>(args...): the harness's logger, with a format and arguments or one finished text.
template <class... A> void say(py::handle logger, const char *level, A &&...args) {
    logger.attr(level)(std::forward<A>(args)...);
}

// `from <module> import <name>`, with the ImportError Python raises for a missing name.
O from_import(const char *module, const char *name) {
    O package = xvb::imp(module);
    if (!py::hasattr(package, name))
        xvb::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return package.attr(name);
}

// The harness's settings, read afresh at every call.
O variables() { return from_import("tests.main", "variables"); }

O dumps(py::handle v) { return xvb::attr_of("json", "dumps")(v, "indent"_a = 2); }
void sleep(int seconds) { xvb::attr_of("time", "sleep")(seconds); }
O classic_client(py::handle subscription_id, py::handle cert_path) {
    return mod("ServiceManagementService")(subscription_id, cert_path);
}

// ---- addresses, names and the gateway image ------------------------------------------------------

O ipstring_to_int(O ip_addr) {
    O parts = ip_addr.attr("split")(".");
    O result = py::int_(0);
    const long shifts[] = {24, 16, 8, 0};
    for (long i = 0; i < 4; ++i) result = plus(result, shl(xvb::builtin("int")(parts[py::int_(i)]), shifts[i]));
    return result;
}

O cidrstring_to_ipint(O cidr, O ipaddr) {
    O parts = cidr.attr("split")("/")[py::int_(0)].attr("split")(".");
    O result = py::int_(0);
    const long shifts[] = {24, 16, 8};
    for (long i = 0; i < 3; ++i) result = plus(result, shl(xvb::builtin("int")(parts[py::int_(i)]), shifts[i]));
    return plus(result, xvb::builtin("int")(ipaddr));
}

O int_to_ipstring(O number) {
    O a = shr(number, 24);
    O b = shr(minus(number, band(number, 0xFF000000LL)), 16);
    O c = shr(minus(number, band(number, 0xFFFF0000LL)), 8);
    O d = minus(number, band(number, 0xFFFFFF00LL));
    return py::str(S(a) + "." + S(b) + "." + S(c) + "." + S(d));
}

O calculate_vpc_subnet_bitlen(O local_subnet_size) {
    if (eq(local_subnet_size, py::int_(24))) return py::int_(2);
    if (eq(local_subnet_size, py::int_(23))) return py::int_(3);
    return py::int_(4);
}

O validate_vnet_name(O logger, O vnet_name) {
    say(logger, "info", cat("validate_vnet_name vnet_name=", vnet_name));
    O forbidden = py::str(std::string(SPECIAL_CHARACTERS) + "=./\\");
    for (py::handle ch : vnet_name) {
        if (contains(forbidden, ch) || !xvb::truthy(ch.attr("isprintable")())) {
            say(logger, "error", "VNet name should not contain special characters. Aborting...");
            return py::bool_(false);
        }
    }
    if (contains(vnet_name, py::str(" "))) {
        say(logger, "error", "VNet name should not contain white space.  Aborting...");
        return py::bool_(false);
    }
    if (py::len(vnet_name) > 15) {
        say(logger, "error", "VNet name cannot exceed 15 characters");
        return py::bool_(false);
    }
    return py::bool_(true);
}

O get_vnet_name_with_local_ip(O vnet_name) {
    O brinnet_ip = variables()[py::str("brinnet_ip")];
    if (contains(vnet_name, py::str("---"))) return vnet_name;
    return cat(vnet_name, "---", brinnet_ip.attr("replace")(".", "-"));
}

O get_image_name(O logger) {
    O name;
    bool parsed = xvb::guard(
        [&] {
            O url = mod("GATEWAY_IMAGE_URL");
            O stem = url.attr("split")("\n")[py::int_(0)].attr("split")(".")[py::int_(-2)];
            name = stem.attr("split")("/")[py::int_(-1)];
        },
        [&](O) { say(logger, "error", "brinnet azure image file parsing error, exiting..."); });
    if (!parsed) return py::str("");
    say(logger, "info", "image name %s", name);
    return name;
}

// ---- the network-configuration document ----------------------------------------------------------

O get_empty_vnet_json() {
    py::dict sites, vnc, root, doc;
    sites["VirtualNetworkSite"] = py::list();
    vnc["VirtualNetworkSites"] = sites;
    root["@xmlns"] = NETCFG_XMLNS;
    root["VirtualNetworkConfiguration"] = vnc;
    doc["NetworkConfiguration"] = root;
    return doc;
}

// A site node named `name` as given; one subnet node per item of subnet_arry, by index.
O site_node(O name, O location, O cidr, O subnet_arry, O logger = O()) {
    py::dict node, space, subnets;
    node["@name"] = name;
    node["@Location"] = location;
    space["AddressPrefix"] = cidr;
    node["AddressSpace"] = space;
    if (logger) say(logger, "info", "Subnets are %s", py::str(subnet_arry));
    py::list list;
    py::ssize_t n = static_cast<py::ssize_t>(py::len(subnet_arry));
    for (py::ssize_t i = 0; i < n; ++i) {
        O item = subnet_arry[py::int_(i)];
        py::dict sub;
        sub["@name"] = item[py::str("name")];
        sub["AddressPrefix"] = item[py::str("AddressPrefix")];
        list.append(sub);
    }
    subnets["Subnet"] = list;
    node["Subnets"] = subnets;
    return node;
}

O form_new_vnet_json_with_vnet_name(O vnet_name, O location, O cidr, O subnet_arry) {
    return site_node(get_vnet_name_with_local_ip(vnet_name), location, cidr, subnet_arry);
}

O form_new_vnet_json_with_vnet_name_with_local_ip(O logger, O vnet_name, O location, O cidr, O subnet_arry) {
    return site_node(vnet_name, location, cidr, subnet_arry, logger);
}

// The "VirtualNetworkSite" value of a document, or an empty object when the path stops (a key
// missing, or a level that is not a map).
O site_list_of(py::handle doc) {
    O level = py::reinterpret_borrow<O>(doc);
    for (const char *key : {"NetworkConfiguration", "VirtualNetworkConfiguration", "VirtualNetworkSites",
                            "VirtualNetworkSite"}) {
        if (!xvb::is_dict(level) || !contains(level, py::str(key))) return O();
        level = level[py::str(key)];
    }
    return level;
}

O add_one_vnet_json(O vnet_json, O new_node) {
    O vnc = vnet_json[py::str("NetworkConfiguration")][py::str("VirtualNetworkConfiguration")];
    O sites = xvb::is_dict(vnc) ? xvb::get(vnc, "VirtualNetworkSites") : O(py::none());
    O list = xvb::is_dict(sites) ? xvb::get(sites, "VirtualNetworkSite") : O(py::none());
    if (xvb::is_list(list)) {
        list.attr("append")(new_node);
    } else if (xvb::is_dict(list)) {
        // one site read back as a single map: keep it, or the write would delete that VNet
        py::list both;
        both.append(list);
        both.append(new_node);
        sites[py::str("VirtualNetworkSite")] = both;
    } else {
        py::dict fresh;
        py::list one;
        one.append(new_node);
        fresh["VirtualNetworkSite"] = one;
        vnc[py::str("VirtualNetworkSites")] = fresh;
    }
    return vnet_json;
}

O remove_one_vnet_from_json(O vnet_json, O vnet_name) {
    O sites = vnet_json[py::str("NetworkConfiguration")][py::str("VirtualNetworkConfiguration")]
                       [py::str("VirtualNetworkSites")];
    O list = sites[py::str("VirtualNetworkSite")];
    if (xvb::is_dict(list)) {  // the only site, read as a single map
        if (eq(list[py::str("@name")], vnet_name)) sites[py::str("VirtualNetworkSite")] = py::list();
        return vnet_json;
    }
    py::ssize_t n = static_cast<py::ssize_t>(py::len(list));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (eq(list[py::int_(i)][py::str("@name")], vnet_name)) {
            list.attr("pop")(i);
            break;
        }
    }
    return vnet_json;
}

// The XML declaration and its line break, measured on a rendered empty document.
O get_xml_header_length() {
    O unparse = mod("xmltodict").attr("unparse");
    O empty = get_empty_vnet_json();
    py::ssize_t whole = static_cast<py::ssize_t>(py::len(unparse(empty, "encoding"_a = "utf-8")));
    py::ssize_t body = static_cast<py::ssize_t>(py::len(unparse(empty, "encoding"_a = "utf-8", "full_document"_a = false)));
    return py::int_(whole - body);
}

O get_xml_from_json(O json_input) {
    O length = get_xml_header_length();
    O text = mod("xmltodict").attr("unparse")(json_input, "pretty"_a = true);
    return text[py::slice(length, py::none(), py::none())];
}

// ---- the classic network configuration over HTTPS ------------------------------------------------

// A connection to the management host presenting the subscription's management certificate (one PEM
// file with certificate and key); the server's certificate and host name are verified.
O management_connection(py::handle cert_path) {
    O context = xvb::attr_of("ssl", "create_default_context")();
    context.attr("load_cert_chain")(cert_path, cert_path);
    return xvb::attr_of("http.client", "HTTPSConnection")(mod("MS_MANAGEMENT_HOST"), "context"_a = context);
}

O media_path(py::handle subscription_id) {
    return py::str("/%s/services/networking/media").attr("__mod__")(py::make_tuple(subscription_id));
}

py::dict media_headers() {
    py::dict h;
    h["x-ms-version"] = "2015-04-01";
    h["Content-Type"] = "text/plain";
    return h;
}

// The connection is closed whatever happens.
template <class F> O with_connection(O conn, F &&body) {
    O result;
    try {
        result = body(conn);
    } catch (...) {
        conn.attr("close")();
        throw;
    }
    conn.attr("close")();
    return result;
}

// The whole body of the GET, as bytes; the status is not looked at.
O read_network_config(py::handle subscription_id, py::handle cert_path) {
    return with_connection(management_connection(cert_path), [&](O conn) -> O {
        conn.attr("request")("GET", media_path(subscription_id), "headers"_a = media_headers());
        return conn.attr("getresponse")().attr("read")();
    });
}

// The site named vnet_name among the document's sites (a list, or one site read as a single map);
// a null object when none is.
O site_named(O sites, O vnet_name) {
    if (xvb::is_list(sites)) {
        for (py::handle s : sites)
            if (eq(s[py::str("@name")], vnet_name)) return py::reinterpret_borrow<O>(s);
    } else if (xvb::is_dict(sites) && eq(sites[py::str("@name")], vnet_name)) {
        return sites;
    }
    return O();
}

// A site's subnets as {"name", "AddressPrefix"} items. A single subnet (read as a single map) has its
// name printed when the site came from a list of sites, and logged at ERROR when it was the only site.
py::list subnet_items(O logger, O subnets, bool from_list) {
    auto item_of = [](py::handle s) {
        py::dict item;
        item["name"] = s[py::str("@name")];
        item["AddressPrefix"] = s[py::str("AddressPrefix")];
        return item;
    };
    py::list items;
    if (xvb::is_list(subnets)) {
        for (py::handle s : subnets) items.append(item_of(s));
    } else {
        items.append(item_of(subnets));
        O subnet_name = subnets[py::str("@name")];
        if (from_list)
            xvb::builtin("print")(subnet_name);
        else
            say(logger, "error", subnet_name);
    }
    return items;
}

O get_existing_vnet_json_from_azure(O logger, O subscription_id, O cert_file, O vnet_name) {
    O body = read_network_config(subscription_id, cert_file);
    if (contains(body, py::bytes("ResourceNotFound"))) return py::dict();
    O sites = site_list_of(mod("xmltodict").attr("parse")(body));
    if (!sites) return py::dict();
    O site = site_named(sites, vnet_name);
    if (!site) return py::dict();

    O name = site[py::str("@name")];
    O location = site[py::str("@Location")];
    O cidr = site[py::str("AddressSpace")][py::str("AddressPrefix")];
    py::list items = subnet_items(logger, site[py::str("Subnets")][py::str("Subnet")], xvb::is_list(sites));
    return form_new_vnet_json_with_vnet_name_with_local_ip(logger, name, location, cidr, items);
}

O get_all_existing_vnets_json_from_azure(O logger, O subscription_id, O cert_file) {
    O body = read_network_config(subscription_id, cert_file);
    say(logger, "info", "original xml:");
    say(logger, "info", body);
    O text = body.attr("decode")("utf-8");
    if (contains(text, py::str("ResourceNotFound"))) {
        say(logger, "info", "get_all_existing_vnets_json_from_azure has no existing VNet");
        return get_empty_vnet_json();
    }
    O doc = mod("xmltodict").attr("parse")(body);
    say(logger, "info", "original vnet json");
    say(logger, "info", dumps(doc));
    O sites = site_list_of(doc);
    if (!sites || xvb::is_list(sites)) return doc;

    O copy = xvb::attr_of("copy", "deepcopy")(sites);
    say(logger, "info", "new node json");
    say(logger, "info", dumps(copy));
    O sites_element = doc[py::str("NetworkConfiguration")][py::str("VirtualNetworkConfiguration")]
                         [py::str("VirtualNetworkSites")];
    py::list one;
    one.append(copy);
    sites_element[py::str("VirtualNetworkSite")] = one;
    say(logger, "info", "final vnet json");
    say(logger, "info", dumps(sites_element));
    return doc;
}

O get_vnet_subnets_in_azure(O logger, O subscription_id, O cert_path, O vnet_name) {
    return get_existing_vnet_json_from_azure(logger, subscription_id, cert_path, vnet_name)[py::str("Subnets")]
                                                                                            [py::str("Subnet")];
}

// The document is sent as UTF-8 (it carries no declaration, and XML defaults to UTF-8), so a VNet
// name in any script goes through.
O set_vnets_in_azure(O logger, O subscription_id, O cert_path, O vnet_json) {
    O reason = with_connection(management_connection(cert_path), [&](O conn) -> O {
        conn.attr("set_debuglevel")(1);
        O xml = get_xml_from_json(vnet_json);
        say(logger, "debug", xml);
        conn.attr("request")("PUT", media_path(subscription_id), xml.attr("encode")("utf-8"), media_headers());
        return conn.attr("getresponse")().attr("reason");
    });
    if (eq(reason, py::str("Accepted"))) {
        say(logger, "info", "set_vnets_in_azure passed");
        return py::bool_(true);
    }
    say(logger, "error", "set_vnets_in_azure failed");
    return py::bool_(false);
}

O vnet_name_in_azure(O subscription_id, O cert_path, O vnet_name) {
    O name = get_vnet_name_with_local_ip(vnet_name);
    O sms = classic_client(subscription_id, cert_path);
    py::list names;
    for (py::handle site : sms.attr("list_virtual_network_sites")()) names.append(site.attr("name"));
    return py::bool_(contains(names, name));
}

O add_new_vnet_in_azure(O logger, O subscription_id, O cert_path, O vnet_name, O location, O cidr, O subnet_arry) {
    O vnets = get_all_existing_vnets_json_from_azure(logger, subscription_id, cert_path);
    say(logger, "info", "add_new_vnet_in_azure get_all_existing_vnets_json_from_azure");
    say(logger, "info", dumps(vnets));
    if (xvb::truthy(vnet_name_in_azure(subscription_id, cert_path, vnet_name))) return py::bool_(false);
    O new_node = form_new_vnet_json_with_vnet_name(vnet_name, location, cidr, subnet_arry);
    O new_vnets = add_one_vnet_json(vnets, new_node);
    say(logger, "info", "add_new_vnet_in_azure add_one_vnet_json");
    say(logger, "info", dumps(new_vnets));
    if (xvb::truthy(set_vnets_in_azure(logger, subscription_id, cert_path, new_vnets))) {
        say(logger, "info", "add_new_vnet_in_azure passed.");
        return py::bool_(true);
    }
    say(logger, "error", "add_new_vnet_in_azure failed. Abort.");
    return py::bool_(false);
}

O remove_vnet_in_azure(O logger, O vnet_name) {
    O vars = variables();
    O subscription_id = vars[py::str("azure_subscription_id")];
    O cert_path = vars[py::str("azure_cert_path")];
    O vnets = get_all_existing_vnets_json_from_azure(logger, subscription_id, cert_path);
    vnets = remove_one_vnet_from_json(vnets, vnet_name);
    O status = set_vnets_in_azure(logger, subscription_id, cert_path, vnets);
    if (xvb::truthy(status))
        say(logger, "info", "remove_vnet_in_azure %s passed.....", vnet_name);
    else
        say(logger, "error", "remove_vnet_in_azure %s failed.....", vnet_name);
    return status;
}

O azure_api_works(O logger, O account_name, O subscription_id, O certificate_path) {
    O sms = classic_client(subscription_id, certificate_path);
    bool works = xvb::guard([&] { sms.attr("list_locations")(); }, [](O) {});
    if (works) {
        say(logger, "debug", "Azure API for %s works", account_name);
        return py::bool_(true);
    }
    say(logger, "debug", "Azure API for %s doesn't work", account_name);
    return py::bool_(false);
}

// ---- waits ---------------------------------------------------------------------------------------

O get_role_instance_status(O deployment, O role_instance_name) {
    for (py::handle instance : deployment.attr("role_instance_list"))
        if (eq(instance.attr("instance_name"), role_instance_name)) return instance.attr("instance_status");
    return py::none();
}

// Only "Succeeded" succeeds; a failure names its error code when the service gave a non-empty one.
O wait_for_async(O logger, O sms, O request_id, O max_count) {
    long count = 0;
    O operation = sms.attr("get_operation_status")(request_id);
    while (eq(operation.attr("status"), py::str("InProgress"))) {
        ++count;
        if (gt(py::int_(count), max_count)) {
            say(logger, "error", "timeout for async wait......");
            return py::str("Failed");
        }
        sleep(2);
        operation = sms.attr("get_operation_status")(request_id);
    }
    O status = operation.attr("status");
    if (eq(status, py::str("Succeeded"))) return py::str("Succeeded");
    O error = py::getattr(operation, "error", py::none());
    O code = xvb::truthy(error) ? py::getattr(error, "code", py::none()) : O(py::none());
    if (xvb::truthy(code)) {
        say(logger, "error", "Asynchronous operation error code: " + S(code));
        return code;
    }
    say(logger, "error", "Asynchronous operation did not succeed....." + S(status));
    return py::str("Failed");
}

O wait_for_deployment(O logger, O sms, O service_name, O deployment_name, O state) {
    say(logger, "info", "vm and cs are %s %s and state is %s", service_name, deployment_name, state);
    long count = 0;
    O deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
    while (!eq(deployment.attr("status"), state)) {
        if (++count > 360) {
            say(logger, "error", "Azure timeout waiting for deployment status.");
            return py::bool_(false);
        }
        sleep(5);
        deployment = sms.attr("get_deployment_by_name")(service_name, deployment_name);
    }
    return py::bool_(true);
}

O wait_for_role(O logger, O sms, O service_name, O deployment_name, O role_instance_name, O max_count, O status) {
    auto current = [&] {
        return get_role_instance_status(sms.attr("get_deployment_by_name")(service_name, deployment_name),
                                        role_instance_name);
    };
    long count = 0;
    while (!eq(current(), status)) {
        ++count;
        if (gt(py::int_(count), max_count)) {
            say(logger, "error", "Azure timeout waiting for role instance status.");
            return py::bool_(false);
        }
        sleep(5);
    }
    return py::bool_(true);
}

O wait_for_vm_to_be_ready(O logger, O sms, O vm_name, O state) {
    say(logger, "info", "vm_name is %s and state is %s", vm_name, state);
    if (!xvb::truthy(wait_for_deployment(logger, sms, vm_name, vm_name, state))) return py::bool_(false);
    if (!xvb::truthy(wait_for_role(logger, sms, vm_name, vm_name, vm_name, py::int_(720), py::str("ReadyRole"))))
        return py::bool_(false);
    say(logger, "info", "VM is ready: %s", vm_name);
    return py::bool_(true);
}

// ---- sandbox VNet --------------------------------------------------------------------------------

// The three account settings, each set: an empty one would let the classic client fall back to the
// environment's subscription or certificate.
bool account_settings_complete(O logger, O vars) {
    for (const char *key : {"azure_subscription_id", "azure_cert_path", "azure_account_name"}) {
        if (!xvb::truthy(vars[py::str(key)])) {
            say(logger, "error", "azure account information is incomplete. Abort ...");
            return false;
        }
    }
    return true;
}

// The harness's classic account: its name, subscription and management certificate.
struct ClassicAccount {
    O name, subscription_id, cert_path;
    explicit ClassicAccount(O vars)
        : name(vars[py::str("azure_account_name")]), subscription_id(vars[py::str("azure_subscription_id")]),
          cert_path(vars[py::str("azure_cert_path")]) {}
};

// Whether the classic interface answers for the account in `region`; false after the ERROR line
// `refusal`, a format that takes the account name.
bool classic_answers(O logger, const ClassicAccount &acc, O region, const char *refusal) {
    say(logger, "info", "Connect to Azure %s", region);
    if (xvb::truthy(azure_api_works(logger, acc.name, acc.subscription_id, acc.cert_path))) return true;
    say(logger, "error", refusal, acc.name);
    return false;
}

O create_vnet_sandbox(O logger, O vnet_name, O vnet_region, O vnet_cidr) {
    O vars = variables();
    if (!account_settings_complete(logger, vars)) return py::bool_(false);
    ClassicAccount acc(vars);
    O subscription_id = acc.subscription_id, cert_path = acc.cert_path;
    if (!classic_answers(logger, acc, vnet_region, "Azure API for %s doesn't work. Please check again. Abort."))
        return py::bool_(false);
    if (xvb::truthy(vnet_name_in_azure(subscription_id, cert_path, vnet_name))) {
        say(logger, "error", cat("VNET ", vnet_name, " has already been taken,", " please use a different name."));
        return py::bool_(false);
    }
    py::dict subnet;
    subnet["name"] = "public-1";
    subnet["AddressPrefix"] = vnet_cidr;
    py::list subnets;
    subnets.append(subnet);
    say(logger, "info", "create subnet %s - %s", subnet["name"], subnet["AddressPrefix"]);
    say(logger, "info", "calling add_new_vnet_in_azure %s, %s, %s...", vnet_name, vnet_region, vnet_cidr);
    if (!xvb::truthy(add_new_vnet_in_azure(logger, subscription_id, cert_path, vnet_name, vnet_region, vnet_cidr,
                                           subnets))) {
        say(logger, "error", cat("vnet ", vnet_name, " creation failed...."));
        return py::bool_(false);
    }
    say(logger, "info", "Azure vnet creation succeeded ......");
    say(logger, "info", "about to return from create_vnet_sandbox ...");
    return py::bool_(true);
}

// ---- test machine --------------------------------------------------------------------------------

// How the harness logs in to the test machine: its SSH key's certificate (preferred) or a password.
struct Login {
    bool ok = false;
    O der;         // the certificate in DER form, when the key road is taken
    O thumbprint;  // SHA-1 of the DER, upper-case hex
    O password;    // the password road
};

Login test_machine_login(O logger, O vars) {
    Login login;
    O cert = xvb::get(vars, "azure_ssh_cert_path");
    O password = xvb::get(vars, "azure_vm_password");
    if (xvb::truthy(cert)) {
        bool read = xvb::guard(
            [&] {
                O pem = xvb::read_text(cert);
                login.der = xvb::attr_of("ssl", "PEM_cert_to_DER_cert")(pem);
                login.thumbprint = xvb::attr_of("hashlib", "sha1")(login.der).attr("hexdigest")().attr("upper")();
            },
            [&](O e) { say(logger, "error", "azure test-machine certificate %s cannot be read: %s. Abort ...", cert, py::str(e)); });
        login.ok = read;
    } else if (xvb::truthy(password)) {
        login.password = password;
        login.ok = true;
    } else {
        say(logger, "error", "azure test-machine login is not configured. Abort ...");
    }
    return login;
}

// The Linux provisioning: with the key road password login over SSH is off and the certificate's
// thumbprint names the authorized key; only the password road turns password login on.
O linux_configuration(const Login &login) {
    O lcs = mod("LinuxConfigurationSet");
    if (login.der) {
        O config = lcs("ubuntu", "ubuntu", py::none(), true);
        config.attr("ssh").attr("public_keys").attr("public_keys").attr("append")(
            mod("PublicKey")(login.thumbprint, SSH_KEYS_PATH));
        return config;
    }
    return lcs("ubuntu", "ubuntu", login.password, false);
}

// The harness's key certificate on the hosted service, so the deployment can name its thumbprint.
bool add_ssh_certificate(O logger, O sms, O service_name, const Login &login) {
    if (!login.der) return true;
    O data = xvb::attr_of("base64", "b64encode")(login.der).attr("decode")("ascii");
    say(logger, "info", "add_service_certificate %s %s", service_name, login.thumbprint);
    O result = sms.attr("add_service_certificate")(service_name, data, "cer", "");
    O status = wait_for_async(logger, sms, result.attr("request_id"), mod("SHORT_COUNTER"));
    if (!eq(status, py::str("Succeeded"))) {
        say(logger, "error", "add_service_certificate %s failed: %s. Abort", service_name, status);
        return false;
    }
    return true;
}

// {key: value}, one entry of the instance_info list the harness reads back.
O one_entry(const char *key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

// The address host_number places after base (both dotted IPv4 text).
O private_address(O base, long host_number) {
    return int_to_ipstring(plus(ipstring_to_int(base), py::int_(host_number)));
}

// The name the test machine's cloud service, deployment and role share: the VNet id with "BR" made
// "INST" and a random number after a dash. It goes first into instance_info, so a cleanup finds
// the service even when the creation stops half-way.
O new_service_name(O vnet_id, O instance_info) {
    O draw = xvb::attr_of("random", "randint")(0, 1000);
    O service_name = cat(vnet_id.attr("replace")("BR", "INST"), "-", py::str(draw));
    instance_info.attr("append")(one_entry("service_name", service_name));
    return service_name;
}

// Whether the classic interface lists the VNet site; false after the ERROR line.
bool vnet_site_exists(O logger, O sms, O az_vnet_name) {
    py::list site_names;
    for (py::handle site : sms.attr("list_virtual_network_sites")()) site_names.append(site.attr("name"));
    if (!contains(site_names, az_vnet_name)) {
        say(logger, "error", "VNet %s does not exist. Please check again. Abort", az_vnet_name);
        return false;
    }
    say(logger, "debug", "VNet %s does exist", az_vnet_name);
    return true;
}

// The gateway image copied to the VNet's region, and the media link of the machine's OS disk in that
// image's storage account.
struct GatewayImage {
    bool ok = false;
    O name, media_link;
};

// The regional copy of the gateway image ("<image>-<region with dashes>"); not ok after the ERROR
// line when the image name cannot be read, the copy is missing or it lies in another region.
GatewayImage regional_gateway_image(O logger, O sms, O vnet_region, O service_name) {
    GatewayImage found;
    O base_image = get_image_name(logger);
    found.name = cat(base_image, "-", vnet_region.attr("replace")(" ", "-"));
    say(logger, "info", cat("Image name ", found.name));
    if (eq(base_image, py::str(""))) {
        say(logger, "error", "Can not find the cloud gateway image name, exiting...");
        return found;
    }
    O image;
    if (!xvb::guard([&] { image = sms.attr("get_os_image")(found.name); },
                    [&](O) { say(logger, "error", cat("Can not load the Azure cloud gateway image ", found.name)); }))
        return found;
    O image_location = image.attr("location");
    if (!eq(image_location, vnet_region)) {
        say(logger, "error",
            cat("Vnet Region ", vnet_region, " is different from image location ", image_location,
                ". Please download Brinnet gateway image to the Vnet region storage through Brinnet Onboarding. Abort. "));
        return found;
    }
    O storage_name = image.attr("media_link").attr("split")(".")[py::int_(0)].attr("split")("//")[py::int_(1)];
    found.media_link = cat("https://", storage_name, mod("BLOB_STORAGE_DOMAIN"), "/vhds/", service_name, "/", found.name);
    found.ok = true;
    return found;
}

// The subnet the test machine goes into: the VNet's last one.
struct MachineSubnet {
    O cidr, name;
};

MachineSubnet machine_subnet(O logger, const ClassicAccount &acc, O az_vnet_name) {
    O subnets = get_vnet_subnets_in_azure(logger, acc.subscription_id, acc.cert_path, az_vnet_name);
    O last_subnet = subnets[py::int_(-1)];
    MachineSubnet subnet{last_subnet[py::str("AddressPrefix")], last_subnet[py::str("@name")]};
    say(logger, "info", cat("new_subnet_cidr is ", subnet.cidr));
    return subnet;
}

// Reserves the public address "ip-<VNet>" in the region, waits a minute for it, and records the
// address in instance_info; returns the reservation's name.
O reserve_public_address(O logger, O sms, O az_vnet_name, O vnet_region, O instance_info) {
    O rsv_ip_addr_name = cat("ip-", az_vnet_name);
    say(logger, "info", "before create_reserved_ip_address");
    sms.attr("create_reserved_ip_address")(rsv_ip_addr_name, rsv_ip_addr_name, vnet_region);
    sleep(60);
    say(logger, "info", "after create_reserved_ip_address");
    O address = sms.attr("get_reserved_ip_address")(rsv_ip_addr_name).attr("address");
    say(logger, "info", cat("rsv_ip_addr is ", rsv_ip_addr_name, " ", address));
    instance_info.attr("append")(one_entry("rsv_ip_addr", address));
    return rsv_ip_addr_name;
}

// Creates the machine's cloud service unless it is listed already. A refused creation gives the
// reserved address back and is false after the ERROR line.
bool create_cloud_service(O logger, O sms, O service_name, O vnet_region, O rsv_ip_addr_name) {
    say(logger, "info", "before create_hosted_service");
    py::list services;
    for (py::handle s : sms.attr("list_hosted_services")()) services.append(s.attr("service_name"));
    if (!contains(services, service_name)) {
        bool created = xvb::guard(
            [&] {
                say(logger, "info", "%s does not exist. Create a new one ...", service_name);
                sms.attr("create_hosted_service")(service_name, service_name,
                                                  "create brinNet VNET from the Windows Azure cloud",
                                                  "location"_a = vnet_region);
            },
            [](O) {});
        if (!created) {
            sms.attr("delete_reserved_ip_address")(rsv_ip_addr_name);
            say(logger, "error", cat("the cloud service name ", service_name, " already exists. abort"));
            return false;
        }
    }
    say(logger, "info", "after create_hosted_service");
    say(logger, "info", cat("hosted service  ", service_name, " has been created..."));
    return true;
}

// The machine's network configuration: its static private address in the subnet and an SSH endpoint.
O machine_network_config(O vnet_subnet_ip, O subnet_name) {
    O network_config = mod("ConfigurationSet")();
    network_config.attr("configuration_set_type") = "NetworkConfiguration";
    network_config.attr("static_virtual_network_ip_address") = vnet_subnet_ip;
    network_config.attr("input_endpoints").attr("input_endpoints").attr("append")(mod("ConfigurationSetInputEndpoint")(
        "name"_a = "SSH", "protocol"_a = "tcp", "port"_a = "22", "local_port"_a = "22",
        "load_balanced_endpoint_set_name"_a = py::none(), "enable_direct_server_return"_a = false));
    network_config.attr("subnet_names").attr("append")(subnet_name);
    return network_config;
}

// Everything the deployment of the test machine is made of; the private address moves on while
// the VNet refuses it.
struct MachinePlan {
    O service_name, az_vnet_name, rsv_ip_addr_name, vnet_size;
    O system_config, os_disk, network_config;
    O subnet_base;       // the subnet's first address
    long host_number;    // the machine's place after subnet_base
};

// Sends the deployment request; an exception is logged with its traceback and gives a null object.
O start_machine_deployment(O logger, O sms, const MachinePlan &plan) {
    try {
        return sms.attr("create_virtual_machine_deployment")(
            "service_name"_a = plan.service_name, "deployment_name"_a = plan.service_name,
            "deployment_slot"_a = "production", "label"_a = plan.service_name, "role_name"_a = plan.service_name,
            "role_type"_a = "PersistentVMRole", "system_config"_a = plan.system_config,
            "os_virtual_hard_disk"_a = plan.os_disk, "network_config"_a = plan.network_config,
            "virtual_network_name"_a = plan.az_vnet_name, "reserved_ip_name"_a = plan.rsv_ip_addr_name,
            "role_size"_a = plan.vnet_size);
    } catch (py::error_already_set &e) {
        if (!xvb::is_exception(e)) throw;
        say(logger, "error", "create_virtual_machine_deployment exception. \n" + S(e.value()));
        O lines = xvb::attr_of("traceback", "format_exception")(e.type(), e.value(), e.trace());
        say(logger, "error", py::str("").attr("join")(lines));
        return O();
    }
}

// The next private address after one the VNet could not allocate, in the plan and in instance_info.
void next_private_address(O logger, MachinePlan &plan, O instance_info) {
    say(logger, "info", "create_virtual_machine_deployment DeploymentVNetAddressAllocationFailure");
    O vnet_subnet_ip = private_address(plan.subnet_base, ++plan.host_number);
    instance_info[py::int_(2)] = one_entry("vnet_subnet_ip", vnet_subnet_ip);
    plan.network_config.attr("static_virtual_network_ip_address") = vnet_subnet_ip;
    say(logger, "info", cat("try new vnet_subnet_ip: ", vnet_subnet_ip));
}

// Deploys the test machine and waits for the operation, trying the next private address while the
// VNet cannot allocate one (at most 255 requests); false after the ERROR line.
bool deploy_test_machine(O logger, O sms, MachinePlan &plan, O instance_info) {
    long count = 0;
    while (true) {
        if (++count > 255) {
            say(logger, "error", "Azure timeout create_virtual_machine_deployment");
            return false;
        }
        O result = start_machine_deployment(logger, sms, plan);
        if (!result) return false;

        say(logger, "info", "after create_virtual_machine_deployment");
        O request_id = result.attr("request_id");
        say(logger, "info", "Operation status: %s...", sms.attr("get_operation_status")(request_id).attr("status"));
        O status = wait_for_async(logger, sms, request_id, mod("LONG_COUNTER"));

        if (eq(status, py::str(ALLOCATION_FAILURE))) {
            next_private_address(logger, plan, instance_info);
            continue;
        }
        if (!eq(status, py::str("Succeeded"))) {
            say(logger, "error", "create_virtual_machine_deployment wait_for_async failed. \n");
            return false;
        }
        say(logger, "info", "create_virtual_machine_deployment succeeded.");
        return true;
    }
}

O create_user_instance(O logger, O vnet_name, O vnet_id, O vnet_region, O vnet_size, O instance_info) {
    O vars = variables();
    O service_name = new_service_name(vnet_id, instance_info);
    O az_vnet_name = get_vnet_name_with_local_ip(vnet_name);

    if (!account_settings_complete(logger, vars)) return py::bool_(false);
    Login login = test_machine_login(logger, vars);
    if (!login.ok) return py::bool_(false);

    ClassicAccount acc(vars);
    O sms = classic_client(acc.subscription_id, acc.cert_path);
    if (!classic_answers(logger, acc, vnet_region, "Azure API for %s doesn't work. Please check again. Abort."))
        return py::bool_(false);
    if (!vnet_site_exists(logger, sms, az_vnet_name)) return py::bool_(false);

    O system_config = linux_configuration(login);
    GatewayImage image = regional_gateway_image(logger, sms, vnet_region, service_name);
    if (!image.ok) return py::bool_(false);

    MachineSubnet subnet = machine_subnet(logger, acc, az_vnet_name);
    O rsv_ip_addr_name = reserve_public_address(logger, sms, az_vnet_name, vnet_region, instance_info);
    say(logger, "debug", cat(az_vnet_name, " ", service_name, " ", service_name, " "));
    if (!create_cloud_service(logger, sms, service_name, vnet_region, rsv_ip_addr_name)) return py::bool_(false);
    if (!add_ssh_certificate(logger, sms, service_name, login)) return py::bool_(false);

    MachinePlan plan{service_name, az_vnet_name, rsv_ip_addr_name, vnet_size, system_config,
                     mod("OSVirtualHardDisk")(image.name, image.media_link), O(),
                     subnet.cidr.attr("split")("/")[py::int_(0)], 4};
    O vnet_subnet_ip = private_address(plan.subnet_base, plan.host_number);
    say(logger, "info", "vnet_subnet_ip: %s", vnet_subnet_ip);
    plan.network_config = machine_network_config(vnet_subnet_ip, subnet.name);

    say(logger, "info", "before create_virtual_machine_deployment");
    instance_info.attr("append")(one_entry("vnet_subnet_ip", vnet_subnet_ip));
    if (!deploy_test_machine(logger, sms, plan, instance_info)) return py::bool_(false);
    if (!xvb::truthy(wait_for_vm_to_be_ready(logger, sms, service_name, py::str("Running")))) {
        say(logger, "error", "wait_for_vm_to_be_ready failed.");
        return py::bool_(false);
    }
    instance_info.attr("append")(one_entry("virtual_network_id", az_vnet_name));
    return py::bool_(true);
}

// ---- test machine cleanup ------------------------------------------------------------------------

// Calls f up to SHORT_COUNTER times, pausing 5 s after each failure (on_error sees it first and may
// end the loop by returning false). Logs `timeout` and gives false when the attempts run out.
template <class F, class H> bool retried(O logger, const char *timeout, F &&f, H &&on_error) {
    O bound = mod("SHORT_COUNTER");
    long count = 0;
    while (true) {
        if (gt(py::int_(++count), bound)) {
            say(logger, "error", timeout);
            return false;
        }
        bool again = true;
        if (xvb::guard(f, [&](O e) { again = on_error(e); })) return true;
        if (!again) return false;
        sleep(5);
    }
}

// Whether the hosted services (listed with retries) hold the machine's cloud service; false after
// the ERROR line.
bool cloud_service_listed(O logger, O sms, O name) {
    O services;
    if (!retried(logger, "Timeout cleanup_vnet_resources list_hosted_services",
                 [&] { services = sms.attr("list_hosted_services")(); },
                 [&](O e) { say(logger, "error", py::str(e)); return true; }))
        return false;
    bool found = false;
    for (py::handle s : services)
        if (eq(s.attr("service_name"), name)) {
            found = true;
            break;
        }
    if (!found) {
        say(logger, "error", cat("the cloud service ", name, " does not exist. abort"));
        return false;
    }
    say(logger, "info", cat("Cloud Service ", name, " is found... Proceed to deletion..."));
    return true;
}

// The cloud service's properties with its deployments (read with retries); a null object when the
// attempts ran out.
O cloud_service_properties(O logger, O sms, O name) {
    O properties;
    if (!retried(logger, "Timeout cleanup_vnet_resources get_hosted_service_properties",
                 [&] { properties = sms.attr("get_hosted_service_properties")(name, true); },
                 [&](O) { say(logger, "error", cat("the cloud service ", name, " does not exist. abort")); return true; }))
        return O();
    say(logger, "info", "cleanup_vnet_resources get_hosted_service_properties done");
    return properties;
}

// Reports the machine's OS disk once per role of each deployment. The disks go with the deployment
// (delete_vhd), so nothing is deleted here.
void report_os_disks(O logger, O sms, O name, O properties) {
    O marker = cat(name, "-", name);
    for (py::handle deployment : properties.attr("deployments"))
        for (py::handle role_entry : deployment.attr("role_list")) {
            (void)role_entry;
            O disk = sms.attr("get_role")(name, name, name).attr("os_virtual_hard_disk").attr("disk_name");
            if (contains(disk, marker)) say(logger, "info", cat("found disk ", disk, ".  Need to delete it...."));
        }
}

// Deletes the machine's deployment with its disks and waits for the operation; false after the
// ERROR line when the request fails.
bool delete_machine_deployment(O logger, O sms, O name) {
    say(logger, "info", "call sms.delete_deployment(%s, %s)...", name, name);
    return xvb::guard(
        [&] {
            O result = sms.attr("delete_deployment")(name, name, "delete_vhd"_a = true);
            wait_for_async(logger, sms, result.attr("request_id"), mod("SHORT_COUNTER"));
        },
        [&](O e) { say(logger, "error", "cloud_service_name %s not found with exception %s...", name, py::str(e)); });
}

// Deletes the cloud service itself; false after the ERROR line when the request fails.
bool delete_cloud_service(O logger, O sms, O name) {
    say(logger, "info", "call sms.delete_hosted_service(%s)...", name);
    if (!xvb::guard([&] { sms.attr("delete_hosted_service")(name); },
                    [&](O) { say(logger, "error", "cloud_service_name %s not found", name); }))
        return false;
    say(logger, "info", "sms.delete_hosted_service(%s) is DONE...", name);
    return true;
}

// Releases the reserved address "ip-<VNet>", retrying while it is still in use; an address that
// does not exist (any more) ends the retries as a failure.
bool release_reserved_address(O logger, O sms, O az_vnet_name) {
    O rsv_ip_addr_name = cat("ip-", az_vnet_name);
    say(logger, "info", "Delete reserved IP address %s....", rsv_ip_addr_name);
    if (!retried(logger, "Timeout delete_reserved_ip_address",
                 [&] { sms.attr("delete_reserved_ip_address")(rsv_ip_addr_name); },
                 [&](O e) {
                     O text = py::str(e);
                     say(logger, "error", text);
                     return !contains(text, py::str("not exist"));
                 }))
        return false;
    say(logger, "info", "Delete reserved IP address %s DONE....", rsv_ip_addr_name);
    return true;
}

O cleanup_vnet_resources(O logger, O vnet_name, O vnet_region, O instance_info) {
    O vars = variables();
    say(logger, "info", cat("cleanup_vnet_resources ", vnet_name));
    O raw_name = instance_info[py::int_(0)][py::str("service_name")];
    say(logger, "debug", cat("cloud_service_name is ", raw_name));
    O az_vnet_name = get_vnet_name_with_local_ip(vnet_name);
    O name = raw_name.attr("strip")();

    if (!account_settings_complete(logger, vars)) return py::bool_(false);
    ClassicAccount acc(vars);
    O sms = classic_client(acc.subscription_id, acc.cert_path);
    // this refusal has no closing period
    if (!classic_answers(logger, acc, vnet_region, "Azure API for %s doesn't work. Please check again. Abort"))
        return py::bool_(false);

    if (!cloud_service_listed(logger, sms, name)) return py::bool_(false);
    O properties = cloud_service_properties(logger, sms, name);
    if (!properties) return py::bool_(false);
    report_os_disks(logger, sms, name, properties);
    if (!delete_machine_deployment(logger, sms, name)) return py::bool_(false);
    if (!delete_cloud_service(logger, sms, name)) return py::bool_(false);
    return py::bool_(release_reserved_address(logger, sms, az_vnet_name));
}

// ---- pings over SSH ------------------------------------------------------------------------------

// The harness's SSH functions, loaded at each call.
struct Ssh {
    O close, launch, ping;
};

Ssh ssh_functions() {
    const char *utils = "autotest.lib.vpc_utils";
    return Ssh{from_import(utils, "close_ssh_client"), from_import(utils, "launch_ssh_client"),
               from_import(utils, "ping_aws_user_instance")};
}

// Logs in through `login` and has the host ping `target`. A target that is not an IP address is
// refused before any login; the SSH client is closed after the ping, also when the ping raises.
O ping_through(const Ssh &ssh_fns, O logger, O vnet_name, O target, py::tuple login, py::dict ping_kwargs) {
    if (!xvb::truthy(target)) {
        say(logger, "error", "Can't find a user instance in VNet %s", vnet_name);
        return py::bool_(false);
    }
    if (!xvb::guard_only(PyExc_ValueError, [&] { xvb::attr_of("ipaddress", "ip_address")(target); },
                         [&](O) { say(logger, "error", "invalid address %s for a user instance in VNet %s", target, vnet_name); }))
        return py::bool_(false);
    O ssh = ssh_fns.launch(logger, *login);
    if (!xvb::truthy(ssh)) {
        say(logger, "error", "Failed to ssh into the instance");
        return py::bool_(false);
    }
    O result;
    try {
        result = ssh_fns.ping(logger, ssh, target, vnet_name, **ping_kwargs);
    } catch (...) {
        ssh_fns.close(logger, ssh);
        throw;
    }
    ssh_fns.close(logger, ssh);
    return result;
}

O vpn_ping_user_instance(O logger, O vnet_name, O ssh_ip, O ssh_username, O ssh_pwd, O instance_info) {
    Ssh fns = ssh_functions();
    O target = instance_info[py::int_(2)][py::str("vnet_subnet_ip")];
    return ping_through(fns, logger, vnet_name, target, py::make_tuple(ssh_ip, ssh_username, ssh_pwd), py::dict());
}

O ping_between_vm(O logger, O vnet_name, O ssh_ip, O ssh_username, O ssh_pwd, O instance_ip, O retry, O ssh_key_file) {
    Ssh fns = ssh_functions();
    py::dict ping_kwargs;
    ping_kwargs["retry"] = retry;
    return ping_through(fns, logger, vnet_name, instance_ip,
                        py::make_tuple(ssh_ip, ssh_username, ssh_pwd, ssh_key_file), ping_kwargs);
}

// ---- Resource Manager machines and routes --------------------------------------------------------

// A client of the configured Resource Manager endpoint, signed in with the service principal.
O arm_client(const char *cls, O tenant_id, O client, O key, O subscription_id) {
    O credential = xvb::attr_of("xv.arm.res.ConfigContext", "makeCredential")(tenant_id, client, key);
    return xvb::arm_client(self_module(), cls, credential, subscription_id);
}

// The operations are started and not awaited: the caller waits for the new state if it needs it.
void stop_vm(O SUBSCRIPTION_ID, O GROUP_NAME, O VM_NAME, O TENANT_ID, O CLIENT, O KEY) {
    arm_client("ComputeManagementClient", TENANT_ID, CLIENT, KEY, SUBSCRIPTION_ID)
        .attr("virtual_machines").attr("begin_power_off")(GROUP_NAME, VM_NAME);
}

void start_vm(O SUBSCRIPTION_ID, O GROUP_NAME, O VM_NAME, O TENANT_ID, O CLIENT, O KEY) {
    arm_client("ComputeManagementClient", TENANT_ID, CLIENT, KEY, SUBSCRIPTION_ID)
        .attr("virtual_machines").attr("begin_start")(GROUP_NAME, VM_NAME);
}

void del_azure_route_table(O LOGGER, O SUBSCRIPTION_ID, O RESOURCE_GROUP_NAME, O ROUTE_TABLE_NAME, O ROUTE_NAME,
                           O TENANT_ID, O CLIENT, O KEY) {
    O handle = arm_client("NetworkManagementClient", TENANT_ID, CLIENT, KEY, SUBSCRIPTION_ID)
                   .attr("routes").attr("begin_delete")(RESOURCE_GROUP_NAME, ROUTE_TABLE_NAME, ROUTE_NAME);
    say(LOGGER, "info", py::str("response{}").attr("format")(handle));
}

// `from azure.servicemanagement import *`: every public name of the classic package.
void import_classic_package(py::module_ &m) {
    O package = xvb::imp("azure.servicemanagement");
    for (py::handle name : xvb::builtin("dir")(package)) {
        std::string n = S(name);
        if (!n.empty() && n[0] != '_') m.attr(name) = package.attr(name);
    }
}

}  // namespace

PYBIND11_MODULE(vnet_testkit, m) {
    m.doc() = "Builds and tears down Azure test environments for an outside test harness.";
    using A = py::arg;
    // Loaded now, so that a missing dependency fails the import.
    for (const char *name : {"copy", "json", "time", "traceback", "random", "ssl", "base64", "hashlib", "ipaddress"})
        m.attr(name) = xvb::imp(name);
    xvb::imp("http.client");
    m.attr("http") = xvb::imp("http");
    m.attr("OrderedDict") = xvb::attr_of("collections", "OrderedDict");
    m.attr("xmltodict") = xvb::imp("xmltodict");
    m.attr("ClientSecretCredential") = xvb::attr_of("azure.identity", "ClientSecretCredential");
    m.attr("ComputeManagementClient") = xvb::attr_of("azure.mgmt.compute", "ComputeManagementClient");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    import_classic_package(m);

    m.attr("MS_MANAGEMENT_HOST") = xvb::attr_of("azure.servicemanagement", "MANAGEMENT_HOST");
    m.attr("rtb_xml_template") = RTB_XML_TEMPLATE;
    m.attr("SHORT_COUNTER") = 120;
    m.attr("LONG_COUNTER") = 300;
    m.attr("GATEWAY_IMAGE_URL") = GATEWAY_IMAGE_URL;
    m.attr("BLOB_STORAGE_DOMAIN") = BLOB_STORAGE_DOMAIN;

    // addresses, names and the gateway image
    m.def("ipstring_to_int", &ipstring_to_int, A("ip_addr"),
          "Returns a dotted IPv4 address as a number.");
    m.def("cidrstring_to_ipint", &cidrstring_to_ipint, A("cidr"), A("ipaddr"),
          "Returns the number of the address with the CIDR's first three parts and ipaddr as the last.");
    m.def("int_to_ipstring", &int_to_ipstring, A("number"),
          "Returns a number as a dotted IPv4 address.");
    m.def("calculate_vpc_subnet_bitlen", &calculate_vpc_subnet_bitlen, A("local_subnet_size"),
          "Returns how many bits a subnet of the VPC takes for its size (2 for /24, 3 for /23, else 4).");
    m.def("validate_vnet_name", &validate_vnet_name, A("logger"), A("vnet_name"),
          "Tells whether a VNet name is usable (printable, no special characters or spaces, at most 15 characters).");
    m.def("get_vnet_name_with_local_ip", &get_vnet_name_with_local_ip, A("vnet_name"),
          "Returns the VNet's name with the harness's address after \"---\", unless it holds one already.");
    m.def("get_image_name", &get_image_name, A("logger"),
          "Returns the gateway image's name read from its URL, or an empty text when it cannot be read.");

    // the network-configuration document
    m.def("get_empty_vnet_json", &get_empty_vnet_json,
          "Returns a network-configuration document without VNet sites.");
    m.def("form_new_vnet_json_with_vnet_name", &form_new_vnet_json_with_vnet_name, A("vnet_name"), A("location"),
          A("cidr"), A("subnet_arry"),
          "Returns the site node of a new VNet, its name carrying the harness's address.");
    m.def("form_new_vnet_json_with_vnet_name_with_local_ip", &form_new_vnet_json_with_vnet_name_with_local_ip,
          A("logger"), A("vnet_name"), A("location"), A("cidr"), A("subnet_arry"),
          "Returns the site node of a VNet whose name is given whole.");
    m.def("add_one_vnet_json", &add_one_vnet_json, A("vnet_json"), A("new_node"),
          "Adds a site node to a network-configuration document and returns the document.");
    m.def("remove_one_vnet_from_json", &remove_one_vnet_from_json, A("vnet_json"), A("vnet_name"),
          "Removes the named VNet's site from a network-configuration document and returns the document.");
    m.def("get_xml_header_length", &get_xml_header_length,
          "Returns the length of the XML declaration the document writer puts first.");
    m.def("get_xml_from_json", &get_xml_from_json, A("json_input"),
          "Returns a network-configuration document as XML without its declaration.");

    // classic network service access
    m.def("azure_api_works", &azure_api_works, A("logger"), A("account_name"), A("subscription_id"),
          A("certificate_path"),
          "Tells whether the classic interface answers for the account.");
    m.def("vnet_name_in_azure", &vnet_name_in_azure, A("subscription_id"), A("cert_path"), A("vnet_name"),
          "Tells whether the classic interface lists the VNet (by its name with the harness's address).");
    m.def("get_existing_vnet_json_from_azure", &get_existing_vnet_json_from_azure, A("logger"), A("subscription_id"),
          A("cert_file"), A("vnet_name"),
          "Returns the site node of one VNet of the subscription's network configuration, or an empty map.");
    m.def("get_all_existing_vnets_json_from_azure", &get_all_existing_vnets_json_from_azure, A("logger"),
          A("subscription_id"), A("cert_file"),
          "Returns the subscription's network-configuration document, its sites always a list.");
    m.def("get_vnet_subnets_in_azure", &get_vnet_subnets_in_azure, A("logger"), A("subscription_id"), A("cert_path"),
          A("vnet_name"),
          "Returns the subnets of one VNet of the subscription's network configuration.");
    m.def("set_vnets_in_azure", &set_vnets_in_azure, A("logger"), A("subscription_id"), A("cert_path"),
          A("vnet_json"),
          "Writes the subscription's network configuration; true when the service accepted it.");
    m.def("add_new_vnet_in_azure", &add_new_vnet_in_azure, A("logger"), A("subscription_id"), A("cert_path"),
          A("vnet_name"), A("location"), A("cidr"), A("subnet_arry"),
          "Adds a VNet to the subscription's network configuration; false when it exists or the write fails.");
    m.def("remove_vnet_in_azure", &remove_vnet_in_azure, A("logger"), A("vnet_name"),
          "Removes a VNet from the harness account's network configuration; true when the write was accepted.");

    // waits
    m.def("get_role_instance_status", &get_role_instance_status, A("deployment"), A("role_instance_name"),
          "Returns the status of the named role instance of a deployment, or None.");
    m.def("wait_for_async", &wait_for_async, A("logger"), A("sms"), A("request_id"), A("max_count"),
          "Waits for an asynchronous operation; returns \"Succeeded\", its error code or \"Failed\".");
    m.def("wait_for_deployment", &wait_for_deployment, A("logger"), A("sms"), A("service_name"),
          A("deployment_name"), A("state"),
          "Waits until the deployment reaches the state; false on time-out.");
    m.def("wait_for_role", &wait_for_role, A("logger"), A("sms"), A("service_name"), A("deployment_name"),
          A("role_instance_name"), A("max_count"), A("status") = "ReadyRole",
          "Waits until the role instance reaches the status; false on time-out.");
    m.def("wait_for_vm_to_be_ready", &wait_for_vm_to_be_ready, A("logger"), A("sms"), A("vm_name"), A("state"),
          "Waits until the machine's deployment reaches the state and its role is ready; false on time-out.");

    // sandbox, test machine and its cleanup
    m.def("create_vnet_sandbox", &create_vnet_sandbox, A("logger"), A("vnet_name"), A("vnet_region"), A("vnet_cidr"),
          "Creates a sandbox VNet with one subnet in the harness account; false after an ERROR line.");
    m.def("create_user_instance", &create_user_instance, A("logger"), A("vnet_name"), A("vnet_id"), A("vnet_region"),
          A("vnet_size"), A("instance_info"),
          "Creates a Linux test machine with a reserved address and SSH in the VNet's last subnet, recording it in instance_info.");
    m.def("cleanup_vnet_resources", &cleanup_vnet_resources, A("logger"), A("vnet_name"), A("vnet_region"),
          A("instance_info"),
          "Deletes the test machine's deployment, cloud service and reserved address; false after an ERROR line.");

    // connectivity checks and machine control
    m.def("vpn_ping_user_instance", &vpn_ping_user_instance, A("logger"), A("vnet_name"), A("ssh_ip"),
          A("ssh_username"), A("ssh_pwd"), A("instance_info"),
          "Logs in over SSH and pings the test machine recorded in instance_info.");
    m.def("ping_between_vm", &ping_between_vm, A("logger"), A("vnet_name"), A("ssh_ip"), A("ssh_username"),
          A("ssh_pwd") = py::none(), A("instance_ip") = py::none(), A("retry") = 10, A("ssh_key_file") = py::none(),
          "Logs in over SSH and pings another machine's address.");
    m.def("stop_vm", &stop_vm, A("SUBSCRIPTION_ID"), A("GROUP_NAME"), A("VM_NAME"), A("TENANT_ID"), A("CLIENT"),
          A("KEY"),
          "Starts powering off a Resource Manager machine (not awaited).");
    m.def("start_vm", &start_vm, A("SUBSCRIPTION_ID"), A("GROUP_NAME"), A("VM_NAME"), A("TENANT_ID"), A("CLIENT"),
          A("KEY"),
          "Starts a Resource Manager machine (not awaited).");
    m.def("del_azure_route_table", &del_azure_route_table, A("LOGGER"), A("SUBSCRIPTION_ID"),
          A("RESOURCE_GROUP_NAME"), A("ROUTE_TABLE_NAME"), A("ROUTE_NAME"), A("TENANT_ID"), A("CLIENT"), A("KEY"),
          "Starts deleting one route of a route table (not awaited) and logs the operation handle.");
}
