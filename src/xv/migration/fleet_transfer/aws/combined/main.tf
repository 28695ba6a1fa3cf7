# Account-level resources.
{% if data.enable_s3_backend %}
terraform {
  backend "s3" {}
}

{% endif %}
{% if data.tf_controller_access.mode == "SSM" %}
data "aws_ssm_parameter" "controller_password" {
  name = "{{ data.tf_controller_access.ssm_path | default('/quorvane/controller/password') }}"
}

{% endif %}
{% if data.onboard_account %}
resource "quorvane_account" "aws" {
  account_name = "{{ data.account_name | default('aws-account') }}"
  cloud_type   = 1
}
{% endif %}
