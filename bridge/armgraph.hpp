// The Resource Graph as the Azure modules query it: one query over a credential's subscription, the
// values put into query texts, and the query that finds the gateways of a subnet.
#pragma once

#include "azure.hpp"

#include <string>
#include <vector>

namespace xvb {

// What the gateway query projects: the gateway type alone (is there a gateway of this type?), or the
// gateway's id, group, name, type and IP configurations (which gateway, to remove it).
constexpr const char *GATEWAY_TYPE = "properties.gatewayType";
constexpr const char *GATEWAY_DETAILS =
    "id, resourceGroup, name, properties.gatewayType, properties.ipConfigurations";

// A value of a Resource Graph query text, which the query puts between single quotes: a quote or a
// backslash could end or bend that string, so such a value raises ValueError before any request.
inline std::string graph_value(py::handle value) {
    std::string text = str(value);
    if (text.find('\'') != std::string::npos || text.find('\\') != std::string::npos)
        raise(PyExc_ValueError,
              "value for a Resource Graph query holds a quote or a backslash: " + xvb::repr(py::str(value)));
    return text;
}

// template % (values...), Python's own %-formatting; each value is checked with graph_value.
inline std::string fill_query(const std::string &tmpl, const std::vector<std::string> &values) {
    py::tuple args(values.size());
    for (size_t i = 0; i < values.size(); ++i) args[i] = py::str(graph_value(py::str(values[i])));
    return str(py::str(tmpl).attr("__mod__")(args));
}

// The query for the virtual network gateways with an IP configuration in the subnet of that full id,
// projecting `columns` (GATEWAY_TYPE or GATEWAY_DETAILS). A subnet id with a quote or a backslash
// raises ValueError (graph_value).
inline std::string gateway_query(py::handle subnet_id, const char *columns) {
    return fill_query(std::string("Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' "
                                  "| mvexpand nics=properties.networkProfile "
                                  "| mvexpand ipconfig=properties.ipConfigurations "
                                  "| where ipconfig.properties.subnet.id =~ '%s' | project ") + columns,
                      {str(subnet_id)});
}

// The id of a VNet's gateway subnet.
inline py::str gateway_subnet_id(py::handle vnet) { return py::str(str(vnet.attr("id")) + "/subnets/GatewaySubnet"); }

// One Resource Graph query over the credential's one subscription, rows as objects ("objectArray");
// the answer as the SDK gives it (first page). ResourceGraphClient, QueryRequest and
// QueryRequestOptions are read from `module` at call time.
inline py::object graph_resources(py::handle module, py::handle query, py::handle cred) {
    py::object client = arm_client(module, "ResourceGraphClient", cred.attr("getCSC")());
    py::object options = module.attr("QueryRequestOptions")("result_format"_a = "objectArray");
    py::list subscriptions;
    subscriptions.append(cred.attr("getSubId")());
    py::object request =
        module.attr("QueryRequest")("subscriptions"_a = subscriptions, "query"_a = query, "options"_a = options);
    return client.attr("resources")(request);
}

}  // namespace xvb
