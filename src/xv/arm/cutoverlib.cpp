// xv.arm.cutoverlib: the Azure traffic cut-over library TrafficCutover. Its classmethods find a VNet's
// staged route tables and move the subnets onto them and back, switch gateway-route propagation,
// take peerings down and back up, switch the use of remote gateways, remove a VNet lock, derive
// gateway names, look the transit VNet up through the controller and attach spokes to security
// domains. The propagation, peering and remote-gateway steps hand back the records that undo them.
//
// Every Azure write waits for its long-running operation before the next dependent call, so a step
// reported done is done, polled at the interval Azure asks. The subscription's route tables are
// listed once per network client and direction: the discovery of every later VNet and the table
// lookups of the subnet switch use that listing, kept current with the library's own subnet moves; a
// new client or the other direction lists them anew, and a table the listing lacks is read from
// Azure. The propagation switch still reads each table right before it writes it back whole.
// Resources are matched by full resource id, case-insensitively; a name alone never selects a table,
// a peering end or a lock. The SDK clients, SurveyLib, Terraform, Quorvane,
// the configuration context, VirtualWanOps and Globals are module attributes read at call time.
#include "xvbridge.hpp"

#include "armgraph.hpp"
#include "armnames.hpp"
#include "armpeering.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.cutoverlib");

constexpr const char *MAIN = "-main-";
constexpr const char *ORG_TAG = "Org_RT";
constexpr const char *ORG_PREFIX = "org_";
constexpr const char *NETAPP = "Microsoft.Netapp/volumes";
constexpr const char *GATEWAY_SUBNET = "GatewaySubnet";
constexpr const char *REVERT_SPOKE_FRAGMENT = "quorvane-spoke";
constexpr const char *LOCK_NAMESPACE = "Microsoft.Network";
constexpr const char *LOCK_TYPE = "virtualNetworks";

// ---- resource ids -------------------------------------------------------------------------------

// Segment `index` (a SurveyLib position such as "SUB_I", read at call time) of a resource id.
py::object segment(py::handle id, const char *index) {
    return xvb::id_segment(py::str(id), mod("SurveyLib").attr(index));
}
py::object rg_of(py::handle resource) { return xvb::id_resource_group(resource.attr("id")); }

std::string lower(py::handle o) { return S(py::str(o).attr("lower")()); }

// "name:resource group", the reference of a staged route table.
std::string table_ref(py::handle table) { return S(table.attr("name")) + ":" + S(rg_of(table)); }

// The last segment of the id of the table a subnet is on ("" when it is on none).
std::string table_name_of(py::handle subnet) {
    py::object rt = subnet.attr("route_table");
    if (rt.is_none()) return "";
    return S(xvb::id_segment(py::str(rt.attr("id")), py::int_(-1)));
}

// True when one of the table's subnets belongs to the VNet (full VNet id, any case).
bool serves_vnet(py::handle table, py::handle vnet) {
    py::object subnets = table.attr("subnets");
    if (subnets.is_none()) return false;
    const std::string prefix = lower(vnet.attr("id")) + "/subnets/";
    for (py::handle ref : subnets)
        if (lower(ref.attr("id")).rfind(prefix, 0) == 0) return true;
    return false;
}

// ---- SDK clients and helpers --------------------------------------------------------------------

// The network client of a credential's subscription.
py::object network_client(py::handle cred) { return xvb::network_client(self_module(), cred); }

// The configuration context's credential of a subscription, or None.
py::object credential_of(py::handle subscription) {
    return mod("ConfigContext")().attr("generateAzureCredential")(subscription);
}

// Starts the long-running operation `method` of the operations group `ops` and waits for its end; its
// failure raises. Polled at the interval Azure asks; the resource is not read back afterwards.
template <class... A> void await(py::handle ops, const char *method, A &&...args) {
    xvb::await_poller(ops.attr(method)(std::forward<A>(args)..., "polling"_a = xvb::arm_await_polling(ops)));
}

bool not_found(py::handle exc) {
    return py::isinstance(exc, xvb::attr_of("azure.core.exceptions", "ResourceNotFoundError"));
}

// The skip tests shared by the peering operations: controller-made peerings and hub peerings.
bool skipped_peering(py::handle peering, py::handle exclude) {
    py::object name = peering.attr("name");
    if (!exclude.is_none() && xvb::truthy(name.attr("startswith")(exclude))) {
        log().info("  controller created peering " + S(name) + " -- skipped");
        return true;
    }
    py::object hub = mod("VirtualWanOps").attr("getVHubNameFromPeering")(peering.attr("remote_virtual_network").attr("id"));
    if (!hub.is_none()) {
        log().info("  virtual hub connection " + S(name) + " -- skipped");
        return true;
    }
    return false;
}

// The VNet's peerings an operation goes through, after the operation's heading line; None (with
// "No peering found") when it has none.
py::object peerings_to_handle(py::handle vnet, const char *heading) {
    log().info(heading);
    py::object peerings = vnet.attr("virtual_network_peerings");
    if (peerings.is_none() || py::len(peerings) == 0) {
        log().info("  No peering found");
        return py::none();
    }
    return peerings;
}

// ---- discovery ----------------------------------------------------------------------------------

bool is_expected_vpc_prefix(py::object /*cls*/, py::object ip, py::object prefixes) {
    py::object network = mod("ipaddress").attr("ip_network")(ip);
    for (py::handle allowed : prefixes) {
        // networks of different IP versions never contain each other
        if (!py::object(allowed.attr("version")).equal(network.attr("version"))) continue;
        if (xvb::truthy(network.attr("subnet_of")(allowed))) return true;
    }
    return false;
}

py::list discover_vpc_cidr(py::object cls, py::object vnet, py::object yaml) {
    py::list out;
    py::object allowed = yaml[py::str("allow_vnet_cidrs")];
    for (py::handle prefix : vnet.attr("address_space").attr("address_prefixes"))
        if (xvb::truthy(cls.attr("isExpectedVpcPrefix")(prefix, allowed))) out.append(prefix);
    return out;
}

void discover_subnet_association(py::object /*cls*/, py::object rtb, py::object assocs) {
    py::object subnets = rtb.attr("subnets");
    if (subnets.is_none()) return;
    for (py::handle s : subnets) assocs.attr("append")(s);
}

