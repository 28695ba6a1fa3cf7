// xv.arm.res.VirtualWanOps: the virtual-hub connections of a VNet. A VNet connected to a virtual hub
// carries a peering to the hub's own VNet ("HV_<hub>_<guid>"); such a peering cannot follow an
// address-space change, so the connection is taken down before the change and re-created afterwards
// from its serialised record.
//
// Every hub peering of the VNet is resolved (hub named in the settings, connection found) before the
// first connection is deleted, so a run that has to stop leaves every connection in place. A
// connection belongs to a VNet when its remote VNet has the VNet's full resource id.
#include "armcommand.hpp"
#include "armgraph.hpp"
#include "armids.hpp"
#include "armrecord.hpp"
#include "azure.hpp"

#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.res.VirtualWanOps");
constexpr const char *HUB_VNET_PATTERN = "^HV_(.+)_.{8}-.{4}-.{4}-.{4}-.{12}$";
constexpr const char *HUB_QUERY_HEAD = "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '";
constexpr const char *HUB_QUERY_TAIL = "' | project resourceGroup";

// The process's shared Azure configuration context, as bound on this module.
py::object config_context() { return mod("ConfigContext")(); }
bool is_dry_run() { return xvb::truthy(config_context().attr("isDryRun")()); }

// A network client of the credential's subscription, against the configured endpoint.
py::object network_client(py::object cred) { return xvb::network_client(self_module(), cred); }

// ---- operations ---------------------------------------------------------------------------------

// The hub's name when the remote VNet of a peering is a hub's own VNet, else None.
py::object get_vhub_name_from_peering(py::object /*cls*/, py::object vnetId) {
    py::object name = xvb::id_segment(vnetId, mod("common").attr("VNET_I"));
    py::object match = xvb::attr_of("re", "match")(HUB_VNET_PATTERN, name);
    return match.is_none() ? py::none() : match.attr("group")(1);
}

// A Resource Graph query over the credential's one subscription, rows as objects.
py::object get_resources(py::object /*cls*/, py::object strQuery, py::object cred) {
    return xvb::graph_resources(self_module(), strQuery, cred);
}

// The first connection of hub `hubName` in `rg` whose remote VNet is `vnet`, else None.
py::object find_in_hub(py::object nc, py::handle rg, py::handle hubName, py::handle vnet) {
    py::object vnetId = vnet.attr("id");
    for (py::handle conn : nc.attr("hub_virtual_network_connections").attr("list")(rg, hubName))
        if (xvb::same_arm_id(conn.attr("remote_virtual_network").attr("id"), vnetId))
            return py::reinterpret_borrow<py::object>(conn);
    return py::none();
}

// The connection of hub `hubName` to `vnet`: listed in `vhubRG`, or in every resource group that the
// Resource Graph names for the hub.
py::object get_vhub_connection(py::object cls, py::object nc, py::object cred, py::object hubName, py::object vhubRG,
                               py::object vnet) {
    if (xvb::truthy(vhubRG)) return find_in_hub(nc, vhubRG, hubName, vnet);
    if (xvb::holds_any(hubName, "'\"\\"))
        xvb::raise(PyExc_ValueError, "hub name " + xvb::repr(hubName) + " holds a quote, not put into a query");
    py::object answer = cls.attr("_getResources")(std::string(HUB_QUERY_HEAD) + S(hubName) + HUB_QUERY_TAIL, cred);
    if (py::int_(answer.attr("total_records")).cast<long long>() == 0) return py::none();
    for (py::handle row : answer.attr("data")) {
        py::object conn = find_in_hub(nc, row[py::str("resourceGroup")], hubName, vnet);
        if (!conn.is_none()) return conn;
    }
    return py::none();
}

// The ERROR line of a failure (its text masked, on one line), then the line naming the VNet it
// concerns and the resource where that is not the VNet.
void fault_for(py::handle vnet, const std::string &text, const std::string &resource) {
    log().fault(xvb::one_log_line(xvb::mask_known(text)));
    log().fault(xvb::concerns_line(S(vnet.attr("name")), resource));
}

