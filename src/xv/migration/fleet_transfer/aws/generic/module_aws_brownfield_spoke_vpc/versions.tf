# Provider requirements of the spoke module $module_name.
terraform {
  required_providers {
    aws = {
      source = "hashicorp/aws"
    }
    quorvane = {
      source = "quorvane/quorvane"
    }
  }
}
