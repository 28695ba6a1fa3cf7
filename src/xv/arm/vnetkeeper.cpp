// xv.arm.vnetkeeper: VnetManager, the VNet manager of the address-space commands. It finds VNets,
// reads and writes VNets and peerings over the Resource Manager REST interface, finds the remote end
// of a peering, syncs the remote ends after an address-space change, and changes a VNet's address
// space with its virtual-hub connections taken down before and re-created after the change.
//
// Both REST writes are awaited: an answer naming an Azure-AsyncOperation is polled until it ends.
// Peerings and hub connections belong to a VNet only when they name its full resource id.
#include "armcommand.hpp"
#include "armids.hpp"
#include "armpeering.hpp"
#include "armrecord.hpp"
#include "azure.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.vnetkeeper");
constexpr const char *API_VERSION = "2021-02-01";
constexpr int MAX_POLLS = 60;
constexpr int DEFAULT_RETRY_AFTER = 10;
constexpr int CONNECT_TIMEOUT = 30, READ_TIMEOUT = 300;
// A request refused for a passing reason (429, 5xx, a dropped connection) is sent at most this many
// times in all, within this many seconds, each wait at most MAX_RETRY_WAIT seconds.
constexpr int MAX_SENDS = 5;
constexpr double SEND_DEADLINE = 600, MAX_RETRY_WAIT = 60;

py::str k(const char *key) { return py::str(key); }

// Class-level state of a change in progress (in the class's __dict__, read at call time):
// SUBJECT names the VNet whose address space is being changed, so that every ERROR line of a call
// made for it says which VNet it concerns; IN_FLIGHT holds the VNet's id while its address-space
// write has been sent and not yet answered.
constexpr const char *SUBJECT = "_changing";
constexpr const char *IN_FLIGHT = "_writeInFlight";

std::string subject_of(py::handle cls) {
    py::object name = py::getattr(cls, SUBJECT, py::none());
    return name.is_none() ? "" : S(name);
}

// The line logged right after the ERROR line of a failed call: the VNet being changed, and the
// resource the call was about where that is another one ("" when it is the VNet itself).
void log_concerns(py::handle cls, const std::string &vnet, const std::string &resource) {
    std::string subject = subject_of(cls);
    if (subject.empty()) subject = vnet;
    log().fault(xvb::concerns_line(subject, resource));
}

py::object config_context() { return mod("ConfigContext")(); }
py::object vwan_ops() { return mod("VirtualWanOps"); }

// The network client of the credential's subscription.
py::object network_client(py::object cred) { return xvb::network_client(self_module(), cred); }

// The peerings of a VNet model; an absent list is an empty one.
py::list peerings_of(py::handle vnet) {
    py::object p = vnet.attr("virtual_network_peerings");
    return p.is_none() ? py::list() : py::list(p);
}

// ---- Resource Manager REST ----------------------------------------------------------------------

std::string vnet_path(py::object cred, py::handle rgName, py::handle vnetName) {
    return "/subscriptions/" + xvb::arm_segment(cred.attr("getSubId")()) + "/resourceGroups/" + xvb::arm_segment(rgName) +
           "/providers/Microsoft.Network/virtualNetworks/" + xvb::arm_segment(vnetName);
}

std::string peering_path(py::object cred, py::handle rgName, py::handle vnetName, py::handle peeringName) {
    return vnet_path(cred, rgName, vnetName) + "/virtualNetworkPeerings/" + xvb::arm_segment(peeringName);
}

py::dict auth_headers(py::object cred, bool content_type) {
    py::dict headers;
    py::object token = cred.attr("getSPC")().attr("token")[k("access_token")];
    xvb::remember_secret(token);
    headers["Authorization"] = py::str("Bearer " + S(token));
    if (content_type) headers["Content-type"] = "application/json";
    return headers;
}

// Seconds Azure asks to wait (Retry-After in whole seconds), else `fallback`; never more than
// MAX_RETRY_WAIT.
double asked_wait(py::handle response, double fallback) {
    double wait = fallback;
    if (!response.is_none()) {
        py::object value = response.attr("headers").attr("get")("Retry-After");
        if (!value.is_none() && xvb::truthy(py::str(value).attr("isdigit")())) wait = py::int_(value).cast<double>();
    }
    return wait > MAX_RETRY_WAIT ? MAX_RETRY_WAIT : wait;
}

