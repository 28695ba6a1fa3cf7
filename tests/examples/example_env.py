"""The variables the example files name, for a command run with them as an operator would: the client
secrets' variables of the Azure examples, the controller credential of the AWS commands, and the
staging command's service principal (the examples' first subscription). The values are the tests' own."""

SECRETS = {"XV_ARM_SECRET_DEV": "dev-secret-value-1", "XV_ARM_SECRET_PROD": "prod-secret-value-2",
           "quorvane_controller_user": "operator", "quorvane_controller_password": "controller-pass-3"}
STAGE_PRINCIPAL = {"AZURE_SUBSCRIPTION_ID": "aaaaaaaa-0000-4000-8000-000000000001",
                   "AZURE_TENANT_ID": "66666666-7777-8888-9999-000000000000",
                   "AZURE_CLIENT_ID": "11111111-2222-3333-4444-555555555555",
                   "AZURE_CLIENT_SECRET": "stage-secret-value-4"}
