subscription_id = "${subscription_id}"