// One request; the answer object of requests. A throttled (429) or failed (5xx) answer and a dropped
// or refused connection are sent again after the wait Azure asks (Retry-After, else a doubling
// pause), at most MAX_SENDS times and within SEND_DEADLINE seconds; then the last answer is given
// (or the connection error raised). A write sent again is the same whole document, so it may be
// repeated.
py::object send(const char *method, const std::string &url, py::dict headers, py::object body = py::none()) {
    py::dict kw;
    kw["headers"] = headers;
    kw["timeout"] = py::make_tuple(CONNECT_TIMEOUT, READ_TIMEOUT);
    if (!body.is_none()) kw["data"] = xvb::attr_of("json", "dumps")(body);
    py::object monotonic = xvb::attr_of("time", "monotonic");
    double start = monotonic().cast<double>();
    py::object dropped = xvb::attr_of("requests.exceptions", "ConnectionError");
    for (int attempt = 1;; ++attempt) {
        py::object response = py::none();
        bool sent = xvb::guard_only(
            dropped, [&] { response = xvb::attr_of("requests", "request")(method, url, **kw); },
            [&](py::object e) {
                if (attempt >= MAX_SENDS || monotonic().cast<double>() - start > SEND_DEADLINE)
                    xvb::raise(PyExc_ConnectionError, std::string(method) + " " + url + " failed after " +
                                                          std::to_string(attempt) + " tries: " + S(e));
            });
        if (sent) {
            int status = py::int_(response.attr("status_code")).cast<int>();
            if (status != 429 && status < 500) return response;
            if (attempt >= MAX_SENDS || monotonic().cast<double>() - start > SEND_DEADLINE) return response;
        }
        double pause = asked_wait(response, double(1 << attempt));
        log().info("  " + std::string(method) + " answered " +
                   (sent ? S(response.attr("status_code")) : std::string("nothing")) + ", sent again in " +
                   std::to_string(int(pause)) + " s");
        xvb::attr_of("time", "sleep")(pause);
    }
}

// The answer's JSON; an "error" member is logged at ERROR with Azure's message, followed by the
// line that names the VNet it concerns and `resource`, the call's resource where that is not the VNet.
// A write accepted with an empty body (202) answers an empty document.
py::object answer_json(py::handle cls, py::object response, const std::string &vnet, const std::string &resource) {
    if (py::len(response.attr("content")) == 0 && S(response.attr("request").attr("method")) != "GET") return py::dict();
    py::object answer = response.attr("json")();
    if (xvb::is_dict(answer) && has(answer, "error")) {
        log().fault(xvb::one_log_line(S(answer[k("error")][k("message")])));
        log_concerns(cls, vnet, resource);
    }
    return answer;
}

// Seconds to wait before the next status poll: Retry-After, else 10.
py::object retry_after(py::object response) {
    py::object value = response.attr("headers").attr("get")("Retry-After");
    if (!value.is_none() && xvb::truthy(py::str(value).attr("isdigit")())) return py::int_(value);
    return py::int_(DEFAULT_RETRY_AFTER);
}

// The scheme and host of a URL, lower case.
std::string origin(py::handle url) {
    py::object parts = xvb::attr_of("urllib.parse", "urlsplit")(url);
    return S(parts.attr("scheme")).append("://").append(S(py::str(parts.attr("netloc")).attr("lower")()));
}

