#!/usr/bin/env bash
# Resident set of kest_netd in the device sandbox before and after the DHCP
# results change: every change of /tmp/dhcp_options starts time
# synchronisation workers (threads) that live for their servers' timeouts.
#   bench/netd_memory/run.sh [BUILD_DIR] [CHANGES] [ROUNDS]
#   (defaults: build/release, 10, 3; NETD_BENCH_ENV: more of the daemon's
#   environment, e.g. MALLOC_ARENA_MAX=2)
# Static settings first (no worker has run), then DHCP: after the first
# lease and after each round of CHANGES renewals 0.5 s apart (their workers
# overlap), the figures once every worker has ended. Stopped by pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
changes=${2:-10}
rounds=${3:-3}
sb=$root/sandbox/kest-sandbox
st=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench.XXXXXX")
trap '"$sb" stop "$st" || true; rm -rf "$st"' EXIT

mkdir -p "$st/fx/data/etc"
printf 'dhcp-client: no\nip-address: 10.99.0.40\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n' >"$st/fx/data/etc/eth.conf"
"$sb" start "$st" --fixture "$st/fx" --peers dnsmasq
"$sb" phone "$st" cp "$build/exec/netd/kest_netd" /system/bin/kest_netd
"$sb" phone "$st" --bg netd env KEST_NETD_LOGLEVEL=1 ${NETD_BENCH_ENV:-} /system/bin/kest_netd
pid=$("$sb" pid "$st" netd)

status() { "$sb" phone "$st" cat "/proc/$pid/status"; }
threads() { status | awk '/^Threads:/ { print $2 }'; }
# Anonymous memory by kind of mapping: thread stacks and per-thread malloc
# arenas are anonymous mappings other than [heap] and [stack].
figures() {
  local s; s=$(status)
  printf '%-34s %s threads %s\n' "$1" \
    "$(awk '/^(VmRSS|RssAnon|RssFile|RssShmem)/ { printf "%s %s kB  ", $1, $2 }' <<<"$s")" \
    "$(awk '/^Threads:/ { print $2 }' <<<"$s")"
  "$sb" phone "$st" awk '
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); name = $6; size = 0 }
    /^Size:/ { size = $2 }
    /^Anonymous:/ { if (name == "") { n++; anon += $2; if (size >= 8000) big++ } }
    END { printf "%-34s %d unnamed anonymous mappings (%d of 8 MB or more), %d kB resident in them\n", "", n, big, anon }' "/proc/$pid/smaps"
}
wait_for() { # TENTHS CMD...
  local n=$1; shift
  while [ "$n" -gt 0 ]; do "$@" && return 0; sleep 0.1; n=$((n - 1)); done
  echo "timed out: $*" >&2; return 1
}
idle() { [ "$(threads)" = 1 ]; }
opts_time() { "$sb" phone "$st" stat -c %y /tmp/dhcp_options; }
rewritten() { [ "$(opts_time)" != "$1" ]; }

wait_for 100 "$sb" phone "$st" sh -c 'ip -4 addr show dev eth0 | grep -q 10.99.0.40/24'
sleep 1
figures "static, no worker run yet"

printf 'dhcp-client: yes\nip-address: 10.99.0.40\nnet-mask: 255.255.255.0\ngateway: 0.0.0.0\n' |
  "$sb" phone "$st" sh -c 'cat >/data/etc/eth.conf'
wait_for 300 "$sb" phone "$st" test -s /tmp/dhcp_options
sleep 1
wait_for 600 idle
figures "DHCP, first lease's workers ended"

for r in $(seq "$rounds"); do
  max=1 peak=0
  for i in $(seq "$changes"); do
    before=$(opts_time)
    "$sb" phone "$st" sh -c 'kill -ALRM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'
    wait_for 100 rewritten "$before"
    sleep 0.5
    read -r t rs < <(status | awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 } END { print t, r }')
    [ "$t" -le "$max" ] || max=$t
    [ "$rs" -le "$peak" ] || peak=$rs
  done
  wait_for 600 idle
  figures "after round $r of $changes changes"
  printf '%-34s up to %d threads at once, VmRSS up to %d kB meanwhile\n' "" "$max" "$peak"
done