bool is_main_rtb(py::object /*cls*/, py::object vnet, py::object rtb) {
    const std::string name = S(vnet.attr("name"));
    for (const char *n : {"1", "2"})
        if (lower(rtb.attr("id")) == lower(py::str(xvb::route_table_id_in(vnet, name + MAIN + n)))) return true;
    return false;
}

// ---- the route-table listing of a network client ----------------------------------------------
//
// One record per network client (weakly held, so it ends with the client): {"revert": direction
// of the discovery that listed, "tables": the listed models, "by_id": lower-case id -> model}.

py::object listings() { return mod("_route_table_listings"); }

py::object listing_of(py::handle client) {
    py::object found = py::none();
    xvb::guard_only(xvb::builtin("TypeError"), [&] { found = listings().attr("get")(client); }, [](py::object) {});
    return found;
}

void forget_listing(py::handle client) {
    xvb::guard_only(xvb::builtin("TypeError"), [&] { listings().attr("pop")(client, py::none()); }, [](py::object) {});
}

// The subscription's route tables: the client's listing when one was made in this direction, else
// a new listing, kept for the client (a client that cannot be held weakly keeps none).
py::list route_table_listing(py::handle client, bool backwards) {
    py::object record = listing_of(client);
    if (!record.is_none() && py::object(record[py::str("revert")]).equal(py::bool_(backwards)))
        return record[py::str("tables")];
    py::list tables = xvb::builtin("list")(client.attr("route_tables").attr("list_all")());
    py::dict by_id;
    for (py::handle t : tables) by_id[py::str(lower(t.attr("id")))] = t;
    py::dict fresh;
    fresh["revert"] = py::bool_(backwards);
    fresh["tables"] = tables;
    fresh["by_id"] = by_id;
    xvb::guard_only(xvb::builtin("TypeError"), [&] { listings()[client] = fresh; }, [](py::object) {});
    return tables;
}

// The route table `name` of the VNet's resource group: from the client's listing, else (no listing,
// or a table it lacks) read from Azure; `read` keeps what this call read already. Errors of the read
// reach the caller.
py::object find_route_table(py::handle client, py::handle vnet, py::handle rg, py::handle name, py::dict &read) {
    py::str id(lower(py::str(xvb::route_table_id_in(vnet, S(name)))));
    py::object record = listing_of(client);
    if (!record.is_none()) {
        py::dict by_id = record[py::str("by_id")];
        if (by_id.contains(id)) return by_id[id];
    }
    if (read.contains(id)) return read[id];
    py::object table = client.attr("route_tables").attr("get")(rg, name);
    read[id] = table;
    return table;
}

// After a subnet moved from the table `before_id` ("" for none) to `target` (None for none): the
// listing's subnet references follow, so a later discovery sees what a new listing would show.
void note_subnet_move(py::handle client, py::handle subnet, const std::string &before_id, py::handle target) {
    py::object record = listing_of(client);
    if (record.is_none()) return;
    py::dict by_id = record[py::str("by_id")];
    const std::string subnet_id = lower(subnet.attr("id"));
    if (!before_id.empty() && by_id.contains(py::str(before_id))) {
        py::object old = by_id[py::str(before_id)];
        py::object refs = old.attr("subnets");
        if (!refs.is_none()) {
            py::list kept;
            for (py::handle ref : refs)
                if (lower(ref.attr("id")) != subnet_id) kept.append(ref);
            old.attr("subnets") = kept;
        }
    }
    if (target.is_none()) return;
    py::str target_id(lower(target.attr("id")));
    if (!by_id.contains(target_id)) return;
    py::object table = by_id[target_id];
    if (table.attr("subnets").is_none()) table.attr("subnets") = py::list();
    // a bare reference: the listed table must not hold the subnet model that holds the table
    table.attr("subnets").attr("append")(py::type::of(subnet)("id"_a = subnet.attr("id")));
}

py::list discover_routing_table(py::object cls, py::object network_client, py::object revert, py::object vnet,
                                py::object rtb_target_rtb_map) {
    const bool backwards = xvb::truthy(revert);
    py::list tables = route_table_listing(network_client, backwards);
    py::dict by_name;
    for (py::handle t : tables) by_name[t.attr("name")] = t;
    const std::string vnet_rg = lower(rg_of(vnet));

    py::list staged;
    for (py::handle table : tables) {
        if (xvb::truthy(cls.attr("isMainRtb")(vnet, table))) {
            staged.append(table_ref(table));
            continue;
        }
        py::object tags = table.attr("tags");
        if (tags.is_none() || !xvb::truthy(tags.attr("__contains__")(ORG_TAG))) continue;
        py::object value = tags[py::str(ORG_TAG)];
        if (!xvb::truthy(py::str(value).attr("startswith")(ORG_PREFIX))) {
            log().alert("cannot find org_<routingTableId> in the Org_RT tag of new route table " + S(table.attr("id")));
            continue;
        }
        py::object original = py::str(value)[py::slice(4, static_cast<py::ssize_t>(py::len(value)), 1)];
        if (!backwards) {
            if (!by_name.contains(original)) continue;
            if (!serves_vnet(by_name[original], vnet)) continue;
        } else if (!serves_vnet(table, vnet)) {
            continue;
        }
        // the subnet switch and the propagation switch address tables in the VNet's resource group
        if (lower(rg_of(table)) != vnet_rg) {
            log().alert("copy " + S(table.attr("id")) + " is not in resource group " + S(rg_of(vnet)) + " -- skipped");
            continue;
        }
        if (!backwards) rtb_target_rtb_map[original] = table.attr("name");
        else rtb_target_rtb_map[table.attr("name")] = original;
        staged.append(table_ref(table));
    }
    return staged;
}

// ---- subnet association switch ------------------------------------------------------------------

std::string underscored(const std::string &text) {
    return S(py::str(text).attr("replace")(".", "_"));
}

py::dict association_record(py::handle vnet, py::handle subnet, py::handle target, const std::string &table_ref_text,
                            py::handle provider) {
    const std::string vnet_name = S(vnet.attr("name"));
    py::dict r;
    r["vnet_name"] = vnet.attr("name");
    r["subnet_id"] = subnet.attr("id");
    r["subnet_ref"] = "azurerm_subnet." + underscored(vnet_name + "_" + S(subnet.attr("name"))) + ".id";
    r["route_table_id"] = target.attr("id");
    r["route_table_ref"] = table_ref_text;
    r["rname"] = underscored(vnet_name + "_" + S(subnet.attr("name")) + "_" + S(target.attr("name")));
    r["provider"] = provider;
    return r;
}