// Waits for a write that Azure accepted with an Azure-AsyncOperation: polls the operation (Retry-After
// or 10 s apart, at most 60 polls) until Succeeded. Failed, Canceled, an error answer or the limit is
// logged at ERROR. The bearer token is sent to the Resource Manager endpoint only.
void await_write(const std::string &what, py::object cred, py::object response) {
    py::object url = response.attr("headers").attr("get")("Azure-AsyncOperation");
    if (url.is_none()) return;
    if (origin(url) != origin(py::str(xvb::arm_url("/")))) {
        log().fault(xvb::one_log_line(what + ": operation status address " + S(url) +
                                      " is not on the Resource Manager endpoint, not polled"));
        return;
    }
    py::object wait = retry_after(response);
    std::string status = "InProgress";
    for (int poll = 0; poll < MAX_POLLS; ++poll) {
        xvb::attr_of("time", "sleep")(wait);
        py::object answer = send("GET", S(url), auth_headers(cred, false));
        py::object body = answer.attr("json")();
        status = xvb::is_dict(body) ? S(xvb::get(body, "status", py::str(""))) : "";
        if (status == "Succeeded") return;
        if (status == "Failed" || status == "Canceled" || (xvb::is_dict(body) && has(body, "error") && status.empty())) {
            std::string message;
            if (xvb::is_dict(body) && xvb::is_dict(xvb::get(body, "error", py::none())))
                message = ": " + S(xvb::get(body[k("error")], "message", py::str("")));
            log().fault(xvb::one_log_line(what + " ended " + (status.empty() ? std::string("with an error") : status) +
                                          message));
            return;
        }
        wait = retry_after(answer);
    }
    log().fault(xvb::one_log_line(what + " still " + status + " after " + std::to_string(MAX_POLLS) + " status polls"));
}

// What a call about a VNet other than the one being changed names: "<what> vnet <name> in <group>".
std::string about_vnet(const std::string &what, py::handle cls, py::handle rgName, py::handle vnetName) {
    if (S(vnetName) == subject_of(cls) || subject_of(cls).empty()) return "";
    return what + "vnet " + S(vnetName) + " in " + S(rgName);
}

std::string about_peering(const std::string &what, py::handle rgName, py::handle vnetName, py::handle peeringName) {
    return what + "peering " + S(peeringName) + " of vnet " + S(vnetName) + " in " + S(rgName);
}

py::object get_vnet_with_rest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                              py::object apiVersion) {
    std::string url = xvb::arm_url(vnet_path(cred, rgName, vnetName) + "?api-version=" + xvb::arm_segment(apiVersion));
    return answer_json(cls, send("GET", url, auth_headers(cred, false)), S(vnetName),
                       about_vnet("read of ", cls, rgName, vnetName));
}

void update_vnet_with_rest(py::object cls, py::object cred, py::object rgName, py::object vnetName, py::object prop,
                           py::object apiVersion) {
    std::string url = xvb::arm_url(vnet_path(cred, rgName, vnetName) + "?api-version=" + xvb::arm_segment(apiVersion));
    py::object response = send("PUT", url, auth_headers(cred, true), prop);
    py::object answer = answer_json(cls, response, S(vnetName), about_vnet("update of ", cls, rgName, vnetName));
    if (xvb::is_dict(answer) && has(answer, "error")) return;
    await_write("update of vnet " + S(vnetName), cred, response);
}

py::object get_vnet_peering_with_rest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                                      py::object vnetPeeringName, py::object apiVersion) {
    std::string url = xvb::arm_url(peering_path(cred, rgName, vnetName, vnetPeeringName) + "?api-version=" +
                                   xvb::arm_segment(apiVersion));
    return answer_json(cls, send("GET", url, auth_headers(cred, true)), S(vnetName),
                       about_peering("read of ", rgName, vnetName, vnetPeeringName));
}

void sync_vnet_peering_with_rest(py::object cls, py::object cred, py::object rgName, py::object vnetName,
                                 py::object vnetPeeringName, py::object prop, py::object apiVersion) {
    std::string url = xvb::arm_url(peering_path(cred, rgName, vnetName, vnetPeeringName) +
                                   "?syncRemoteAddressSpace=true&api-version=" + xvb::arm_segment(apiVersion));
    py::object response = send("PUT", url, auth_headers(cred, true), prop);
    std::string about = about_peering("sync of ", rgName, vnetName, vnetPeeringName);
    py::object answer = answer_json(cls, response, S(vnetName), about);
    if (xvb::is_dict(answer) && has(answer, "error")) return;
    std::string subject = subject_of(cls);
    await_write("sync of peering " + S(vnetPeeringName) + " of vnet " + S(vnetName) +
                    (subject.empty() || subject == S(vnetName) ? std::string() : " (for vnet " + subject + ")"),
                cred, response);
}

// ---- lookups ------------------------------------------------------------------------------------

// The first VNet of the client's subscription whose name is exactly `vnetName`, else None.
py::object get_vnet(py::object /*cls*/, py::object vnetName, py::object network_client) {
    for (py::handle vnet : network_client.attr("virtual_networks").attr("list_all")())
        if (py::object(vnet.attr("name")).equal(vnetName)) return py::reinterpret_borrow<py::object>(vnet);
    return py::none();
}

