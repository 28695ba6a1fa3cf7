terraform {
  required_version = ">= 1.0"
  required_providers {
    aws = {
      source  = "hashicorp/aws"
      version = "{{ data.aws_provider_version | default('>= 4.0') }}"
    }
    quorvane = {
      source  = "quorvane/quorvane"
      version = "{{ data.quorvane_provider_version | default('>= 3.0') }}"
    }
  }
}
