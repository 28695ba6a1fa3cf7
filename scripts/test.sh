#!/usr/bin/env bash
# Builds and installs xv with its test extra into ./.venv (created when missing), then runs the test
# suite against the installed package, in parallel: one pytest-xdist worker per core (XV_TEST_WORKERS
# sets another number; 0 runs in this process). Tests marked `serial` (each says why it cannot share
# the machine with other tests) run first, one at a time. Extra arguments go to both pytest runs.
# Exit status: 0 when both runs passed, otherwise a failing run's status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

workers=${XV_TEST_WORKERS:-auto}
start=$SECONDS
status=0
# the serial run takes the same arguments less a worker count
serial_args=()
skip_next=0
for arg in "$@"; do
  if [ "$skip_next" -eq 1 ]; then skip_next=0; continue; fi
  case "$arg" in
    -n|--numprocesses) skip_next=1 ;;
    -n*|--numprocesses=*) ;;
    *) serial_args+=("$arg") ;;
  esac
done
# A serial test says so in its own file (`@pytest.mark.serial(reason=...)`, in a module's `pytestmark`
# or a parameter's marks);
# when no file of the selection (the files and folders the arguments name, a test id cut at its "::";
# the whole suite when none is named) holds the mark, the serial run is left out rather than made to
# collect the selection only to find nothing in it.
paths=()
for arg in "$@"; do
  case "$arg" in -*) continue ;; esac
  path=${arg%%::*}
  if [ -e "$path" ]; then paths+=("$path"); fi
done
if [ "${#paths[@]}" -eq 0 ]; then paths=(tests); fi
serial=5
if grep -rqs --include='*.py' -e 'mark\.serial(' "${paths[@]}"; then
  echo "[test] the selection on $workers pytest worker(s), its serial tests first, one at a time" >&2
  serial=0
  .venv/bin/pytest -p no:xdist -m serial ${serial_args[@]+"${serial_args[@]}"} || serial=$?
else
  echo "[test] the selection on $workers pytest worker(s); no file of it marks a test serial" >&2
fi
# the parallel run comes last, so the suite's closing line counts what ran
.venv/bin/pytest -n "$workers" -m "not serial" "$@" || status=$?
# 5: no test collected (a selection without serial tests, or without parallel ones)
if [ "$status" -eq 5 ] && [ "$serial" -ne 5 ]; then status=0; fi
if [ "$serial" -ne 0 ] && [ "$serial" -ne 5 ] && [ "$status" -eq 0 ]; then status=$serial; fi
echo "[test] finished in $((SECONDS - start)) s with status $status" >&2
exit "$status"