bool delegated_to_netapp(py::handle subnet) {
    py::object delegations = subnet.attr("delegations");
    if (delegations.is_none()) return false;
    for (py::handle d : delegations)
        if (S(d.attr("service_name")) == NETAPP) return true;
    return false;
}

bool is_spoke_subnet(const std::string &name) {
    for (py::handle fragment : mod("SurveyLib").attr("quorvaneSpokeSubnetNames"))
        if (name.find(S(fragment)) != std::string::npos) return true;
    return false;
}

// A subnet the switch never moves: the gateway subnet and a subnet delegated to NetApp volumes.
bool skipped_subnet(py::handle subnet, const std::string &name) {
    if (name == GATEWAY_SUBNET) {
        log().info("  found Azure " + name + " -- skipped ");
        return true;
    }
    if (delegated_to_netapp(subnet)) {
        log().info("  " + name + " delegated to " + NETAPP + " -- skipped");
        return true;
    }
    return false;
}

// The subnet switch of one VNet: the VNet, its client and the tables the subnets go to, gathered
// once; each step moves one subnet (forward onto the staged tables, or back onto the originals).
class SubnetSwitch {
  public:
    SubnetSwitch(py::object cls, py::object client, py::object vnet, py::object rtb_map)
        : cls_(std::move(cls)), client_(std::move(client)), vnet_(std::move(vnet)), rtb_map_(std::move(rtb_map)),
          rg_(rg_of(vnet_)), vnet_name_obj_(vnet_.attr("name")), vnet_name_(S(vnet_name_obj_)),
          subnets_api_(client_.attr("subnets")) {}

    // The VNet's subnets, as Azure lists them now.
    py::list list_subnets() { return xvb::builtin("list")(subnets_api_.attr("list")(rg_, vnet_name_obj_)); }

    // The pre-stage default table of the VNet (when the YAML names one), the table a subnet on a main
    // table goes back to; a table that does not exist leaves subnets without a table.
    void find_default_table(py::object setting) {
        if (!setting.is_none()) {
            default_name_ = S(xvb::prestage_table_name(vnet_name_obj_, setting));
            xvb::guard([&] { default_table_ = lookup(py::str(default_name_)); },
                       [&](py::object e) {
                           log().info("  **Alert** " + default_name_ + " not found");
                           log().debug("  **Alert** " + S(e));
                       });
        }
        default_id_ = default_name_.empty() ? "" : lower(py::str(xvb::route_table_id_in(vnet_, default_name_)));
    }

    // The subscription's record the Terraform associations name their provider by.
    void use_subscription_info(py::object info) { info_ = std::move(info); }

    // Moves one subnet forward: a subnet without a table or on the default table goes onto the main
    // tables in turn, one on a copied table onto its copy. False ends the switch of the whole VNet (a
    // main table that cannot be read).
    bool switch_forward(py::object subnet, const std::string &name) {
        const bool has_table = !subnet.attr("route_table").is_none();
        const bool on_default =
            has_table && !default_id_.empty() && lower(subnet.attr("route_table").attr("id")) == default_id_;
        if (!has_table || on_default) return associate_to_main(subnet, name);
        if (is_spoke_subnet(name)) {
            log().info("  spoke gw subnet " + name + " -- skipped");
            return true;
        }
        switch_to_copy(subnet, name, table_name_of(subnet));
        return true;
    }

    // Moves one subnet back: a subnet on a main table goes onto the default table (or none), one on a
    // copy onto its original.
    void switch_back(py::object subnet, const std::string &name) {
        if (subnet.attr("route_table").is_none()) {
            log().alert("Subnet " + name + " without route table detected during revert traffic -- skipped");
            return;
        }
        if (name.find(REVERT_SPOKE_FRAGMENT) != std::string::npos) {
            log().info("  spoke gw subnet " + name + " -- skipped");
            return;
        }
        const std::string current = table_name_of(subnet);
        if (current.rfind(vnet_name_ + MAIN, 0) == 0) {
            log().info("  re-associate " + name + " from " + current + " to " +
                       (default_table_.is_none() ? std::string("None") : default_name_));
            move(subnet, default_table_);
            return;
        }
        py::object original_name, target;
        if (!switch_target(name, current, name + " is using a route table " + current + " that has not been copied",
                           original_name, target))
            return;
        move(subnet, target);
    }

  private:
    // A route table of the VNet's resource group by name (the client's listing, else read once).
    py::object lookup(py::handle name) { return find_route_table(client_, vnet_, rg_, name, read_); }

    // The table the map sends the subnet's table `current` to: its name and model, and the "switch" line.
    // A table the map lacks is the alert `untracked` (" -- skipped" added), one that cannot be read an
    // ERROR; both answer false.
    bool switch_target(const std::string &name, const std::string &current, const std::string &untracked,
                       py::object &mapped_name, py::object &target) {
        if (!xvb::truthy(rtb_map_.attr("__contains__")(current))) {
            log().alert(untracked + " -- skipped");
            return false;
        }
        mapped_name = rtb_map_[py::str(current)];
        if (!xvb::guard([&] { target = lookup(mapped_name); }, [&](py::object e) { log().fault(S(e)); })) return false;
        log().info("  switch " + name + " from " + current + " to " + S(mapped_name));
        return true;
    }

    // Puts the subnet onto the next main table (the two alternate).
    bool associate_to_main(py::object subnet, const std::string &name) {
        const long index = counter_ % 2;
        const std::string target_name = vnet_name_ + MAIN + std::to_string(index + 1);
        ++counter_;
        py::object target;
        if (!xvb::guard([&] { target = lookup(py::str(target_name)); }, [&](py::object e) { log().fault(S(e)); }))
            return false;
        log().info("  associate " + name + " to " + target_name);
        write_association(subnet, target,
                          "module." + vnet_name_ + ".azurerm_route_table_quorvane_managed_main[" +
                              std::to_string(index) + "].id");
        move(subnet, target);
        return true;
    }

