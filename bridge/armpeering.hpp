// VNet peerings as the Azure modules handle them: the remote end of a peering, and the records of a
// peering and of a peering pair that a command stores before it deletes both ends.
#pragma once

#include "armids.hpp"

#include <functional>
#include <string>

namespace xvb {

// How a lookup says what it does: one finished line at a log level (a module's logger; a command that
// prints ignores the level).
using Say = std::function<void(int level, const std::string &text)>;
// How a name out of Azure is shown in those lines.
using Shown = std::function<std::string(py::handle)>;

// The peerings of the remote VNet (resource group, VNet name, subscription), as the caller reads
// them: listed, or embedded in one read of the VNet. None counts as no peering.
using RemotePeerings = std::function<py::object(py::object rg, py::object vnet, py::object subscription)>;

// The remote end of the peering `localPeerId`, whose remote VNet is `remoteVnetId`: the first peering
// of the remote VNet that points back at the local VNet (full ids compared without case; a peering
// without a remote VNet points nowhere). The id positions (SUB_I, RG_I, VNET_I, PEER_I) are read from
// `positions` (a class holding the constants). Says the local and expected remote parts, then the
// name found or "failed to found remote peering info".
// Returns (remote resource group, remote VNet name, remote peering name, remote peering) or four Nones.
inline py::tuple find_remote_peering(py::handle positions, py::handle remoteVnetId, py::handle localPeerId,
                                     const RemotePeerings &remote_peerings, const Say &say,
                                     const char *found_label = "  remote peering name: ",
                                     const Shown &shown = [](py::handle o) { return str(o); }) {
    auto at = [&](py::handle id, const char *pos) { return id_segment(py::str(id), positions.attr(pos)); };
    say(DEBUG, "  local subscription id: " + str(at(localPeerId, "SUB_I")));
    say(DEBUG, "  local resource group: " + str(at(localPeerId, "RG_I")));
    say(DEBUG, "  local vnet name: " + str(at(localPeerId, "VNET_I")));
    say(INFO, "  local peering name: " + shown(at(localPeerId, "PEER_I")));
    py::object remoteRg = at(remoteVnetId, "RG_I"), remoteVnet = at(remoteVnetId, "VNET_I");
    py::object remoteSub = at(remoteVnetId, "SUB_I");
    say(DEBUG, "  expected remote subscription id: " + str(remoteSub));
    say(DEBUG, "  expected remote resource group: " + str(remoteRg));
    say(DEBUG, "  expected remote vnet name: " + str(remoteVnet));

    py::str localVnetId = vnet_id_of_peering(localPeerId);
    py::object peerings = remote_peerings(remoteRg, remoteVnet, remoteSub);
    if (!peerings.is_none()) {
        for (py::handle p : peerings) {
            py::object target = p.attr("remote_virtual_network");
            if (target.is_none() || !same_arm_id(target.attr("id"), localVnetId)) continue;
            say(INFO, found_label + shown(p.attr("name")));
            return py::make_tuple(remoteRg, remoteVnet, p.attr("name"), p);
        }
    }
    say(INFO, "  failed to found remote peering info");
    return py::make_tuple(py::none(), py::none(), py::none(), py::none());
}

// The record of one peering end: its id, name, four settings and remote VNet id, plain values only,
// enough to create it again.
inline py::dict peering_record(py::handle p) {
    py::dict r;
    for (const char *key : {"id", "name", "allow_virtual_network_access", "allow_forwarded_traffic",
                            "allow_gateway_transit", "use_remote_gateways"})
        r[key] = p.attr(key);
    py::dict remote;
    py::object target = p.attr("remote_virtual_network");
    remote["id"] = target.is_none() ? py::object(py::none()) : py::object(target.attr("id"));
    r["remote_virtual_network"] = remote;
    return r;
}

// One end of a peering pair: where it lives, its name, and the SDK peering.
struct PeeringEnd {
    py::object subscription, rg, vnet, name, peering;
};

// The record of a peering pair, both ends, in the ten keys every record of a pair uses
// (localSubscriptionId ... remotePeering).
inline py::dict peering_pair(const PeeringEnd &local, const PeeringEnd &remote) {
    py::dict pair;
    pair["localSubscriptionId"] = local.subscription;
    pair["localRgName"] = local.rg;
    pair["localVnetName"] = local.vnet;
    pair["localPeeringName"] = local.name;
    pair["localPeering"] = peering_record(local.peering);
    pair["remoteSubscriptionId"] = remote.subscription;
    pair["remoteRgName"] = remote.rg;
    pair["remoteVnetName"] = remote.vnet;
    pair["remotePeeringName"] = remote.name;
    pair["remotePeering"] = peering_record(remote.peering);
    return pair;
}

}  // namespace xvb