// Ends the process with status 1 after an ERROR line, and the line naming the VNet when `vnet` is
// given (nothing has been deleted when this runs).
[[noreturn]] void stop(const std::string &text, py::handle vnet = py::handle()) {
    if (vnet)
        fault_for(vnet, text, "");
    else
        log().fault(xvb::one_log_line(text));
    xvb::sys_exit(1);
}

// The peerings of a VNet model; an absent list is an empty one.
py::list peerings_of(py::handle vnet) {
    py::object p = vnet.attr("virtual_network_peerings");
    return p.is_none() ? py::list() : py::list(p);
}

struct Found {
    py::object conn, hub;
};

// Where the run keeps its record of connections taken down (the settings' "recordFolder" and
// "recordFile"); "" when the caller keeps none.
std::string record_folder(py::handle context) {
    py::object f = xvb::is_dict(context) ? xvb::get(context, "recordFolder") : py::object(py::none());
    return f.is_none() ? "" : S(f);
}
std::string record_file(py::handle context) {
    py::object f = xvb::is_dict(context) ? xvb::get(context, "recordFile") : py::object(py::none());
    return f.is_none() ? "" : S(f);
}

// A run that hands a settings mapping keeps there each hub's connection listing ("hubListings", by
// subscription, group and hub): the listing is read once per hub and run. The connections of other
// VNets do not change during the run, and this VNet's come back as they were.
bool listing_held(py::handle context) { return xvb::is_dict(context); }

// A mapping of the settings that the run keeps for its whole length (made on first use).
py::dict run_memo(py::handle context, const char *key) {
    py::dict settings = py::reinterpret_borrow<py::dict>(context);
    if (!settings.contains(key)) settings[key] = py::dict();
    return settings[key];
}

// The connections of hub `hub` (in `rg` of `sub`), listed once per run and kept in the settings.
py::list hub_listing(py::handle context, py::object nc, py::handle sub, py::handle rg, py::handle hub) {
    py::dict listings = run_memo(context, "hubListings");
    py::str key(py::str("/").attr("join")(py::make_tuple(py::str(sub), py::str(rg), py::str(hub))).attr("lower")());
    if (!listings.contains(key))
        listings[key] = py::list(nc.attr("hub_virtual_network_connections").attr("list")(rg, hub));
    return listings[key];
}

py::object connection_in_listing(py::handle context, py::object nc, py::handle sub, py::handle rg, py::handle hub,
                                 py::handle vnet) {
    if (!listing_held(context)) return py::none();
    for (py::handle conn : hub_listing(context, nc, sub, rg, hub))
        if (xvb::same_arm_id(conn.attr("remote_virtual_network").attr("id"), vnet.attr("id")))
            return py::reinterpret_borrow<py::object>(conn);
    return py::none();
}

// Where the VNet's hub lives: the settings' "vwan" (subscription, group, hub name) or, without one, the
// VNet's own subscription, any group and any hub; with the credential and network client of that
// subscription. A subscription without a credential ends the process with status 1.
struct HubSide {
    py::object sub, rg, vhub, cred, nc;
};

HubSide hub_side(py::object vnetSub, py::object context, py::handle vnet) {
    HubSide side{vnetSub, py::none(), py::none(), py::none(), py::none()};
    py::object vwan = context[py::str("vwan")];
    if (xvb::truthy(vwan)) {
        side.sub = vwan[py::str("subscription_id")];
        side.rg = vwan[py::str("resource_group")];
        side.vhub = vwan[py::str("vhub")];
    }
    side.cred = config_context().attr("generateAzureCredential")(side.sub);
    if (side.cred.is_none()) stop("no Azure credential for subscription " + S(side.sub) + " of the virtual HUB", vnet);
    side.nc = network_client(side.cred);
    return side;
}