// The remote end of a peering: the first peering of the remote VNet whose remote VNet is the local
// VNet (full id, any letter case); (rg, vnet, name, peering) or four Nones. The remote VNet's peerings
// are listed with `cred`, the credential of the remote subscription, once its group and name are
// known to stand in a resource path.
py::tuple get_remote_peering(py::object /*cls*/, py::object cred, py::object remotePeeringVnetId, py::object localPeerId) {
    auto remote_peerings = [&](py::object rg, py::object vnet, py::object sub) -> py::object {
        if (cred.is_none()) xvb::raise(PyExc_RuntimeError, "no Azure credential for subscription " + S(sub));
        xvb::require_arm_name(rg, "resource group");
        xvb::require_arm_name(vnet, "vnet");
        return py::list(network_client(cred).attr("virtual_network_peerings").attr("list")(rg, vnet));
    };
    return xvb::find_remote_peering(mod("common"), remotePeeringVnetId, localPeerId, remote_peerings,
                                    [](int level, const std::string &text) { log().log(level, text); });
}

// ---- peering sync and the CIDR test -------------------------------------------------------------

// The address prefixes of an SDK address space (None: none known).
py::object prefixes_of(py::handle space) {
    if (space.is_none()) return py::none();
    py::object p = space.attr("address_prefixes");
    return p.is_none() ? py::none() : py::object(py::list(p));
}

// Both ends of a peering are in sync with the VNet's address space: neither reports another sync
// level than FullyInSync, and the remote end knows the VNet's prefixes (where it shows them).
bool ends_in_sync(py::handle local, py::handle remote, py::handle vnet) {
    for (py::handle end : {local, remote}) {
        py::object level = py::getattr(end, "peering_sync_level", py::none());
        if (!level.is_none() && S(level) != "FullyInSync") return false;
    }
    py::object known = prefixes_of(py::getattr(remote, "remote_virtual_network_address_space", py::none()));
    if (known.is_none()) known = prefixes_of(py::getattr(remote, "remote_address_space", py::none()));
    py::object current = prefixes_of(vnet.attr("address_space"));
    if (known.is_none() || current.is_none()) return true;
    py::object set = xvb::builtin("set");
    return set(known).equal(set(current));
}

// The local end of a peering, as the VNet's listing shows it, reports no other sync level than
// FullyInSync.
bool local_end_in_sync(py::handle local) {
    py::object level = py::getattr(local, "peering_sync_level", py::none());
    return level.is_none() || S(level) == "FullyInSync";
}

// The remote end of one ordinary peering, with the credential of its subscription.
struct RemoteEnd {
    py::object cred, subscription, rg, vnet, name, peering;
};

// Finds the remote end of `peering` as the VNet's listing holds it (its id and target do not change);
// a peering whose remote end is not found raises LookupError.
RemoteEnd remote_end_of(py::object cls, py::handle peering) {
    py::object target = peering.attr("remote_virtual_network").attr("id");
    RemoteEnd end;
    end.subscription = xvb::id_segment(target, mod("common").attr("SUB_I"));
    end.cred = config_context().attr("generateAzureCredential")(end.subscription);
    py::tuple found = cls.attr("getRemotePeering")(end.cred, target, peering.attr("id"));
    if (found[3].is_none())
        xvb::raise(PyExc_LookupError, "remote end of peering " + S(peering.attr("name")) + " not found in " + S(target));
    end.rg = found[0];
    end.vnet = found[1];
    end.name = found[2];
    end.peering = found[3];
    return end;
}

// Writes the remote end back with its remote address space synchronised, the write awaited (not in a
// dry run). The remote end is sent as its VNet's listing just gave it, in the Resource Manager's form:
// it is sent back whole, so it is not read again.
void sync_remote_end(py::object cls, const RemoteEnd &end) {
    if (dry_run(cls)) return;
    py::object prop = end.peering.attr("serialize")("keep_readonly"_a = true);
    cls.attr("syncVnetPeeringWithRest")(end.cred, end.rg, end.vnet, end.name, prop, API_VERSION);
}

