# Sourced by the scripts: makes ./.venv and installs xv (built from this tree) with its test extra.
# The build runs without isolation (so build/ is reused between installs): everything it needs is
# installed into the venv first, CMake and Ninja from PyPI where the machine has none.
PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
build_deps="scikit-build-core>=0.10 pybind11>=3.0"
cmake --version >/dev/null 2>&1 || build_deps="$build_deps cmake>=3.18"
ninja --version >/dev/null 2>&1 || build_deps="$build_deps ninja"
.venv/bin/python -m pip install -q --disable-pip-version-check $build_deps
PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"
