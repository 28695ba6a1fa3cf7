#!/usr/bin/env bash
# The README's Azure demo: builds and installs xv into ./.venv, then runs the Azure discovery, the
# pre-staging and its revert, and the cleanup against the Resource Manager stand-in on 127.0.0.1
# (throw-away CA, identity served by the stand-in) and an S3 store in moto's server there (no cloud
# is reached), and shows the account folder they left. An optional argument names the work folder
# (default: a new temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
exec .venv/bin/python scripts/azure_demo.py "$@"