// The peering sync: the remote end of every ordinary peering of the VNet is written back with its
// remote address space synchronised and the write awaited. With `onlyUnsynced`, a peering whose ends
// are both in sync with the VNet's address space is left alone (a run that finds the address space
// already as asked still finishes a sync an earlier run did not). Returns the record of every pair
// synced.
py::list sync_peerings_of(py::object cls, py::object subscriptionId, py::object vnet, py::object /*local_network_client*/,
                          bool onlyUnsynced) {
    py::object vnetName = vnet.attr("name");
    py::object rgName = xvb::id_segment(vnet.attr("id"), mod("common").attr("RG_I"));
    if (!onlyUnsynced) log().info("- Sync peerings");
    py::list pairs;
    py::list peerings = peerings_of(vnet);
    if (py::len(peerings) == 0) {
        if (!onlyUnsynced) log().info("  No peering found");
        return pairs;
    }
    for (py::handle peering : peerings) {
        if (xvb::truthy(vwan_ops().attr("getVHubNameFromPeering")(peering.attr("remote_virtual_network").attr("id"))))
            continue;
        py::object local = py::reinterpret_borrow<py::object>(peering), peeringName = peering.attr("name");
        auto fault = [&](py::object e) {
            log().fault(xvb::one_log_line(xvb::mask_known(S(e))));
            log_concerns(cls, S(vnetName), "sync of its peering " + S(peeringName));
        };
        // The check of a VNet the run did not change is the tool's own: when it cannot look at the
        // remote end, and the local end does not show itself out of sync, one alert says so and the
        // run's status stays as it was.
        auto unchecked = [&](py::object e) {
            if (!local_end_in_sync(local)) {
                fault(e);
                return;
            }
            log().alert(xvb::one_log_line("peering " + S(peeringName) + " of vnet " + S(vnetName) +
                                          " not checked for sync, its remote end could not be looked up: " +
                                          xvb::failure_line(e)));
        };
        RemoteEnd remote;
        bool toSync = false;
        xvb::guard(
            [&] {
                remote = remote_end_of(cls, local);
                py::dict pair = xvb::peering_pair({subscriptionId, rgName, vnetName, peeringName, local},
                                                  {remote.subscription, remote.rg, remote.vnet, remote.name, remote.peering});
                if (onlyUnsynced && ends_in_sync(local, remote.peering, vnet)) return;
                pairs.append(pair);
                toSync = true;
            },
            [&](py::object e) {
                if (onlyUnsynced)
                    unchecked(e);
                else
                    fault(e);
            });
        if (!toSync) continue;
        if (onlyUnsynced) log().info("- Sync peering " + S(peeringName) + " of vnet " + S(vnetName) + ", not in sync");
        log().info("  sync peering " + S(remote.name) + " to " + S(peeringName));
        xvb::guard([&] { sync_remote_end(cls, remote); }, fault);
    }
    return pairs;
}

py::list sync_peerings(py::object cls, py::object /*YAML*/, py::object subscriptionId, py::object vnet,
                       py::object local_network_client) {
    return sync_peerings_of(cls, subscriptionId, vnet, local_network_client, false);
}

py::object parse_network(py::handle text) { return xvb::attr_of("ipaddress", "ip_network")(text); }

// `net` lies inside (or equals) one of `networks`; networks of another IP version never contain it.
bool inside_any(py::handle net, py::handle networks) {
    for (py::handle n : networks)
        if (n.attr("version").equal(net.attr("version")) && xvb::truthy(net.attr("subnet_of")(n))) return true;
    return false;
}

py::list parse_all(py::handle prefixes) {
    py::list out;
    for (py::handle p : prefixes) out.append(parse_network(p));
    return out;
}

// Whether one piece of the CIDR list is in the VNet: to add, when it lies inside a current prefix; to
// remove, when it is one of the prefixes word for word (only such a prefix can be taken out).
bool piece_in_vnet(bool del, py::handle piece, py::handle prefixes) {
    py::object net = parse_network(piece);
    if (del) return xvb::truthy(prefixes.attr("__contains__")(piece));
    return inside_any(net, parse_all(prefixes));
}

// Logs why a piece needs no change and returns true, or returns false when it does need one.
bool no_change(bool del, py::handle piece, py::handle prefixes, py::handle vnetName) {
    bool in = piece_in_vnet(del, piece, prefixes);
    if (!del && in) {
        log().info("  " + S(piece) + " already existed in " + S(vnetName));
        return true;
    }
    if (del && !in) {
        log().info("  " + S(piece) + " not found in " + S(vnetName));
        return true;
    }
    return false;
}

