variable "controller_ip" {
  type = string
}

variable "controller_username" {
  type    = string
  default = ""
}

variable "controller_password" {
  type      = string
  default   = ""
  sensitive = true
}

variable "account_id" {
  type    = string
  default = ""
}

variable "tf_cloud" {
  type    = bool
  default = false
}
