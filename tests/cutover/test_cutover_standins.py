"""The stand-ins of the demo and the benchmark keep every request on 127.0.0.1, whatever AWS settings
the operator's shell holds."""
import os
from unittest import mock

import boto3

import cutover_world as w

OPERATOR_SETTINGS = {
    "AWS_PROFILE": "production",
    "AWS_ENDPOINT_URL_EC2": "https://ec2.example.invalid",  # outranks AWS_ENDPOINT_URL
    "AWS_ENDPOINT_URL_S3": "https://s3.example.invalid",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "true",  # would switch AWS_ENDPOINT_URL off
}


def test_boto3_and_the_controller_address_stay_on_the_loopback():
    with mock.patch.dict(os.environ, OPERATOR_SETTINGS), w.LocalStandIns() as local:
        assert local.aws_url.startswith("http://127.0.0.1:")
        for service in ("ec2", "s3", "sts"):
            assert boto3.client(service, region_name=w.REGION).meta.endpoint_url == local.aws_url
        assert not set(OPERATOR_SETTINGS) & set(os.environ)
        assert local.controller.host.startswith("127.0.0.1:")
        assert local.env["quorvane_controller_user"] and local.env["AWS_ACCESS_KEY_ID"] == "testing"