py::bool_ is_update_cidr_needed(py::object /*cls*/, py::object args, py::object cidrStrList, py::object vnet) {
    bool del = xvb::truthy(args.attr("delete"));
    py::list prefixes(vnet.attr("address_space").attr("address_prefixes"));
    parse_all(prefixes);
    for (py::handle piece : cidrStrList.attr("split")(","))
        if (!no_change(del, piece, prefixes, vnet.attr("name"))) return py::bool_(true);
    return py::bool_(false);
}

// ---- the address-space change -------------------------------------------------------------------

// The address-space write. From the moment it is sent until it is answered (and its operation has
// ended), IN_FLIGHT holds the VNet's id: the document it carries holds the peering list read while
// the VNet's hub connections were down, so, landing after a connection came back, it would take the
// connection's peering away again. Ctrl-C meanwhile is held until the write has ended (a second one
// stops at once, the write left in flight). An error of the write is logged and the change goes on.
void write_address_space(py::object cls, py::object cred, py::object rgName, py::object vnetName, py::object vnetJson,
                         py::object vnetId) {
    cls.attr(IN_FLIGHT) = vnetId;
    bool ended = false;
    bool interrupted = xvb::run_through_interrupt(
        [&] {
            xvb::guard(
                [&] {
                    cls.attr("updateVnetWithRest")(cred, rgName, vnetName, vnetJson, API_VERSION);
                    ended = true;
                },
                [&](py::object e) {
                    log().fault(xvb::one_log_line(xvb::mask_known(S(e))));
                    log_concerns(cls, S(vnetName), "");
                });
        },
        [&] {
            log().alert(xvb::one_log_line("interrupted: the address-space write of vnet " + S(vnetName) +
                                          " in flight is awaited to its end before anything taken down is put back "
                                          "(interrupt again to stop at once; the next run then puts it back)"));
        });
    if (ended) cls.attr(IN_FLIGHT) = py::none();
    if (interrupted) xvb::raise_interrupt();
}

// The change itself: reads the VNet document, edits its prefix list, writes it back (unless dry run)
// and syncs the remote ends of its ordinary peerings.
py::list update_vnet_cidr(py::object cls, py::object args, py::object cidrStrList, py::object YAML, py::object vnet) {
    py::object common = mod("common");
    py::object vnetName = vnet.attr("name");
    py::object rgName = xvb::id_segment(vnet.attr("id"), common.attr("RG_I"));
    py::object subscriptionId = xvb::id_segment(vnet.attr("id"), common.attr("SUB_I"));
    py::object cred = config_context().attr("generateAzureCredential")(subscriptionId);
    if (cred.is_none()) {
        log().fault(xvb::one_log_line("no Azure credential for subscription " + S(subscriptionId) + ", vnet " +
                                      S(vnetName) + " unchanged"));
        return py::list();
    }
    py::object local_network_client = network_client(cred);

    py::object vnetJson = cls.attr("getVnetWithRest")(cred, rgName, vnetName, API_VERSION);
    // an error answer was logged by the read: this VNet is left as it is
    if (!xvb::is_dict(vnetJson) || has(vnetJson, "error")) return py::list();
    py::list vnetAddressSpace = vnetJson[k("properties")][k("addressSpace")][k("addressPrefixes")];
    parse_all(vnetAddressSpace);

    bool del = xvb::truthy(args.attr("delete"));
    bool needUpdate = false;
    for (py::handle piece : cidrStrList.attr("split")(",")) {
        if (no_change(del, piece, vnetAddressSpace, vnetName)) continue;
        if (del) {
            log().info("- to remove cidr " + S(piece));
            vnetAddressSpace.attr("remove")(piece);
        } else {
            log().info("- to add cidr " + S(piece));
            vnetAddressSpace.append(piece);
        }
        needUpdate = true;
    }
    if (!needUpdate) return py::list();

    log().info("- update cidr(s) in vnet");
    if (!dry_run(cls)) write_address_space(cls, cred, rgName, vnetName, vnetJson, vnet.attr("id"));
    if (py::len(peerings_of(vnet)) == 0) return py::list();
    return cls.attr("syncPeerings")(YAML, subscriptionId, vnet, local_network_client);
}