    // Puts the subnet onto the copy of the table it is on; a table without a copy is an alert.
    void switch_to_copy(py::object subnet, const std::string &name, const std::string &current) {
        py::object copy_name, target;
        if (!switch_target(name, current, name + " associated to " + current + " not copied", copy_name, target))
            return;
        write_association(subnet, target,
                          "module." + vnet_name_ + ".azurerm_route_table_quorvane_managed[\"" + S(copy_name) + "\"].id");
        move(subnet, target);
    }

    // The Terraform record of the subnet's new association, `ref` the table's reference in the module.
    void write_association(py::handle subnet, py::handle target, const std::string &ref) {
        mod("Terraform").attr("createSubnetAssociationTf")(
            association_record(vnet_, subnet, target, ref, info_[py::str("alias")]));
    }

    // Sets the subnet's table (None for none) and, unless a dry run, writes the subnet and waits; the
    // client's listing follows the move, or is dropped when the write failed.
    void move(py::object subnet, py::object target) {
        py::object before = subnet.attr("route_table");
        const std::string before_id = before.is_none() ? "" : lower(before.attr("id"));
        subnet.attr("route_table") = target;
        if (dry_run(cls_)) return;
        try {
            await(subnets_api_, "begin_create_or_update", rg_, vnet_name_obj_, subnet.attr("name"), subnet);
        } catch (...) {
            // whether the subnet moved is unknown now: the next discovery lists anew
            forget_listing(client_);
            throw;
        }
        note_subnet_move(client_, subnet, before_id, target);
    }

    py::object cls_, client_, vnet_, rtb_map_, rg_, vnet_name_obj_;
    std::string vnet_name_;
    py::object subnets_api_;
    py::object info_ = py::none();
    py::dict read_;  // tables this switch read from Azure, by lower-case id
    long counter_ = 0;
    std::string default_name_, default_id_;
    py::object default_table_ = py::none();
};

// Moves every subnet of the VNet onto its staged table, or back (revert), writing the Terraform
// association of each forward move.
void update_subnet_association(py::object cls, py::object yaml, py::object revert, py::object network_client,
                               py::object vnet, py::object rtb_target_rtb_map) {
    log().info("- Switch subnet to route-table association");
    SubnetSwitch change(cls, network_client, vnet, rtb_target_rtb_map);
    py::list subnets = change.list_subnets();
    change.find_default_table(yaml[py::str("default_route_table")]);
    py::object subscription = yaml[py::str("subscriptionId")];  // required, as the writer's caller expects
    (void)subscription;
    change.use_subscription_info(yaml[py::str("subscriptionInfo")]);
    const bool backwards = xvb::truthy(revert);

    for (py::handle item : subnets) {
        py::object subnet = py::reinterpret_borrow<py::object>(item);
        const std::string name = S(subnet.attr("name"));
        if (skipped_subnet(subnet, name)) continue;
        if (!backwards) {
            if (!change.switch_forward(subnet, name)) return;
        } else {
            change.switch_back(subnet, name);
        }
    }
}

// ---- gateway-route propagation ------------------------------------------------------------------

// A failed read or update of a table's propagation: INFO for a table that does not exist, ERROR else.
void propagation_failed(py::handle table_name, py::object e) {
    if (not_found(e)) {
        log().info("  **Alert** " + S(table_name) + " not found");
        log().debug("  **Alert** " + S(e));
    } else {
        log().fault("propagation of " + S(table_name) + " not changed: " + S(e));
    }
}

std::string propagation_line(bool disable, py::handle table_name) {
    return std::string(disable ? "  disable" : "  enable") + " propagate-gateway-route in " + S(table_name);
}

py::list set_disable_all_propagation(py::object cls, py::object args, py::object network_client, py::object vnet,
                                     py::object staged, py::object rtb_target_rtb_map, py::object disable_flag) {
    log().info(xvb::truthy(disable_flag) ? "- Disable propagate-gateway-route in UDR route table"
                                         : "- Enable propagate-gateway-route in UDR route table");
    py::list out;
    const std::string rg = S(rg_of(vnet));
    auto one = [&](py::handle table_name) {
        py::object record = cls.attr("setDisableRoutingTablePropagation")(network_client, vnet, table_name, disable_flag);
        if (!record.is_none()) out.append(record);
    };
    for (const char *n : {"1", "2"}) {
        py::str name(S(vnet.attr("name")) + MAIN + n);
        if (xvb::truthy(staged.attr("__contains__")(py::str(S(name) + ":" + rg)))) one(name);
    }
    const bool forward = py::object(args.attr("revert")).equal(py::bool_(false));
    for (py::handle key : xvb::builtin("list")(rtb_target_rtb_map)) {
        if (forward) one(py::object(rtb_target_rtb_map[key]));
        else one(key);
    }
    return out;
}

py::object set_disable_propagation(py::object cls, py::object network_client, py::object vnet, py::object rtb_name,
                                   py::object disable_flag) {
    py::object rg = rg_of(vnet);
    py::object route_tables = network_client.attr("route_tables");
    py::object table;
    if (!xvb::guard([&] { table = route_tables.attr("get")(rg, rtb_name); },
                    [&](py::object e) { propagation_failed(rtb_name, e); }))
        return py::none();
    if (py::object(table.attr("disable_bgp_route_propagation")).equal(disable_flag)) return py::none();
    table.attr("disable_bgp_route_propagation") = disable_flag;
    log().info(propagation_line(xvb::truthy(disable_flag), rtb_name));
    if (!dry_run(cls) &&
        !xvb::guard([&] { await(route_tables, "begin_create_or_update", rg, rtb_name, table); },
                    [&](py::object e) { propagation_failed(rtb_name, e); }))
        return py::none();
    py::dict record;
    record["vnet"] = vnet.attr("name");
    record["resource_group"] = rg;
    record["route_table_name"] = rtb_name;
    record["disable_bgp_route_propagation"] = py::bool_(!xvb::truthy(disable_flag));
    return record;
}

