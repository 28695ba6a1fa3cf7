module "${vpc_id}" {
  source       = "./module_azure_spoke_vnet"
  vnet_name    = "${vpc_id}"
  region       = "${region}"
  route_tables = "${route_tables}"
}
