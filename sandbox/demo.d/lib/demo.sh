# Helpers for the demo's sections (sandbox/demo.d/NN-NAME.sh), sourced by
# each of them. A section prints a headline, shows what it does as it goes
# and ends with one line saying what it checked; its exit status is 0 only
# when every check held.
#
#   section TEXT          the headline
#   check TEXT CMD...     one check: CMD must succeed
#   wait_check TENTHS TEXT CMD...   the same, CMD retried until it succeeds
#   finish TEXT           the closing line; ends the section's script
#   build                 the build tree the programs come from
#   indent                filter: the output shown, indented
set -euo pipefail
demo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${KEST_DEMO_BUILD:-$demo_root/build/release}
demo_failures=0
demo_checks=0

section() { echo "== $(basename "$0" .sh | sed 's/^[0-9]*-//'): $*"; }
indent() { sed 's/^/    /'; }

check() {
  local what=$1; shift
  demo_checks=$((demo_checks + 1))
  if "$@" >/dev/null 2>&1; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what"
    demo_failures=$((demo_failures + 1))
  fi
}

# Polls every 20 ms: a state the programs reach is awaited, never slept for.
until_ok() {
  local n=$(( $1 * 5 )); shift
  while [ "$n" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.02
    n=$((n - 1))
  done
  return 1
}
wait_check() {
  local t=$1 what=$2; shift 2
  check "$what" until_ok "$t" "$@"
}

finish() {
  if [ "$demo_failures" -eq 0 ]; then
    echo "-- checked: $* ($demo_checks checks)"
    exit 0
  fi
  echo "-- NOT as expected: $demo_failures of $demo_checks checks failed ($*)"
  exit 1
}

need() { # PATH...: the built programs a section runs
  local p
  for p in "$@"; do
    [ -x "$p" ] || [ -f "$p" ] || { echo "demo: $p not built" >&2; exit 1; }
  done
}

# run_checked CMD...: a program that makes checks of its own and reports
# each as a line "ok: ..." or "FAILED: ..."; they count as the section's.
run_checked() {
  local out rc=0
  out=$(mktemp "${TMPDIR:-/tmp}/kest-demo-out.XXXXXX")
  "$@" 2>&1 | tee "$out" || rc=$?
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  demo_checks=$((demo_checks + $(grep -cE '^ *(ok|FAILED):' "$out" || true)))
  if [ "$rc" -ne 0 ]; then
    demo_failures=$((demo_failures + $(grep -cE '^ *FAILED:' "$out" || true)))
    # A program that ended without saying which check failed still fails.
    grep -qE '^ *FAILED:' "$out" || demo_failures=$((demo_failures + 1))
  fi
  rm -f "$out"
}