void restore_propagation(py::object cls, py::object network_client, py::object rtb_prop_list) {
    log().info("- Restore propagate-gateway-route in UDR route table");
    py::object route_tables = network_client.attr("route_tables");
    for (py::handle record : rtb_prop_list) {
        py::object rg = record[py::str("resource_group")];
        py::object name = record[py::str("route_table_name")];
        // the value the table held before the switch; records without it restore propagation on
        py::object value = xvb::get(record, "disable_bgp_route_propagation", py::bool_(false));
        py::object table;
        if (!xvb::guard([&] { table = route_tables.attr("get")(rg, name); },
                        [&](py::object e) { propagation_failed(name, e); }))
            continue;
        table.attr("disable_bgp_route_propagation") = value;
        log().info(propagation_line(xvb::truthy(value), name));
        if (!dry_run(cls))
            xvb::guard([&] { await(route_tables, "begin_create_or_update", rg, name, table); },
                       [&](py::object e) { propagation_failed(name, e); });
    }
}

// ---- gateway check and gateway names ------------------------------------------------------------

// The Resource Graph's answer to a query over the credential's subscription.
py::object get_resources(py::object /*cls*/, py::object str_query, py::object cred) {
    return xvb::graph_resources(self_module(), str_query, cred);
}

// Whether the VNet has a gateway of the type in its gateway subnet, by a Resource Graph query; a VNet
// id the query text cannot hold (a quote or a backslash) is an ERROR and answers false, unsent.
bool is_vnet_with_vng(py::object cls, py::object cred, py::object vnet, py::object vng_type) {
    const std::string name = S(vnet.attr("name"));
    std::string query;
    if (!xvb::guard_only(PyExc_ValueError,
                         [&] { query = xvb::gateway_query(xvb::gateway_subnet_id(vnet), xvb::GATEWAY_TYPE); },
                         [&](py::object e) { log().fault(S(e)); }))
        return false;
    py::object answer = cls.attr("getResources")(query, cred);
    if (py::object(answer.attr("total_records")).equal(py::int_(0))) {
        log().info("- vnet " + name + " has no VNG");
        return false;
    }
    for (py::handle row : answer.attr("data")) {
        if (xvb::truthy(row.attr("__contains__")("properties_gatewayType")) &&
            py::object(row[py::str("properties_gatewayType")]).equal(vng_type)) {
            log().info("- vnet " + name + " has VNG - " + S(vng_type));
            return true;
        }
    }
    log().info("- vnet " + name + " has VNG but NOT type " + S(vng_type));
    return false;
}

py::object deduce_gw_name(py::object /*cls*/, py::object name_map, py::object vpc_id, py::object vpc_name,
                          py::object account_id) {
    py::str key(S(vpc_id) + "-" + S(account_id));
    if (xvb::truthy(name_map.attr("__contains__")(key))) return name_map[key];
    return py::str(S(vpc_name) + "-" + S(account_id) + "-gw");
}

py::str deduce_gw_name_with_subnet_cidr(py::object cls, py::object region_id, py::object cidr) {
    py::object address = py::str(cidr).attr("split")("/")[py::int_(0)];
    py::list parts = address.attr("split")(".");
    py::object short_form = cls.attr("region")[region_id];
    std::string hex;
    for (int i = 0; i < 4; ++i)
        hex += S(xvb::builtin("format")(xvb::builtin("int")(parts[py::int_(i)]), "02x"));
    return py::str("azu-" + S(short_form) + "-" + hex + "-gw");
}

py::str deduce_transit_name_with_region(py::object cls, py::object region_id) {
    return py::str("azu-" + S(cls.attr("region")[region_id]) + "-transit-gw");
}

// ---- peerings -----------------------------------------------------------------------------------

// The remote end of a peering: (resource group, VNet name, peering name, peering) of the remote VNet's
// peering that points back at the local VNet, or four Nones. The remote VNet's peerings are listed
// with the configuration context's credential of the remote subscription.
py::tuple get_remote_peering(py::object /*cls*/, py::object /*cred*/, py::object remote_vnet_id, py::object local_peer_id) {
    auto remote_peerings = [](py::object rg, py::object vnet, py::object subscription) -> py::object {
        py::object client = network_client(credential_of(subscription));
        return xvb::builtin("list")(client.attr("virtual_network_peerings").attr("list")(rg, vnet));
    };
    return xvb::find_remote_peering(mod("SurveyLib"), remote_vnet_id, local_peer_id, remote_peerings,
                                    [](int level, const std::string &text) { log().log(level, text); });
}

py::list delete_peerings(py::object cls, py::object subscription_id, py::object vnet, py::object local_client,
                         py::object exclude) {
    const xvb::Log lg = log();
    py::list out;
    if (local_client.is_none()) {
        py::object cred = credential_of(subscription_id);
        if (cred.is_none()) {
            lg.fault("Cannot delete peering. Missing credential for subscription " + S(subscription_id));
            return out;
        }
        local_client = network_client(cred);
    }
    py::object rg = rg_of(vnet);
    py::object vnet_name = vnet.attr("name");
    py::object peerings = peerings_to_handle(vnet, "- Delete peerings");
    if (peerings.is_none()) return out;
    py::object local_api = local_client.attr("virtual_network_peerings");
    for (py::handle listed : peerings) {
        if (skipped_peering(listed, exclude)) continue;
        py::object name = listed.attr("name");
        py::object remote_api, remote_rg, remote_vnet, remote_name;
        bool recorded = false;
        xvb::guard(
            [&] {
                py::object peering = local_api.attr("get")(rg, vnet_name, name);
                py::object target = peering.attr("remote_virtual_network").attr("id");
                py::object remote_sub = segment(target, "SUB_I");
                py::object remote_cred = credential_of(remote_sub);
                if (remote_cred.is_none()) {
                    lg.fault("Cannot delete peering. Missing credential for remote subscription " + S(remote_sub));
                    return;
                }
                remote_api = network_client(remote_cred).attr("virtual_network_peerings");
                py::tuple found = cls.attr("getRemotePeering")(remote_cred, target, peering.attr("id"));
                if (found[3].is_none()) {
                    lg.fault("remote end of peering " + S(name) + " not found -- peering kept");
                    return;
                }
                remote_rg = found[0];
                remote_vnet = found[1];
                remote_name = found[2];
                out.append(xvb::peering_pair({subscription_id, rg, vnet_name, name, peering},
                                             {remote_sub, remote_rg, remote_vnet, remote_name, found[3]}));
                recorded = true;
            },
            [&](py::object e) { lg.fault(S(e)); });
        if (!recorded) continue;

        lg.info("  delete peering " + S(name));
        if (!dry_run(cls))
            xvb::guard([&] { await(local_api, "begin_delete", rg, vnet_name, name); },
                       [&](py::object e) { lg.fault("Failed to delete peering " + S(name) + " -" + S(e)); });
        lg.info("  delete peering " + S(remote_name));
        if (!dry_run(cls))
            xvb::guard([&] { await(remote_api, "begin_delete", remote_rg, remote_vnet, remote_name); },
                       [&](py::object e) { lg.fault("Failed to delete peering " + S(remote_name) + " -" + S(e)); });
    }
    return out;
}

