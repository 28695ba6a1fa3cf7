#!/usr/bin/env bash
# Builds and installs xv with its test extra into ./.venv (created when missing), then runs the whole
# test suite against the installed package. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
exec .venv/bin/pytest "$@"
