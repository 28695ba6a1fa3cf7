variable "vpc_id" {
  type = string
}

variable "region" {
  type = string
}

variable "route_tables" {
  type    = any
  default = {}
}

variable "spoke_gw_name" {
  type    = string
  default = ""
}

variable "transit_gw_name" {
  type    = string
  default = ""
}

variable "snat_policies" {
  type    = list(any)
  default = []
}

variable "traffic_cutover" {
  type    = bool
  default = false
}