// Re-creates one end of a pair; an end whose subscription has no credential is reported and left.
void add_peering_end(py::handle cls, py::handle record, const char *side) {
    const xvb::Log lg = log();
    auto key = [&](const char *field) { return py::object(record[py::str(std::string(side) + field)]); };
    py::object sub = key("SubscriptionId"), rg = key("RgName"), vnet = key("VnetName"), name = key("PeeringName");
    py::object cred = credential_of(sub);
    lg.info("  add " + std::string(side) + " peering " + S(name) + " to " + S(vnet));
    if (cred.is_none()) {
        lg.fault("Cannot add peering " + S(name) + ". Missing credential for subscription " + S(sub));
        return;
    }
    py::object api = network_client(cred).attr("virtual_network_peerings");
    if (!dry_run(cls))
        xvb::guard([&] { await(api, "begin_create_or_update", rg, vnet, name, key("Peering")); },
                   [&](py::object e) { lg.fault("Failed to add peering " + S(name) + " -" + S(e)); });
}

void add_peerings(py::object cls, py::object pair_list) {
    log().info("- Restore peerings");
    if (py::len(pair_list) == 0) {
        log().info("  no peering found");
        return;
    }
    for (py::handle record : pair_list) {
        add_peering_end(cls, record, "local");
        add_peering_end(cls, record, "remote");
    }
}

py::list disable_use_remote_gw(py::object cls, py::object subscription_id, py::object client, py::object vnet,
                               py::object exclude) {
    const xvb::Log lg = log();
    py::list out;
    py::object rg = rg_of(vnet);
    py::object vnet_name = vnet.attr("name");
    py::object peerings = peerings_to_handle(vnet, "- Disable use_remote_gateways in peerings");
    if (peerings.is_none()) return out;
    py::object api = client.attr("virtual_network_peerings");
    for (py::handle listed : peerings) {
        if (skipped_peering(listed, exclude)) continue;
        py::object name = listed.attr("name");
        py::object peering, sub_record;
        if (!xvb::guard(
                [&] {
                    peering = api.attr("get")(rg, vnet_name, name);
                    if (py::object(peering.attr("use_remote_gateways")).equal(py::bool_(true)))
                        sub_record = xvb::peering_record(peering);
                },
                [&](py::object e) { lg.alert(S(e)); }))
            continue;
        if (!sub_record) continue;
        lg.info("  disable use_remote_gateways in peering " + S(name));
        peering.attr("use_remote_gateways") = py::bool_(false);
        if (!dry_run(cls) &&
            !xvb::guard([&] { await(api, "begin_create_or_update", rg, vnet_name, name, peering); },
                        [&](py::object e) {
                            lg.fault("use_remote_gateways of peering " + S(name) + " not changed: " + S(e));
                        }))
            continue;
        py::dict record;
        record["localSubscriptionId"] = subscription_id;
        record["localRgName"] = rg;
        record["localVnetName"] = vnet_name;
        record["localPeeringName"] = name;
        record["localPeering"] = sub_record;
        out.append(record);
    }
    return out;
}

void restore_use_remote_gw(py::object cls, py::object client, py::object prop_list) {
    const xvb::Log lg = log();
    lg.info("- Restore use_remote_gateways in peering");
    if (py::len(prop_list) == 0) {
        lg.info("  no peering needs to be restored");
        return;
    }
    py::object api = client.attr("virtual_network_peerings");
    for (py::handle record : prop_list) {
        py::object rg = record[py::str("localRgName")];
        py::object name = record[py::str("localPeeringName")];
        py::object vnet_name = record[py::str("localVnetName")];
        py::object value = record[py::str("localPeering")][py::str("use_remote_gateways")];
        py::object peering;
        if (!xvb::guard([&] { peering = api.attr("get")(rg, vnet_name, name); }, [&](py::object e) { lg.alert(S(e)); }))
            continue;
        lg.info("  set use_remote_gateways to " + S(value) + " in " + S(name));
        peering.attr("use_remote_gateways") = value;
        if (!dry_run(cls))
            xvb::guard([&] { await(api, "begin_create_or_update", rg, vnet_name, name, peering); },
                       [&](py::object e) {
                           lg.fault("use_remote_gateways of peering " + S(name) + " not changed: " + S(e));
                       });
    }
}

// ---- VNet lock ----------------------------------------------------------------------------------

void delete_vnet_lock(py::object cls, py::object cred, py::object vnet) {
    const xvb::Log lg = log();
    if (cred.is_none() || vnet.is_none()) return;
    py::object name = vnet.attr("name");
    lg.info("- Delete vnet lock in " + S(name));
    py::object sub = cred.attr("getSubId")();
    if (!xvb::same_arm_id(sub, segment(vnet.attr("id"), "SUB_I"))) {
        lg.fault("credential of subscription " + S(sub) + " does not hold vnet " + S(vnet.attr("id")) +
                 " -- lock not deleted");
        return;
    }
    py::object locks = xvb::arm_client(self_module(), "ManagementLockClient", cred.attr("getSPC")(), sub)
                           .attr("management_locks");
    py::object rg = rg_of(vnet);
    xvb::guard(
        [&] {
            py::object first = xvb::builtin("next")(
                xvb::builtin("iter")(locks.attr("list_at_resource_level")(rg, LOCK_NAMESPACE, "", LOCK_TYPE, name)),
                py::none());
            if (first.is_none()) {
                lg.info("  no vnet lock found");
                return;
            }
            lg.info("  delete lock " + S(first.attr("name")));
            if (!dry_run(cls))
                locks.attr("delete_at_resource_level")(rg, LOCK_NAMESPACE, "", LOCK_TYPE, name, first.attr("name"));
        },
        [&](py::object e) {
            // the service's text as it is, then which VNet's lock stays
            lg.fault(S(e));
            lg.fault("lock of VNet " + S(name) + " in resource group " + S(rg) + " not removed");
        });
}

