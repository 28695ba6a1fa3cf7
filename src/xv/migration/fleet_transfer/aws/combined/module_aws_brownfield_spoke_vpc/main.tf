# Spoke module {{ data.module_name }}: staged copies of the VPC's route tables, the spoke gateway
# and its SNAT entries.
resource "aws_route_table" "quorvane_managed" {
  for_each = var.traffic_cutover ? {} : var.route_tables
  vpc_id   = var.vpc_id
  tags     = merge(each.value.tags, { Name = each.value.name })
}

resource "quorvane_spoke_gateway" "spoke" {
  count        = var.spoke_gw_name == "" ? 0 : 1
  cloud_type   = 1
  gw_name      = var.spoke_gw_name
  vpc_id       = var.vpc_id
  vpc_reg      = var.region
}

resource "quorvane_gateway_snat" "internet" {
  count   = length(var.snat_policies)
  gw_name = var.spoke_gw_name
}
