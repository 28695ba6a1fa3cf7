# Sourced by the scripts: makes ./.venv and installs xv (built from this tree) with its test extra.
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check scikit-build-core pybind11
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"
