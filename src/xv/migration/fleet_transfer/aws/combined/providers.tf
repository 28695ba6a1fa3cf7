provider "quorvane" {
  controller_ip = var.controller_ip
  username      = var.controller_username
  password      = var.controller_password
}
{% for r in data.regions | default([]) %}

provider "aws" {
  alias  = "{{ r.alias | default('spoke_' ~ (r.region | replace('-', '_'))) }}"
  region = "{{ r.region }}"
}
{% endfor %}
