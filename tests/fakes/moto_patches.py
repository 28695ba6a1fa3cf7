"""What moto's EC2 lacks and xv needs, filled in on moto's own classes.

Call `fill_gaps()` in the process that runs moto (its threaded server, which serves from a thread of
that process, or `moto.mock_aws`): the test bed does it once per test session, the demo and the
benchmark before they start moto's server. Each gap is one function below, named after the
operation it mends; `fill_gaps()` applies them all and is safe to call more than once.
"""


def search_routes_by_attachment():
    """search_transit_gateway_routes ignores the filter "attachment.transit-gateway-attachment-id"
    (it answers with the routes of every attachment); keep only the routes through the asked ones."""
    from moto.ec2.models import EC2Backend

    original = EC2Backend.search_transit_gateway_routes

    def search_transit_gateway_routes(self, transit_gateway_route_table_id, filters, max_results=None):
        routes = original(self, transit_gateway_route_table_id, filters, max_results)
        wanted = (filters or {}).get("attachment.transit-gateway-attachment-id")
        if wanted:
            routes = [r for r in routes
                      if (r.get("transitGatewayAttachments") or {}).get("transitGatewayAttachmentId") in wanted]
        return routes

    EC2Backend.search_transit_gateway_routes = search_transit_gateway_routes


def attachment_propagations():
    """get_transit_gateway_attachment_propagations does not exist; answer it from moto's own
    transit-gateway route tables (the tables an attachment propagates to, with the state)."""
    from moto.core.responses import ActionResult
    from moto.ec2.responses import EC2Response

    def get_transit_gateway_attachment_propagations(self):
        attachment_id = self._get_param("TransitGatewayAttachmentId")
        found = [{"transitGatewayRouteTableId": table.id, "state": prop.state}
                 for table in self.ec2_backend.transit_gateways_route_tables.values()
                 for prop in table.route_table_propagation
                 if prop.transitGatewayAttachmentId == attachment_id]
        return ActionResult({"transitGatewayAttachmentPropagations": found})

    EC2Response.get_transit_gateway_attachment_propagations = get_transit_gateway_attachment_propagations


def dry_run_of_route_and_peering_changes():
    """create_route, delete_route and delete_vpc_peering_connection ignore DryRun and change things;
    answer a dry run as EC2 does, with the error "DryRunOperation" and no change."""
    from moto.ec2.responses.route_tables import RouteTables
    from moto.ec2.responses.vpc_peering_connections import VPCPeeringConnections

    def honour(original):
        def call(self):
            self.error_on_dryrun()
            return original(self)
        return call

    for cls, name in ((RouteTables, "create_route"), (RouteTables, "delete_route"),
                      (VPCPeeringConnections, "delete_vpc_peering_connection")):
        setattr(cls, name, honour(getattr(cls, name)))


GAPS = (search_routes_by_attachment, attachment_propagations, dry_run_of_route_and_peering_changes)


def fill_gaps():
    """Applies every gap-filler once in this process (later calls do nothing)."""
    from moto.ec2.models import EC2Backend

    if getattr(EC2Backend, "_xv_gaps_filled", False):
        return
    for gap in GAPS:
        gap()
    EC2Backend._xv_gaps_filled = True
