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
// It is written atomically (temporary file and rename), never through a symbolic link, and holds no
// secret (resource bodies only).
#pragma once

#include "armids.hpp"
#include "armnames.hpp"
#include "azure.hpp"
#include "folders.hpp"

#include <functional>
#include <string>

namespace xvb {

// The entries of the record at `path`: an empty mapping when there is no file. A file that cannot be
// read as a record raises RuntimeError naming it (it is never overwritten then).
inline py::dict record_entries(const std::string &folder, const std::string &path) {
    std::string why = unsafe_path(folder, path);
    if (!why.empty()) raise(PyExc_RuntimeError, "record " + path + " refused: " + why);
    if (!truthy(attr_of("os.path", "exists")(path))) return py::dict();
    py::object data;
    bool ok = guard([&] { data = attr_of("json", "loads")(read_text(py::str(path))); }, [](py::object) {});
    if (!ok || !is_dict(data))
        raise(PyExc_RuntimeError, "record " + path + " cannot be read; move it away once its resources are checked");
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

inline std::string record_key(py::handle id) { return str(py::str(id).attr("lower")()); }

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

// Adds (or replaces) the entry of one resource before it is deleted.
inline void record_add(const std::string &folder, const std::string &path, const char *kind, py::handle id,
                       py::handle subscriptionId, py::handle rg, py::handle parent, py::handle name,
                       py::handle serialised) {
    py::dict entries = record_entries(folder, path);
    py::dict entry;
    entry["kind"] = kind;
    entry["id"] = id;
    entry["subscriptionId"] = subscriptionId;
    entry["resourceGroup"] = rg;
    entry["parent"] = parent;
    entry["name"] = name;
    entry["body"] = recreate_body(serialised);
    entries[py::str(record_key(id))] = entry;
    record_store(folder, path, entries);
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
        std::string what = (str(entry[py::str("kind")]) == "hubConnection" ? "connection " : "peering ") +
                           str(entry[py::str("name")]) + " of " + str(entry[py::str("parent")]) + " (" +
                           str(entry[py::str("resourceGroup")]) + " in " + str(entry[py::str("subscriptionId")]) + ")";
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
