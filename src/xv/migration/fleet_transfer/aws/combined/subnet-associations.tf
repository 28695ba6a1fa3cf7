
resource "aws_route_table_association" "{{ data.rname }}" {
  provider       = {{ data.provider }}
  subnet_id      = {{ data.subnet_id_ref }}
  route_table_id = {{ data.route_table_id_ref }}
}
