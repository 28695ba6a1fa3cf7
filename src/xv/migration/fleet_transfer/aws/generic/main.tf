# Account onboarding: one account resource when the account is to be onboarded, none otherwise.
resource "quorvane_account" "aws" {
  count        = $count
  account_name = "aws-account"
  cloud_type   = 1
}