// The hub connection of every hub peering of `vnet`, each once, in the order of the peerings. A hub
// other than the one the settings name, or a connection that cannot be found, ends the process with
// status 1 (nothing is deleted yet).
std::vector<Found> resolve_connections(py::object cls, py::object vnet, py::object context, const HubSide &side) {
    std::vector<Found> found;
    for (py::handle peering : peerings_of(vnet)) {
        xvb::guard(
            [&] {
                py::object hub = cls.attr("getVHubNameFromPeering")(peering.attr("remote_virtual_network").attr("id"));
                if (hub.is_none()) return;
                py::object conn;
                if (xvb::truthy(side.vhub)) {
                    if (!side.vhub.equal(hub))
                        stop("vnet " + S(vnet.attr("name")) + " is connected to " + S(hub) + ", not " + S(side.vhub) +
                             " given in YAML");
                    conn = connection_in_listing(context, side.nc, side.sub, side.rg, hub, vnet);
                    if (conn.is_none() && !listing_held(context))
                        conn = cls.attr("getVHubConnection")(side.nc, side.cred, hub, side.rg, vnet);
                } else {
                    conn = cls.attr("getVHubConnection")(side.nc, side.cred, hub, py::none(), vnet);
                }
                if (conn.is_none())
                    stop("connected to " + S(hub) + ", but cannot find the connection in " + S(side.sub), vnet);
                // two peerings to one hub lead to the one connection: it is taken down once
                for (const Found &f : found)
                    if (xvb::same_arm_id(f.conn.attr("id"), conn.attr("id"))) return;
                found.push_back({conn, hub});
            },
            [&](py::object e) {
                fault_for(vnet, S(e), "its peering " + S(peering.attr("name")));
            });
    }
    return found;
}

// Records every connection before the first delete (not in a dry run, nor for a caller that keeps no
// record): a stop at any later moment leaves what the next run needs to put it back; a record that
// cannot be written stops this VNet unchanged.
void record_connections(py::object cls, py::object context, const std::vector<Found> &found) {
    std::string folder = record_folder(context), file = record_file(context);
    if (is_dry_run() || file.empty()) return;
    for (const Found &f : found) {
        py::object id = f.conn.attr("id");
        py::object rg = xvb::id_segment(id, cls.attr("RG_I"));
        xvb::require_arm_name(rg, "resource group");
        xvb::require_arm_name(f.hub, "virtual hub");
        xvb::require_arm_name(f.conn.attr("name"), "connection");
        xvb::record_add(folder, file, "hubConnection", id, xvb::id_segment(id, cls.attr("SUB_I")), rg, f.hub,
                        f.conn.attr("name"), f.conn.attr("serialize")());
    }
}

// Deletes each connection (the delete awaited; not in a dry run) and returns them all; a delete that
// fails is logged at ERROR and the next one follows.
py::list delete_connections(py::object cls, py::handle vnet, const std::vector<Found> &found, const HubSide &side) {
    py::list result;
    for (const Found &f : found) {
        result.append(f.conn);
        xvb::guard(
            [&] {
                py::object name = f.conn.attr("name");
                py::object rg = xvb::id_segment(f.conn.attr("id"), cls.attr("RG_I"));
                log().info("  delete connection " + S(name) + " in " + S(f.hub) + " (" + S(rg) + " in " + S(side.sub) +
                           ")");
                if (is_dry_run()) return;
                xvb::await_poller(side.nc.attr("hub_virtual_network_connections").attr("begin_delete")(rg, f.hub, name));
            },
            [&](py::object e) {
                fault_for(vnet, S(e), "delete of connection " + S(f.conn.attr("name")) + " of virtual hub " + S(f.hub));
            });
    }
    return result;
}

// Deletes every hub connection of `vnet` and returns them (the connection objects), in the order of
// the VNet's peerings. Every hub peering is resolved and every connection recorded before the first
// delete.
py::list delete_vhub_connection(py::object cls, py::object vnet, py::object context) {
    py::object vnetId = vnet.attr("id");
    py::object vnetSub = xvb::id_segment(vnetId, cls.attr("SUB_I"));
    HubSide side = hub_side(vnetSub, context, vnet);
    log().info("- Lookup virtual HUB connection to vnet " + S(vnet.attr("name")) + " (" +
               S(xvb::id_segment(vnetId, cls.attr("RG_I"))) + " in " + S(vnetSub) + ")");
    std::vector<Found> found = resolve_connections(cls, vnet, context, side);
    record_connections(cls, context, found);
    py::list result = delete_connections(cls, vnet, found, side);
    if (py::len(result) == 0) log().info("  no virtual HUB connection found");
    return result;
}