// The address space is as the run asks: the ordinary peerings whose ends are not in sync with it are
// synced (an earlier run may have changed it and been stopped before its sync).
void sync_unsynced(py::object cls, py::object vnet) {
    bool ordinary = false;
    for (py::handle peering : peerings_of(vnet))
        if (!xvb::truthy(vwan_ops().attr("getVHubNameFromPeering")(peering.attr("remote_virtual_network").attr("id"))))
            ordinary = true;
    if (!ordinary) return;
    py::object subscriptionId = xvb::id_segment(vnet.attr("id"), mod("common").attr("SUB_I"));
    py::object cred = config_context().attr("generateAzureCredential")(subscriptionId);
    if (cred.is_none()) {
        log().fault(xvb::one_log_line("no Azure credential for subscription " + S(subscriptionId) +
                                      ", peerings of vnet " + S(vnet.attr("name")) + " not checked"));
        return;
    }
    sync_peerings_of(cls, subscriptionId, vnet, network_client(cred), true);
}

// Whether the hub connections taken down stay down for now: the VNet's address-space write was sent
// and never answered, so it may still land (see write_address_space). They stay in the run's record
// (one line says so) and the next run puts them back. A caller that keeps no record gets them back
// at once: nothing else would.
bool keep_down(py::object cls, py::object vnet, py::object context, py::object vhcList, bool interrupted) {
    if (py::getattr(cls, IN_FLIGHT, py::none()).is_none() || py::len(vhcList) == 0) return false;
    py::object file = xvb::is_dict(context) ? xvb::get(context, "recordFile") : py::object(py::none());
    if (file.is_none()) return false;
    std::string names;
    for (py::handle conn : vhcList) names += (names.empty() ? "" : ", ") + S(conn.attr("name"));
    std::string line = "vnet " + S(vnet.attr("name")) + ": its address-space write was not answered and may still "
                       "land, so virtual HUB connection(s) " + names + " are not put back now; they stay recorded in " +
                       S(file) + " and the next run puts them back";
    if (interrupted)
        log().alert(xvb::one_log_line(line));
    else
        log().fault(xvb::one_log_line(line));
    return true;
}

// The VNet's change between its hub connections' delete and their re-creation, which follows also
// when the change fails, once nothing the change sent is still in flight. A run that ends clean checks
// the hub connections' peerings on the VNet, whether it changed the VNet or not.
py::object change_with_connections_down(py::object cls, py::object method, py::object args, py::object cidrStrList,
                                        py::object YAML, py::object vnet) {
    if (!xvb::truthy(cls.attr("_isUpdateCidrNeeded")(args, cidrStrList, vnet))) {
        sync_unsynced(cls, vnet);
        vwan_ops().attr("_checkHubPeerings")(vnet, YAML, py::none());
        return py::list();
    }
    py::object ops = vwan_ops();
    py::object vhcList = ops.attr("deleteVHubConnection")(vnet, YAML);
    auto restore = [&](bool interrupted) {
        if (keep_down(cls, vnet, YAML, vhcList, interrupted)) return;
        ops.attr("restoreVhcConnection")(vnet, YAML, ops.attr("getSerialize")(vhcList));
    };
    py::object result;
    try {
        result = method(cls, args, cidrStrList, YAML, vnet);
    } catch (py::error_already_set &e) {
        restore(e.matches(PyExc_KeyboardInterrupt));
        throw;
    } catch (...) {
        restore(false);
        throw;
    }
    if (keep_down(cls, vnet, YAML, vhcList, false)) return result;
    ops.attr("restoreVhcConnection")(vnet, YAML, ops.attr("getSerialize")(vhcList));
    ops.attr("_checkHubPeerings")(vnet, YAML, vhcList);
    return result;
}

