# Spoke VNets of this subscription: one aws-<region>-<vnet>.tf each, with its route tables in
# aws-<region>-<vnet>.auto.tfvars.