// JSON text of a serialised record for an error line (what an operator needs to re-create it).
std::string record_text(py::handle record) {
    std::string text;
    xvb::guard([&] { text = S(xvb::attr_of("json", "dumps")(record, "default"_a = xvb::builtin("str"))); },
               [&](py::object) { text = xvb::repr(record); });
    return text;
}

// Re-creates each connection of `vhcList` (serialised records) unless in a dry run. A record that
// cannot be re-created gets the ERROR line of its failure, then the line naming the VNet with the
// whole record, and the next record follows.
void restore_vhc_connection(py::object cls, py::object vnet, py::object context, py::object vhcList) {
    if (!xvb::truthy(vhcList)) return;
    py::object vnetId = vnet.attr("id");
    std::string folder = record_folder(context), file = record_file(context);
    log().info("- Restore virtual HUB connection to vnet " + S(vnet.attr("name")) + " (" +
               S(xvb::id_segment(vnetId, cls.attr("RG_I"))) + " in " + S(xvb::id_segment(vnetId, cls.attr("SUB_I"))) +
               ")");
    for (py::handle record : vhcList) {
        xvb::guard(
            [&] {
                py::object id = record[py::str("id")];
                py::object hubSub = xvb::id_segment(id, cls.attr("SUB_I"));
                py::object rg = xvb::id_segment(id, cls.attr("RG_I"));
                py::object hub = xvb::id_segment(id, cls.attr("VHUB_I"));
                py::object name = record[py::str("name")];
                py::object cred = config_context().attr("generateAzureCredential")(hubSub);
                if (cred.is_none())
                    xvb::raise(PyExc_RuntimeError, "no Azure credential for subscription " + S(hubSub));
                py::object nc = network_client(cred);
                log().info("  create connection " + S(name) + " to " + S(hub) + " (" + S(rg) + " in " + S(hubSub) + ")");
                if (is_dry_run()) return;
                xvb::await_poller(
                    nc.attr("hub_virtual_network_connections").attr("begin_create_or_update")(rg, hub, name, record));
                if (!file.empty()) xvb::record_drop(folder, file, id);
            },
            [&](py::object e) {
                fault_for(vnet, S(e), "connection " + S(xvb::get(record, "name")) + " not re-created, its record: " +
                                          record_text(record));
            });
    }
}

// Whether a VNet's peering to a hub stands as a hub connection leaves it: there, connected, and not
// reported out of sync. `state` says what is wrong otherwise ("missing", or its state).
bool hub_peering_sound(py::object cls, py::handle peerings, py::handle hub, std::string &state) {
    state = "missing";
    for (py::handle p : peerings) {
        py::object target = p.attr("remote_virtual_network");
        if (target.is_none()) continue;
        py::object name = cls.attr("getVHubNameFromPeering")(target.attr("id"));
        if (name.is_none() || S(py::str(name).attr("lower")()) != S(py::str(hub).attr("lower")())) continue;
        py::object connected = p.attr("peering_state"), level = py::getattr(p, "peering_sync_level", py::none());
        if (connected.is_none() || S(connected) != "Connected") {
            state = "in state " + (connected.is_none() ? std::string("None") : S(connected));
            continue;
        }
        if (!level.is_none() && S(level) != "FullyInSync") {
            state = "in sync state " + S(level);
            continue;
        }
        return true;
    }
    return false;
}

// A hub connection the check may have to put back: its id, name and hub, and where its body comes from
// (a listed connection, serialised; or a recorded entry, whose "body" it is).
struct Checked {
    py::object id, name, hub, source;
    bool recorded;
    py::object body() const { return recorded ? source[py::str("body")] : source.attr("serialize")(); }
};

Checked listed(py::handle conn, py::handle hub) {
    return {conn.attr("id"), conn.attr("name"), py::reinterpret_borrow<py::object>(hub),
            py::reinterpret_borrow<py::object>(conn), false};
}

