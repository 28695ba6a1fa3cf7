// The record of Azure resources a command deletes in order to re-create them (a virtual-hub
// connection, a peering end). Before the delete, the command stores what the re-create needs (the
// resource's serialised body and where it lives) in a JSON file beside its logs; once the resource is
// back the entry goes, and the file goes with its last entry. Every run of the command first puts back
// whatever such a file says is missing, so a kill or a failure between a delete and its re-create
// loses nothing.
//
// The file maps each resource's lower-case id to its entry:
//   {"kind": "hubConnection" | "peering", "id": ..., "subscriptionId": ..., "resourceGroup": ...,
//    "parent": <hub or VNet name>, "name": ..., "body": <serialised resource>}
// and a hub connection's entry also "vnetId", the id of the VNet it connects (entries of earlier runs
// have none). It is written atomically (temporary file and rename), never through a symbolic link, and
// holds no secret (resource bodies only). Every read checks the whole file first (record_problem): a
// file that parses but is not of this form, or whose entry would re-create another resource than the
// one it names (a name Azure never gives, a body without its remote VNet, a hub connection to another
// VNet than its own, a peering to its own VNet), is refused like one that does not parse, and never
// rewritten.
#pragma once

#include "armids.hpp"
#include "armnames.hpp"
#include "azure.hpp"
#include "folders.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace xvb {

inline std::string record_key(py::handle id) { return str(py::str(id).attr("lower")()); }

// The kinds of entry, and the resource types of the id of each: .../<parent type>/<parent>/<type>/<name>.
struct RecordKind {
    const char *kind, *parent_type, *type;
};
constexpr RecordKind RECORD_KINDS[] = {{"hubConnection", "virtualHubs", "hubVirtualNetworkConnections"},
                                       {"peering", "virtualNetworks", "virtualNetworkPeerings"}};
// The members every entry has, each text but the body (a mapping).
constexpr const char *RECORD_MEMBERS[] = {"kind", "id", "subscriptionId", "resourceGroup", "parent", "name", "body"};