// ---- transit lookup and security domains --------------------------------------------------------

py::tuple get_transit_vnet(py::object /*cls*/, py::object url, py::object cid, py::object gw_name) {
    const xvb::Log lg = log();
    const py::tuple nothing = py::make_tuple(py::none(), py::none());
    lg.info("- Lookup transit gw account and vnet info");
    py::object quorvane = mod("Quorvane");

    bool refused = false;
    py::list gateways;
    bool ok = xvb::guard(
        [&] {
            py::object body = quorvane.attr("list_gateway_info")("api_endpoint_url"_a = url, "CID"_a = cid,
                                                                 "vpc_access_account_name"_a = "")
                                  .attr("json")();
            if (py::object(body[py::str("return")]).equal(py::bool_(false))) {
                refused = true;
                return;
            }
            for (py::handle entry : body[py::str("results")]) {
                if (!py::object(entry[py::str("gw_name")]).equal(gw_name)) continue;
                py::dict match;
                match["account_name"] = entry[py::str("account_name")];
                match["vnet_id"] = entry[py::str("vpc_id")];
                gateways.append(match);
            }
        },
        [](py::object) {});
    if (refused) {
        lg.fault("Failed to get gateway info from controller");
        return nothing;
    }
    if (!ok || py::len(gateways) == 0) {
        lg.fault("No account info for transit gateway " + S(gw_name) + " found in controller");
        return nothing;
    }
    py::object account_name = gateways[0][py::str("account_name")];
    py::object vnet_id = gateways[0][py::str("vnet_id")];
    py::list parts = py::str(vnet_id).attr("split")(":");
    if (py::len(parts) < 2) {
        lg.fault("vpc_id " + S(vnet_id) + " of transit gateway " + S(gw_name) + " names no resource group");
        return nothing;
    }
    py::object vnet_name = parts[0], rg_name = parts[1];

    py::list subscriptions;
    ok = xvb::guard(
        [&] {
            py::object body =
                quorvane.attr("list_accounts")("api_endpoint_url"_a = url, "CID"_a = cid, "iam_based"_a = "false")
                    .attr("json")();
            if (py::object(body[py::str("return")]).equal(py::bool_(false))) {
                refused = true;
                return;
            }
            for (py::handle entry : body[py::str("results")][py::str("account_list")])
                if (py::object(entry[py::str("account_name")]).equal(account_name))
                    subscriptions.append(entry[py::str("arm_subscription_id")]);
        },
        [](py::object) {});
    if (refused) {
        lg.fault("Failed to get account info from controller");
        return nothing;
    }
    if (!ok || py::len(subscriptions) == 0) {
        lg.fault("Failed to identify Azure account info for " + S(account_name));
        return nothing;
    }
    py::object cred = credential_of(subscriptions[0]);
    if (cred.is_none()) {
        lg.fault("Missing credential for subscription " + S(subscriptions[0]) + " of transit gateway " + S(gw_name));
        return nothing;
    }
    py::object vnet = network_client(cred).attr("virtual_networks").attr("get")(rg_name, vnet_name);
    lg.info("  " + S(gw_name) + " in vnet " + S(vnet_name) + " resource group " + S(rg_name));
    return py::make_tuple(cred, vnet);
}

void attach_spoke_domain(py::object /*cls*/, py::object attach) {
    const xvb::Log lg = log();
    py::object globals = mod("Globals");
    py::object yaml = globals.attr("yaml");
    if (py::object(yaml[py::str("configure_gw_name")]).equal(py::bool_(false))) return;
    py::object domain = yaml[py::str("domain")];
    if (domain.is_none()) return;
    py::object cid = globals.attr("CID");
    py::object spoke = yaml[py::str("spoke_gw_name")];
    py::object dry = globals.attr("getDryRun")();

    const bool on = xvb::truthy(attach);
    const char *action = on ? "associate_attachment_to_multi_cloud_security_domain"
                            : "disassociate_attachment_from_multi_cloud_security_domain";
    py::dict form;
    form["action"] = action;
    form["CID"] = cid;
    form["domain_name"] = domain;
    form["attachment_name"] = spoke;
    lg.info(on ? "- Attach " + S(spoke) + " to domain " + S(domain) : "- Detach " + S(spoke) + " from domain " + S(domain));
    py::object url = globals.attr("api_ep_url");
    if (xvb::truthy(dry)) return;
    py::object answer = mod("Quorvane").attr("quorvane_post")(url, form);
    // the client logs the controller's reason as an alert; a refused attach or detach is an error
    py::object body = answer.attr("json")();
    if (xvb::truthy(body.attr("__contains__")("return")) && py::object(body[py::str("return")]).equal(py::bool_(false)))
        lg.fault(std::string(action) + " refused for attachment " + S(spoke) + " and domain " + S(domain) + ": " +
                 S(xvb::get(body, "reason")));
}

}  // namespace

