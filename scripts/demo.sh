#!/usr/bin/env bash
# The demo of the README: builds and installs xv into ./.venv, then runs the AWS traffic cut-over and
# its revert against moto's server and the controller stand-in on 127.0.0.1 (no cloud is reached).
# An optional argument names the work folder (default: a new temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
exec .venv/bin/python scripts/demo.py "$@"