// A Python value's type as a sentence shows it: "a list", "an int" ...
inline std::string type_shown(py::handle value) {
    std::string name = str(py::type::handle_of(value).attr("__name__"));
    bool vowel = !name.empty() && std::string("aeiou").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

// The id of the VNet a peering entry belongs to (its subscription, resource group and parent).
inline std::string record_own_vnet(py::handle entry) {
    return "/subscriptions/" + str(entry[py::str("subscriptionId")]) + "/resourceGroups/" +
           str(entry[py::str("resourceGroup")]) + "/providers/Microsoft.Network/virtualNetworks/" +
           str(entry[py::str("parent")]);
}

// The remote VNet a resource body names (properties.remoteVirtualNetwork.id), None when it names none.
inline py::object body_remote_vnet(py::handle body) {
    py::object props = is_dict(body) ? get(body, "properties") : py::object(py::none());
    py::object remote = is_dict(props) ? get(props, "remoteVirtualNetwork") : py::object(py::none());
    return is_dict(remote) ? get(remote, "id") : py::object(py::none());
}

// Why `id` is not the resource id of a VNet with names Azure gives, or "" (`what` names the value).
inline std::string vnet_id_problem(py::handle id, const std::string &what) {
    std::string why = arm_id_names_problem(id, what);
    if (!why.empty()) return why;
    py::list segs = py::str(id).attr("split")("/");
    auto lower = [](py::handle t) { return str(py::str(t).attr("lower")()); };
    if (py::len(segs) != 9 || !str(segs[0]).empty() || lower(segs[1]) != "subscriptions" ||
        lower(segs[3]) != "resourcegroups" || lower(segs[5]) != "providers" ||
        lower(segs[6]) != "microsoft.network" || lower(segs[7]) != "virtualnetworks")
        return what + " " + shown_name(id) + " is no VNet id";
    return "";
}

// Why an entry's body cannot re-create the resource its entry names, or "": where the body names
// itself, it names that resource; its remote VNet is a VNet id; a hub connection's remote is the VNet
// it was recorded for (its "vnetId", where the entry has one), a peering's is another VNet than its own.
inline std::string record_body_problem(py::handle entry, const RecordKind &kind) {
    auto same = [](py::handle a, py::handle b) {
        return str(py::str(a).attr("lower")()) == str(py::str(b).attr("lower")());
    };
    py::object body = entry[py::str("body")];
    for (const char *member : {"id", "name"}) {
        py::object own = get(body, member);
        if (!own.is_none() && (!is_str(own) || !same(own, entry[py::str(member)])))
            return std::string("\"body\" names ") + member + " " + shown_name(own) + ", not its entry's " +
                   shown_name(entry[py::str(member)]);
    }
    py::object remote = body_remote_vnet(body);
    if (remote.is_none()) return "\"body\" names no remote VNet (properties.remoteVirtualNetwork.id)";
    std::string why = vnet_id_problem(remote, "\"body\" remote VNet");
    if (!why.empty()) return why;
    if (std::string(kind.kind) == "hubConnection") {
        if (!has(entry, "vnetId")) return "";
        py::object vnet = entry[py::str("vnetId")];
        why = vnet_id_problem(vnet, "\"vnetId\"");
        if (!why.empty()) return why;
        if (!same(remote, vnet))
            return "\"body\" connects " + shown_name(remote) + ", not the VNet it was recorded for " +
                   shown_name(vnet);
        return "";
    }
    if (same(remote, py::str(record_own_vnet(entry))))
        return "\"body\" names its own VNet " + shown_name(remote) + " as its remote";
    return "";
}

// Why one entry of a record cannot be used, or "". Its id must be the resource id of its kind, and
// its subscription, group, parent and name those the id names (each usable in a request path).
inline std::string record_entry_problem(py::handle key, py::handle entry) {
    auto lower = [](py::handle t) { return str(py::str(t).attr("lower")()); };
    if (!is_dict(entry)) return "is " + type_shown(entry) + ", not a mapping";
    for (const char *member : RECORD_MEMBERS)
        if (!has(entry, member)) return std::string("has no \"") + member + "\"";
    for (const char *member : RECORD_MEMBERS) {
        py::object value = entry[py::str(member)];
        bool body = std::string(member) == "body";
        if (body ? !is_dict(value) : !is_str(value))
            return std::string("\"") + member + "\" is " + type_shown(value) + ", not " + (body ? "a mapping" : "text");
    }
    py::object kind = entry[py::str("kind")];
    const RecordKind *found = nullptr;
    for (const RecordKind &k : RECORD_KINDS)
        if (str(kind) == k.kind) found = &k;
    if (!found) return "\"kind\" " + shown_name(kind) + " is neither hubConnection nor peering";
    py::object id = entry[py::str("id")];
    py::list segs = py::str(id).attr("split")("/");
    if (py::len(segs) != 11 || !str(segs[0]).empty() || lower(segs[1]) != "subscriptions" ||
        lower(segs[3]) != "resourcegroups" || lower(segs[5]) != "providers" || lower(segs[6]) != "microsoft.network" ||
        lower(segs[7]) != lower(py::str(found->parent_type)) || lower(segs[9]) != lower(py::str(found->type)))
        return "\"id\" " + shown_name(id) + " is no id of a " + found->kind;
    std::string why = arm_id_problem(id, "\"id\"");
    if (!why.empty()) return why;
    if (record_key(id) != str(key)) return "is filed under another key than its id";
    std::string guid = guid_problem(entry[py::str("subscriptionId")]);
    if (!guid.empty()) return "\"subscriptionId\" " + guid;
    const std::pair<const char *, int> parts[] = {{"subscriptionId", 2}, {"resourceGroup", 4}, {"parent", 8}, {"name", 10}};
    for (const auto &part : parts)
        if (lower(entry[py::str(part.first)]) != lower(segs[part.second]))
            return std::string("\"") + part.first + "\" " + shown_name(entry[py::str(part.first)]) +
                   " is not the one its id names";
    // names as Azure gives them: a name it would never give makes a new resource of that literal name
    for (const char *member : {"resourceGroup", "parent", "name"}) {
        py::object value = entry[py::str(member)];
        why = std::string(member) == "resourceGroup" ? arm_resource_group_problem(value)
                                                     : arm_resource_name_problem(value);
        if (!why.empty()) return std::string("\"") + member + "\" " + shown_name(value) + " " + why;
    }
    return record_body_problem(entry, *found);
}

// Why a record's data cannot be used, or "": the whole file is checked before any of it is.
inline std::string record_problem(py::handle data) {
    if (!is_dict(data)) return "its top level is " + type_shown(data) + ", not a mapping";
    for (auto kv : py::reinterpret_borrow<py::dict>(data)) {
        if (!is_str(kv.first)) return "a key is " + type_shown(kv.first) + ", not text";
        std::string why = record_entry_problem(kv.first, kv.second);
        if (!why.empty()) return "entry " + shown_name(kv.first) + " " + why;
    }
    return "";
}

// The entries of the record at `path`: an empty mapping when there is no file. A file that cannot be
// read as a record, or whose content is not a record's (record_problem), raises RuntimeError naming
// it and what is wrong (it is never overwritten then).
inline py::dict record_entries(const std::string &folder, const std::string &path) {
    std::string why = unsafe_path(folder, path);
    if (!why.empty()) raise(PyExc_RuntimeError, "record " + path + " refused: " + why);
    if (!truthy(attr_of("os.path", "exists")(path))) return py::dict();
    py::object data;
    bool ok = guard([&] { data = attr_of("json", "loads")(read_regular_text(py::str(path))); }, [](py::object) {});
    if (!ok) raise(PyExc_RuntimeError, "record " + path + " cannot be read; move it away once its resources are checked");
    why = record_problem(data);
    if (!why.empty())
        raise(PyExc_RuntimeError, "record " + path + " cannot be read: " + why +
                                      "; move it away once its resources are checked");
    return py::reinterpret_borrow<py::dict>(data);
}

// Stores the entries (atomically), or removes the file when none is left.
inline void record_store(const std::string &folder, const std::string &path, py::dict entries) {
    std::string why = unsafe_path(folder, path);
    if (!why.empty()) raise(PyExc_RuntimeError, "record " + path + " refused: " + why);
    if (py::len(entries) == 0) {
        if (truthy(attr_of("os.path", "lexists")(path))) attr_of("os", "remove")(path);
        return;
    }
    write_json_atomic(py::str(path), entries);
}

// A resource body fit to re-create it from: its serialised form without what Azure computes itself
// (state, sync level, the remote space a peering copies, etag), so the re-created resource gets them
// fresh, as a new one would.
inline py::dict recreate_body(py::handle serialised) {
    py::dict body = attr_of("copy", "deepcopy")(serialised);
    for (const char *key : {"etag", "type"})
        if (truthy(body.attr("__contains__")(key))) body.attr("pop")(key);
    py::object props = get(body, "properties");
    if (is_dict(props))
        for (const char *key : {"peeringState", "peeringSyncLevel", "remoteAddressSpace",
                                "remoteVirtualNetworkAddressSpace", "provisioningState", "resourceGuid"})
            if (truthy(props.attr("__contains__")(key))) props.attr("pop")(key);
    return body;
}

// The entry of one resource about to be deleted, checked as every read checks it: an entry the next
// run would refuse would block every later run, so it is never written (RuntimeError naming the file
// and what is wrong) and the change stops before its first delete instead.
inline py::dict record_entry(const std::string &path, const char *kind, py::handle id, py::handle subscriptionId,
                             py::handle rg, py::handle parent, py::handle name, py::handle serialised) {
    py::dict entry;
    entry["kind"] = kind;
    entry["id"] = id;
    entry["subscriptionId"] = subscriptionId;
    entry["resourceGroup"] = rg;
    entry["parent"] = parent;
    entry["name"] = name;
    entry["body"] = recreate_body(serialised);
    py::object vnet = body_remote_vnet(entry["body"]);
    if (std::string(kind) == "hubConnection" && is_str(vnet)) entry["vnetId"] = vnet;
    py::str key(record_key(id));
    std::string why = record_entry_problem(key, entry);
    if (!why.empty()) raise(PyExc_RuntimeError, "record " + path + " not written: entry " + shown_name(key) + " " + why);
    return entry;
}

// Adds (or replaces) entries made by record_entry, all in one write.
inline void record_add_entries(const std::string &folder, const std::string &path,
                               std::initializer_list<py::dict> added) {
    py::dict entries = record_entries(folder, path);
    for (const py::dict &entry : added) entries[py::str(record_key(entry["id"]))] = entry;
    record_store(folder, path, entries);
}

// Adds (or replaces) the entry of one resource before it is deleted.
inline void record_add(const std::string &folder, const std::string &path, const char *kind, py::handle id,
                       py::handle subscriptionId, py::handle rg, py::handle parent, py::handle name,
                       py::handle serialised) {
    record_add_entries(folder, path, {record_entry(path, kind, id, subscriptionId, rg, parent, name, serialised)});
}

// Drops the entry of a resource that is back.
inline void record_drop(const std::string &folder, const std::string &path, py::handle id) {
    py::dict entries = record_entries(folder, path);
    py::str key(record_key(id));
    if (!entries.contains(key)) return;
    entries.attr("pop")(key);
    record_store(folder, path, entries);
}

// The SDK operations group of an entry's kind on a network client.
inline py::object record_operations(py::handle client, py::handle entry) {
    bool hub = str(entry[py::str("kind")]) == "hubConnection";
    return client.attr(hub ? "hub_virtual_network_connections" : "virtual_network_peerings");
}

// Re-creates a recorded resource through the SDK and awaits it.
inline void record_recreate(py::handle client, py::handle entry) {
    py::object ops = record_operations(client, entry);
    await_poller(ops.attr("begin_create_or_update")(entry[py::str("resourceGroup")], entry[py::str("parent")],
                                                    entry[py::str("name")], entry[py::str("body")]));
}

// The name of the VNet a recorded hub connection connects ("?" when its body does not say).
inline std::string record_connected_vnet(py::handle entry) {
    py::object props = get(entry[py::str("body")], "properties");
    py::object remote = is_dict(props) ? get(props, "remoteVirtualNetwork") : py::object(py::none());
    py::object id = is_dict(remote) ? get(remote, "id") : py::object(py::none());
    if (!is_str(id)) return "?";
    return str(py::str(id).attr("rstrip")("/").attr("split")("/")[py::int_(-1)]);
}

// What a recovery needs from its command: a network client of a subscription (None: no credential),
// a line for the operator, the ERROR line of a failure, and whether this is a dry run.
struct RecordRecovery {
    std::function<py::object(py::object)> client_for;
    std::function<void(const std::string &)> say;
    std::function<void(const std::string &)> fail;
    bool dry_run = false;
};

// Puts back every recorded resource that is missing, one line each; an entry goes once its resource
// is there (found, or re-created). A resource that cannot be re-created keeps its entry and gets an
// ERROR line; the others go on. Returns the number of entries left.
inline size_t record_recover(const std::string &folder, const std::string &path, const RecordRecovery &how) {
    py::dict entries = record_entries(folder, path);
    if (py::len(entries) == 0) return 0;
    py::object not_found = attr_of("azure.core.exceptions", "ResourceNotFoundError");
    py::list keys(entries.attr("keys")());
    for (py::handle key : keys) {
        py::object entry = entries[key];
        bool hub = str(entry[py::str("kind")]) == "hubConnection";
        std::string what = (hub ? "connection " : "peering ") + str(entry[py::str("name")]) + " of " +
                           (hub ? "" : "vnet ") + str(entry[py::str("parent")]) + " (" +
                           str(entry[py::str("resourceGroup")]) + " in " + str(entry[py::str("subscriptionId")]) + ")";
        if (hub) what += " to vnet " + record_connected_vnet(entry);
        what = one_log_line(what);
        guard(
            [&] {
                py::object client = how.client_for(entry[py::str("subscriptionId")]);
                if (client.is_none()) raise(PyExc_RuntimeError, "no Azure credential for its subscription");
                py::object ops = record_operations(client, entry);
                bool missing = false;
                guard_only(not_found,
                           [&] { ops.attr("get")(entry[py::str("resourceGroup")], entry[py::str("parent")],
                                                 entry[py::str("name")]); },
                           [&](py::object) { missing = true; });
                if (!missing) {
                    how.say("- recorded " + what + " is in place");
                    if (how.dry_run) return;
                } else {
                    how.say("- re-create " + what + " recorded before an interrupted change");
                    if (how.dry_run) return;
                    record_recreate(client, entry);
                }
                entries.attr("pop")(key);
                record_store(folder, path, entries);
            },
            [&](py::object e) { how.fail(what + " not re-created: " + str(e) + "; it stays recorded in " + path); });
    }
    return py::len(entries);
}

}  // namespace xvb
