#!/usr/bin/env bash
# Installs xv into ./.venv and shows the shared logging set-up on a sample YAML: the banner on the
# console, the two log files under the YAML's output folder and the exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
work=$(mktemp -d)
cat > "$work/discovery.yaml" <<YAML
terraform:
  terraform_output: $work/out
account_info: []
YAML
py=$PWD/.venv/bin/python
cd "$work"   # away from the source tree, whose xv/ holds no built modules
"$py" - "$work/discovery.yaml" <<'PY'
import logging, logging.config, sys
from xv.MultiCloudCoreLib import Common
from xv.core.ProcessExitStatus import ProcessExitStatus
data = Common.convert_yaml_to_json(sys.argv[1])
setup = Common.initLogLocation(data)
setup.logging_config["handlers"]["consoleHandler"]["level"] = logging.INFO
logging.config.dictConfig(setup.logging_config)
Common.logCommandOptions("demo --yaml_file " + sys.argv[1])
logging.getLogger("xv").info("- Logging set up; log folder " + data["terraform"]["terraform_output"] + "/log")
print("exit status:", ProcessExitStatus().getStatus())
PY
echo "--- $work/out/log/xv.log"; cat "$work/out/log/xv.log"