// The remote VNet's id in a recorded connection's body, else None.
py::object recorded_remote(py::handle entry) {
    py::object props = xvb::get(entry[py::str("body")], "properties");
    py::object remote = xvb::is_dict(props) ? xvb::get(props, "remoteVirtualNetwork") : py::object(py::none());
    return xvb::is_dict(remote) ? xvb::get(remote, "id") : py::object(py::none());
}

// The connections of `vnet` that this run put back from its record before it listed the VNets (the
// settings' "recoveredHubConnections", record entries). A write of the VNet left in flight by the
// interrupted run may have landed after them and taken their peering away.
std::vector<Checked> recovered_for(py::handle vnet, py::handle context) {
    std::vector<Checked> out;
    py::object entries = xvb::is_dict(context) ? xvb::get(context, "recoveredHubConnections") : py::object(py::none());
    if (!xvb::truthy(entries)) return out;
    for (py::handle entry : entries)
        if (xvb::same_arm_id(recorded_remote(entry), vnet.attr("id")))
            out.push_back({entry[py::str("id")], entry[py::str("name")], entry[py::str("parent")],
                           py::reinterpret_borrow<py::object>(entry), true});
    return out;
}

// Every hub of the hub side's subscription as (resource group, hub name): one Resource Graph query for
// the groups that hold hubs, one listing of each such group's hubs. A run that hands a settings
// mapping keeps the answer there ("hubsFound", by subscription) for all its VNets; a lookup that
// failed is kept as failed (the failure's line) and is not sent again: each VNet after it gets the
// same failure.
py::list hubs_of_subscription(py::object cls, py::handle context, const HubSide &side) {
    py::str key(py::str(side.sub).attr("lower")());
    if (listing_held(context)) {
        py::dict memo = run_memo(context, "hubsFound");
        if (memo.contains(key)) {
            py::object known = memo[key];
            if (xvb::is_str(known)) xvb::raise(PyExc_RuntimeError, S(known) + " (the lookup failed earlier in this run)");
            return py::list(known);
        }
    }
    py::list hubs;
    try {
        // the hub query with an empty name part: every hub
        py::object answer = cls.attr("_getResources")(std::string(HUB_QUERY_HEAD) + HUB_QUERY_TAIL, side.cred);
        std::vector<std::string> groups;
        for (py::handle row : answer.attr("data")) {
            std::string rg = S(py::str(row[py::str("resourceGroup")]).attr("lower")());
            bool seen = false;
            for (const std::string &g : groups) seen = seen || g == rg;
            if (seen) continue;
            groups.push_back(rg);
            for (py::handle hub : side.nc.attr("virtual_hubs").attr("list_by_resource_group")(rg))
                hubs.append(py::make_tuple(xvb::id_segment(hub.attr("id"), cls.attr("RG_I")), hub.attr("name")));
        }
    } catch (py::error_already_set &e) {
        if (listing_held(context) && e.matches(PyExc_Exception))
            run_memo(context, "hubsFound")[key] = py::str(xvb::failure_line(e.value()));
        throw;
    }
    if (listing_held(context)) run_memo(context, "hubsFound")[key] = hubs;
    return hubs;
}

// The connections to `vnet` of hub `hub` (any hub when None) on the hub side: the hub the settings name
// (subscription, group and name) through its listing, any other through every hub of the subscription.
std::vector<Checked> connections_to_vnet(py::object cls, py::handle context, const HubSide &side, py::handle vnet,
                                         py::object hub) {
    std::vector<Checked> out;
    if (hub.is_none() && xvb::truthy(side.vhub)) hub = side.vhub;
    if (xvb::truthy(side.vhub) && xvb::truthy(side.rg) && side.vhub.equal(hub)) {
        py::object conn = listing_held(context)
                              ? connection_in_listing(context, side.nc, side.sub, side.rg, side.vhub, vnet)
                              : cls.attr("getVHubConnection")(side.nc, side.cred, side.vhub, side.rg, vnet);
        if (!conn.is_none()) out.push_back(listed(conn, side.vhub));
        return out;
    }
    for (py::handle found : hubs_of_subscription(cls, context, side)) {
        py::object rg = found[py::int_(0)], name = found[py::int_(1)];
        if (!hub.is_none() && !name.equal(hub)) continue;
        py::list listing = listing_held(context) ? hub_listing(context, side.nc, side.sub, rg, name)
                                                 : py::list(side.nc.attr("hub_virtual_network_connections").attr("list")(rg, name));
        for (py::handle conn : listing)
            if (xvb::same_arm_id(conn.attr("remote_virtual_network").attr("id"), vnet.attr("id")))
                out.push_back(listed(conn, name));
    }
    return out;
}

