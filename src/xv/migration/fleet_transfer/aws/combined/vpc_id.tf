# VPC {{ data.vpc_id }} in {{ data.region }}: the existing VPC under the spoke module.
{% set alias = data.alias | default("spoke_" ~ (data.region | replace("-", "_"))) %}
{% if data.igw_id %}
resource "aws_internet_gateway" "igw-{{ data.vpc_id }}" {
  provider = aws.{{ alias }}
  vpc_id   = "{{ data.vpc_id }}"
}

{% endif %}
module "{{ data.vpc_id }}" {
  source = "{{ data.module_source | default('../module_aws_brownfield_spoke_vpc') }}"
  providers = {
    aws = aws.{{ alias }}
  }
  vpc_id       = "{{ data.vpc_id }}"
  region       = "{{ data.region }}"
  route_tables = var.route_tables_{{ data.vpc_id }}
{% if data.spoke_gw_name %}
  spoke_gw_name   = "{{ data.spoke_gw_name }}"
{% endif %}
{% if data.transit_gw_name %}
  transit_gw_name = "{{ data.transit_gw_name }}"
{% endif %}
  traffic_cutover = false
}

