# Sourced by the scripts: makes ./.venv and installs xv (built from this tree) with its test extra.
# A failing step ends the shell that sourced it (with the step's status), whatever its own options.
# The build runs without isolation (so build/ is reused between installs): everything it needs is
# installed into the venv first, CMake and Ninja from PyPI where the machine has none.
#
# Each step says what it does and about how long it takes; pip's own output goes to
# .venv/xv-setup.log. A failing step ends the calling script with the step named and the end of the
# log shown.
PY=${PYTHON:-python3}
XV_SETUP_LOG=.venv/xv-setup.log
XV_STEP=""

xv_step() {
  XV_STEP=$1
  XV_STEP_START=$SECONDS
  echo "[set-up] $1${2:+ ($2)} ..." >&2
}

xv_step_done() {
  echo "[set-up]   done in $((SECONDS - XV_STEP_START)) s" >&2
}

# Runs a command with its output appended to the log; says every 30 s that it is still at work.
xv_logged() {
  "$@" >>"$XV_SETUP_LOG" 2>&1 &
  local pid=$! ticks=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    ticks=$((ticks + 1))
    if [ $((ticks % 30)) -eq 0 ] && kill -0 "$pid" 2>/dev/null; then
      echo "[set-up]   still at it: $((SECONDS - XV_STEP_START)) s so far" >&2
    fi
  done
  wait "$pid"
}

xv_setup_failed() {
  local status=$?
  [ "$status" -eq 0 ] && return
  [ -n "$XV_STEP" ] || return
  if [ -f "$XV_SETUP_LOG" ]; then
    echo "[set-up] last lines of $XV_SETUP_LOG:" >&2
    tail -n 30 "$XV_SETUP_LOG" >&2
  fi
  echo "[set-up] FAILED at step: $XV_STEP (exit status $status)" >&2
}
trap xv_setup_failed EXIT

if [ ! -x .venv/bin/python ]; then
  xv_step "creating ./.venv with $PY" "a few seconds; Debian needs python3-venv"
  "$PY" -m venv .venv || exit $?
  xv_step_done
fi
: >"$XV_SETUP_LOG"

build_deps="scikit-build-core>=0.10 pybind11>=3.0"
cmake --version >/dev/null 2>&1 || build_deps="$build_deps cmake>=3.18"
ninja --version >/dev/null 2>&1 || build_deps="$build_deps ninja"
xv_step "installing the build tools into ./.venv: $build_deps" "under a minute the first time, seconds after"
xv_logged .venv/bin/python -m pip install --disable-pip-version-check $build_deps || exit $?
xv_step_done

if [ -d build ]; then
  estimate="only what changed is rebuilt: seconds to a few minutes"
else
  estimate="first build: about 3 minutes on 8 idle cores, 6 on 2, longer on a busy machine; this one has $(getconf _NPROCESSORS_ONLN 2>/dev/null || echo '?') cores"
fi
xv_step "building the C++ modules and installing xv with its runtime and test dependencies" "$estimate"
# compiler warnings are errors in the project's own builds (XV_WERROR=OFF makes them warnings again,
# e.g. on a newer compiler that warns where ours does not)
PATH="$PWD/.venv/bin:$PATH" xv_logged .venv/bin/python -m pip install --disable-pip-version-check \
  --no-build-isolation --config-settings=cmake.define.XV_WERROR="${XV_WERROR:-ON}" ".[test]" || exit $?
xv_step_done

XV_STEP=""
trap - EXIT
echo "[set-up] xv is installed in ./.venv: run .venv/bin/python -m xv.<command>, or 'source .venv/bin/activate' first" >&2
