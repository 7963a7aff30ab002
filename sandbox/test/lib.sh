# Shared by the sandbox tests: a fresh STATE directory, the harness, checks
# that fail the test with a message, and a teardown that runs on every exit.
set -euo pipefail
SB=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/kest-sandbox
# ctest's SKIP_RETURN_CODE
SKIP=77

if [ "$(id -u)" -ne 0 ] && ! unshare --user --map-root-user true 2>/dev/null; then
  echo "SKIP: needs root or unprivileged user namespaces"; exit $SKIP
fi

ST=$(mktemp -d "${TMPDIR:-/tmp}/kest-sandbox.XXXXXX")
failures=0

teardown() {
  local rc=$?
  "$SB" stop "$ST" || rc=1
  if [ "$rc" -ne 0 ] || [ "$failures" -ne 0 ]; then
    for f in "$ST"/*.log "$ST"/*.out; do
      [ -s "$f" ] || continue
      echo "---- $(basename "$f")"; tail -n 60 "$f"
    done
  fi
  if [ -n "${KEST_SANDBOX_KEEP_LOGS:-}" ]; then
    mkdir -p "$KEST_SANDBOX_KEEP_LOGS" && cp "$ST"/*.log "$ST"/*.out "$KEST_SANDBOX_KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$ST"
  [ "$failures" -eq 0 ] || exit 1
  exit "$rc"
}
trap teardown EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # check DESCRIPTION CMD...: CMD must succeed
  local d=$1; shift
  if "$@"; then echo "ok: $d"; else fail "$d"; fi
}
phone() { "$SB" phone "$ST" "$@"; }
lan() { "$SB" lan "$ST" "$@"; }

# wait_until TENTHS CMD...: retry CMD every 20 ms for up to TENTHS/10 s.
wait_until() {
  local n=$(( $1 * 5 )); shift
  while [ "$n" -gt 0 ]; do
    "$@" && return 0
    sleep 0.02; n=$((n - 1))
  done
  return 1
}