// Adds `more` to `found`, each connection once.
void add_once(std::vector<Checked> &found, const std::vector<Checked> &more) {
    for (const Checked &c : more) {
        bool known = false;
        for (const Checked &f : found) known = known || xvb::same_arm_id(f.id, c.id);
        if (!known) found.push_back(c);
    }
}

// The hub peerings of `vnet` (as the run listed it) that do not stand as a hub connection leaves
// them, each hub once; `anyHub` tells whether the VNet has a hub peering at all.
std::vector<py::object> unsound_hubs(py::object cls, py::handle held, bool &anyHub) {
    std::vector<py::object> unsound;
    anyHub = false;
    for (py::handle p : held) {
        py::object target = p.attr("remote_virtual_network");
        py::object hub = target.is_none() ? py::object(py::none()) : cls.attr("getVHubNameFromPeering")(target.attr("id"));
        if (hub.is_none()) continue;
        anyHub = true;
        std::string state;
        bool listed_before = false;
        for (const py::object &h : unsound) listed_before = listed_before || h.equal(hub);
        if (!listed_before && !hub_peering_sound(cls, held, hub, state)) unsound.push_back(hub);
    }
    return unsound;
}

// The state a run leaves a VNet's hub connections in, judged by the VNet's peerings as the run read
// them (the VNet listing carries them): each hub connection of the VNet has its peering on the VNet,
// connected and in sync. A connection this run took down and put back (`touched`) came back after the
// VNet's write was answered: it stands. The others are checked: those put back from the run's record
// before the VNets were listed; for a VNet the run did not change, the connection of each hub peering
// that is not sound, or, when the VNet has no hub peering at all, every connection to it found among
// the hubs (the hub the settings name, else every hub of the subscription). One whose peering is
// missing or not sound is put back by re-creating it, with one line.
//
// The search of a VNet without any hub peering is a safety net of the tool's own (nothing seen is
// wrong; it looks for a connection whose peering a late write took away): when its lookup is refused
// or fails, one alert line says what was not checked and the run's status stays as it was. A hub
// peering the listing shows unsound, or a connection that has to be re-created and cannot be, is a
// fault the run found and left: ERROR.
void check_hub_peerings(py::object cls, py::object vnet, py::object context, py::object touched) {
    py::object vnetSub = xvb::id_segment(vnet.attr("id"), cls.attr("SUB_I"));
    py::list held;
    std::vector<Checked> found;
    bool anyHub = true;
    std::vector<py::object> unsound;
    bool seen = xvb::guard(
        [&] {
            held = peerings_of(vnet);
            for (const Checked &c : recovered_for(vnet, context)) {
                bool back = false;
                if (xvb::truthy(touched))
                    for (py::handle conn : touched) back = back || xvb::same_arm_id(conn.attr("id"), c.id);
                if (!back) found.push_back(c);
            }
            if (!xvb::truthy(touched)) unsound = unsound_hubs(cls, held, anyHub);
        },
        [&](py::object e) { fault_for(vnet, S(e), "check of its virtual HUB connections"); });
    if (!seen) return;
    if (!anyHub) {
        xvb::guard(
            [&] {
                HubSide side = hub_side(vnetSub, context, vnet);
                add_once(found, connections_to_vnet(cls, context, side, vnet, py::none()));
            },
            [&](py::object e) {
                log().alert(xvb::one_log_line("vnet " + S(vnet.attr("name")) +
                                              " has no hub peering; virtual HUB connections to it not checked, "
                                              "their lookup failed: " + xvb::failure_line(e)));
            });
    }
    xvb::guard(
        [&] {
            if (!unsound.empty()) {
                HubSide side = hub_side(vnetSub, context, vnet);
                for (const py::object &hub : unsound) add_once(found, connections_to_vnet(cls, context, side, vnet, hub));
            }
            for (const Checked &f : found) {
                std::string state;
                if (hub_peering_sound(cls, held, f.hub, state)) continue;
                py::object sub = xvb::id_segment(f.id, cls.attr("SUB_I")), rg = xvb::id_segment(f.id, cls.attr("RG_I"));
                log().info(xvb::one_log_line("- re-create connection " + S(f.name) + " of " + S(f.hub) + " (" + S(rg) +
                                             " in " + S(sub) + "): its peering on vnet " + S(vnet.attr("name")) +
                                             " is " + state));
                if (is_dry_run()) continue;
                py::object hubCred = config_context().attr("generateAzureCredential")(sub);
                if (hubCred.is_none()) xvb::raise(PyExc_RuntimeError, "no Azure credential for the hub's subscription");
                xvb::await_poller(network_client(hubCred).attr("hub_virtual_network_connections")
                                      .attr("begin_create_or_update")(rg, f.hub, f.name, f.body()));
            }
        },
        [&](py::object e) { fault_for(vnet, S(e), "check of its virtual HUB connections"); });
}

