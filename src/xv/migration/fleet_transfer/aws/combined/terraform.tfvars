# Variable values of the account folder.
controller_ip = "{{ data.controller_ip | default('') }}"
{% if data.account_id is defined %}
account_id    = "{{ data.account_id }}"
{% endif %}
tf_cloud      = {{ "true" if data.tf_cloud else "false" }}