PYBIND11_MODULE(cutoverlib, m) {
    m.doc() = "The Azure traffic cut-over library: moves a VNet's subnets onto staged route tables and back, "
              "and switches propagation, peerings, remote gateways and locks around the move.";
    using A = py::arg;
    m.attr("ipaddress") = xvb::imp("ipaddress");
    m.attr("logging") = xvb::imp("logging");
    m.attr("ResourceGraphClient") = xvb::attr_of("azure.mgmt.resourcegraph", "ResourceGraphClient");
    m.attr("QueryRequest") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequest");
    m.attr("QueryRequestOptions") = xvb::attr_of("azure.mgmt.resourcegraph.models", "QueryRequestOptions");
    m.attr("NetworkManagementClient") = xvb::attr_of("azure.mgmt.network", "NetworkManagementClient");
    m.attr("ManagementLockClient") = xvb::attr_of("azure.mgmt.resource", "ManagementLockClient");
    m.attr("SurveyLib") = xvb::attr_of("xv.arm.surveylib", "SurveyLib");
    m.attr("Terraform") = xvb::attr_of("xv.arm.terraform", "Terraform");
    m.attr("Quorvane") = xvb::attr_of("xv.arm.quorvane", "Quorvane");
    m.attr("AzureCredential") = xvb::attr_of("xv.arm.res.ConfigContext", "AzureCredential");
    m.attr("ConfigContext") = xvb::attr_of("xv.arm.res.ConfigContext", "ConfigContext");
    m.attr("VirtualWanOps") = xvb::attr_of("xv.arm.res.VirtualWanOps", "VirtualWanOps");
    m.attr("Globals") = xvb::attr_of("xv.arm.res.Globals", "Globals");

    py::dict region;
    const char *regions[][2] = {{"eastus", "use"},      {"centralus", "usc"},     {"westus", "usw"},
                                {"westus2", "usw2"},    {"northeurope", "eun"},   {"westeurope", "euw"},
                                {"southeastasia", "asse"}, {"japaneast", "jae"},  {"chinaeast2", "che2"},
                                {"chinanorth2", "chn2"}};
    for (auto &r : regions) region[r[0]] = r[1];
    const py::object none = py::none();

    auto c = Class::define(m, "TrafficCutover")
                 .doc("Cuts a VNet's traffic over to its staged route tables and back, handing back the records "
                      "that undo each step.");
    c.set("DryRun", py::bool_(false));
    c.classmethod("setDryRun", &xvb::set_dry_run, "Makes every later operation log its changes without making them.");
    c.classmethod("isExpectedVpcPrefix", &is_expected_vpc_prefix, A("ip"), A("prefixes"),
                  "Whether the address prefix lies inside one of the allowed prefixes of its IP version.");
    c.classmethod("discoverVpcCidr", &discover_vpc_cidr, A("vnet"), A("yaml"),
                  "The VNet's address prefixes that lie inside the YAML's allow_vnet_cidrs.");
    c.classmethod("discoverSubnetAssociation", &discover_subnet_association, A("rtb"), A("assocs"),
                  "Appends the route table's subnet references to the list.");
    c.classmethod("isMainRtb", &is_main_rtb, A("vnet"), A("rtb"),
                  "Whether the route table is one of the VNet's two main tables (<vnet>-main-1 or -2).");
    c.classmethod("discoverRoutingTable", &discover_routing_table, A("network_client"), A("revert"), A("vnet"),
                  A("rtb_target_rtb_map"),
                  "The VNet's staged route tables as name:group references, filling the map of originals to copies "
                  "(or copies to originals on revert).");
    c.classmethod("updateSubnetAssociation", &update_subnet_association, A("yaml"), A("revert"), A("network_client"),
                  A("vnet"), A("rtb_target_rtb_map"),
                  "Moves every subnet of the VNet onto its staged route table, or back on revert.");
    c.classmethod("setDisableAllRoutingTablePropagationInVnet", &set_disable_all_propagation, A("args"),
                  A("network_client"), A("vnet"), A("stagedUdrLst"), A("rtb_target_rtb_map"), A("disableFlag"),
                  "Switches gateway-route propagation of the VNet's staged tables; returns the records that undo it.");
    c.classmethod("setDisableRoutingTablePropagation", &set_disable_propagation, A("network_client"), A("vnet"),
                  A("rtbName"), A("disableFlag"),
                  "Switches gateway-route propagation of one route table; returns the record that undoes it, or None.");
    c.classmethod("restoreRoutingTablePropagationInVnet", &restore_propagation, A("network_client"), A("rtbPropList"),
                  "Puts back the gateway-route propagation the records name.");
    c.classmethod("getResources", &get_resources, A("strQuery"), A("cred"),
                  "The Resource Graph's answer to the query over the credential's subscription.");
    c.set("VPN", py::str("Vpn"));
    c.set("ER", py::str("ExpressRoute"));
    c.classmethod("isVnetWithVng", &is_vnet_with_vng, A("cred"), A("vnet"), A("vngType"),
                  "Whether the VNet has a virtual network gateway of the type in its gateway subnet.");
    c.classmethod("deduceGwName", &deduce_gw_name, A("vpcAid2GwNameMap"), A("vpcId"), A("vpcName"), A("accountId"),
                  "The spoke gateway name of a VNet: the map's entry, else <name>-<account>-gw.");
    c.set("region", region);
    c.classmethod("deduceGwNameWithSubnetCidr", &deduce_gw_name_with_subnet_cidr, A("regionId"), A("cidr"),
                  "A gateway name from the region's short form and the subnet address in hex.");
    c.classmethod("deduceTransitNameWithRegion", &deduce_transit_name_with_region, A("regionId"),
                  "The transit gateway name of a region: azu-<short form>-transit-gw.");
    c.classmethod("getRemotePeering", &get_remote_peering, A("cred"), A("remotePeeringVnetId"), A("localPeerId"),
                  "The remote end of a peering: (group, VNet, peering name, peering), or four Nones.");
    c.classmethod("deletePeerings", &delete_peerings, A("subscriptionId"), A("vnet"), A("local_network_client") = none,
                  A("exclude") = none,
                  "Deletes both ends of the VNet's peerings; returns the records of the pairs deleted.");
    c.classmethod("addPeerings", &add_peerings, A("peeringPairList"),
                  "Creates both ends of each recorded peering pair again.");
    c.classmethod("disableUseRemoteGwInPeering", &disable_use_remote_gw, A("subscriptionId"), A("local_network_client"),
                  A("vnet"), A("exclude") = none,
                  "Turns use_remote_gateways off in the VNet's peerings; returns the records that undo it.");
    c.classmethod("restoreUseRemoteGwInPeering", &restore_use_remote_gw, A("local_network_client"),
                  A("peeringPropList"), "Puts back use_remote_gateways in the peerings the records name.");
    c.classmethod("deleteVnetLock", &delete_vnet_lock, A("cred"), A("vnet"), "Deletes the first lock on the VNet.");
    c.classmethod("getTransitVnet", &get_transit_vnet, A("api_endpoint_url") = "", A("CID") = "", A("gw_name") = "",
                  "The credential and VNet of the transit gateway, looked up through the controller, or two Nones.");
    c.classmethod("attach_spoke_domain", &attach_spoke_domain, A("attach"),
                  "Attaches the spoke gateway to its security domain, or detaches it.");
    m.attr("_route_table_listings") = xvb::attr_of("weakref", "WeakKeyDictionary")();
}