py::list get_serialize(py::object /*cls*/, py::object vhcList) {
    py::list out;
    for (py::handle conn : vhcList) out.append(conn.attr("serialize")());
    return out;
}

}  // namespace

PYBIND11_MODULE(VirtualWanOps, m) {
    m.doc() = "The virtual-hub connections of a VNet: taken down before an address-space change and re-created "
              "after it.";
    // Collaborators, bound under the names the operations look them up by at call time.
    m.attr("common") = xvb::attr_of("xv.arm.sharedlib", "Common");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("ResourceGraphClient") = xvb::attr_of("azure.mgmt.resourcegraph", "ResourceGraphClient");
    m.attr("QueryRequest") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequest");
    m.attr("QueryRequestOptions") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequestOptions");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("AzureCredential") = xvb::attr_of("xv.arm.res.ConfigContext", "AzureCredential");

    using A = py::arg;
    auto c = Class::define(m, "VirtualWanOps")
                 .doc("Takes a VNet's virtual-hub connections down before an address-space change and puts them "
                      "back after it.");
    c.set("SUB_I", py::int_(2)).set("RG_I", py::int_(4)).set("NSG_I", py::int_(8)).set("RT_I", py::int_(8));
    c.set("PEER_I", py::int_(-1)).set("VNET_I", py::int_(8)).set("SUBNET_I", py::int_(10)).set("VHUB_I", py::int_(8));

    c.classmethod("getVHubNameFromPeering", &get_vhub_name_from_peering, A("vnetId"),
                  "Returns the hub's name when the remote VNet of a peering is a hub's own VNet, else None.");
    c.classmethod("_getResources", &get_resources, A("strQuery"), A("cred"),
                  "Runs a Resource Graph query over the credential's subscription, rows as objects.");
    c.classmethod("getVHubConnection", &get_vhub_connection, A("nc"), A("cred"), A("hubName"), A("vhubRG"), A("vnet"),
                  "Returns the hub's connection to the VNet (in vhubRG, or in the hub's groups the Resource Graph "
                  "names), else None.");
    c.classmethod("deleteVHubConnection", &delete_vhub_connection, A("vnet"), A("context"),
                  "Deletes every hub connection of the VNet, recorded first, and returns them.");
    c.classmethod("restoreVhcConnection", &restore_vhc_connection, A("vnet"), A("context"), A("vhcList"),
                  "Re-creates each connection of the serialised records (a failure is logged with its record).");
    c.classmethod("getSerialize", &get_serialize, A("vhcList"), "Returns the serialised records of the connections.");
    c.classmethod("_checkHubPeerings", &check_hub_peerings, A("vnet"), A("context"), A("touched"),
                  "Re-creates each hub connection of the VNet (put back from the run's record, or found through its "
                  "hub peerings or the hubs) whose peering on the VNet is missing or not sound.");
}