// _updateVHubConnecton(method): the wrapper that runs `method` only when the CIDRs change the VNet,
// with the VNet's hub connections deleted before and re-created after it, also when it fails. While
// it runs, the class names the VNet (SUBJECT) for the ERROR lines of the calls made for it.
py::object update_vhub_connecton(py::object method) {
    auto wrapper = [method](py::object cls, py::object args, py::object cidrStrList, py::object YAML,
                            py::object vnet) -> py::object {
        cls.attr(SUBJECT) = vnet.attr("name");
        cls.attr(IN_FLIGHT) = py::none();
        py::object result;
        try {
            result = change_with_connections_down(cls, method, args, cidrStrList, YAML, vnet);
        } catch (...) {
            cls.attr(SUBJECT) = py::none();
            throw;
        }
        cls.attr(SUBJECT) = py::none();
        return result;
    };
    return py::cpp_function(wrapper, py::name("updateVHubConnection"), py::arg("cls"), py::arg("args"),
                            py::arg("cidrStrList"), py::arg("YAML"), py::arg("vnet"),
                            "Adds or removes the CIDRs in the VNet's address space and syncs its peerings; returns the "
                            "records of the peering pairs synced.");
}

}  // namespace

PYBIND11_MODULE(vnetkeeper, m) {
    m.doc() = "The VNet manager of the address-space commands: VNets and peerings read and written, peerings synced, "
              "hub connections taken down and back around a change.";
    for (const char *name : {"ipaddress", "json", "logging", "requests"}) m.attr(name) = xvb::imp(name);
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("VirtualWanOps") = xvb::attr_of("xv.arm.res.VirtualWanOps", "VirtualWanOps");
    m.attr("AzureCredential") = xvb::attr_of("xv.arm.res.ConfigContext", "AzureCredential");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");

    using A = py::arg;
    auto c = Class::define(m, "VnetManager")
                 .doc("Changes a VNet's address space, keeping its peerings and virtual-hub connections consistent.");
    c.set("DryRun", py::bool_(false));
    c.set(SUBJECT, py::none()).set(IN_FLIGHT, py::none());
    c.classmethod("setDryRun", &xvb::set_dry_run, "Turns dry-run on: the changes are logged, not made.");
    c.classmethod("getVnet", &get_vnet, A("vnetName"), A("network_client"),
                  "Returns the first VNet of the client's subscription named exactly vnetName, else None.");
    c.classmethod("getVnetWithRest", &get_vnet_with_rest, A("cred"), A("rgName"), A("vnetName"), A("apiVersion"),
                  "Returns the VNet's Resource Manager document (an error answer is logged and returned).");
    c.classmethod("updateVnetWithRest", &update_vnet_with_rest, A("cred"), A("rgName"), A("vnetName"), A("prop"),
                  A("apiVersion"), "Writes the VNet's document back and awaits the write.");
    c.classmethod("syncVnetPeeringWithRest", &sync_vnet_peering_with_rest, A("cred"), A("rgName"), A("vnetName"),
                  A("vnetPeeringName"), A("prop"), A("apiVersion"),
                  "Writes a peering back with its remote address space synchronised and awaits the write.");
    c.classmethod("getVnetPeeringWithRest", &get_vnet_peering_with_rest, A("cred"), A("rgName"), A("vnetName"),
                  A("vnetPeeringName"), A("apiVersion"),
                  "Returns the peering's Resource Manager document (an error answer is logged and returned).");
    c.classmethod("getRemotePeering", &get_remote_peering, A("cred"), A("remotePeeringVnetId"), A("localPeerId"),
                  "Returns the remote end of a peering as (resource group, vnet, name, peering), or four Nones.");
    c.classmethod("syncPeerings", &sync_peerings, A("YAML"), A("subscriptionId"), A("vnet"), A("local_network_client"),
                  "Syncs the remote end of every ordinary peering of the VNet; returns the records of the pairs.");
    c.classmethod("_isUpdateCidrNeeded", &is_update_cidr_needed, A("args"), A("cidrStrList"), A("vnet"),
                  "Whether the CIDRs change the VNet's address space (each piece that does not is logged).");
    py::cpp_function decorator(&update_vhub_connecton, py::name("_updateVHubConnecton"), A("method"),
                               "Wraps a change so that it runs only when needed, with the VNet's hub connections taken "
                               "down before and re-created after it.");
    c.set("_updateVHubConnecton", decorator);
    py::cpp_function undecorated(&update_vnet_cidr, py::name("updateVnetCidr"), A("cls"), A("args"), A("cidrStrList"),
                                 A("YAML"), A("vnet"));
    c.set("updateVnetCidr", py::reinterpret_steal<py::object>(PyClassMethod_New(decorator(undecorated).ptr())));
}
