#!/usr/bin/env bash
# Convergence and footprint of kest_netd in the device sandbox.
#   bench/netd_convergence/run.sh [BUILD_DIR] [RUNS]     (default build/release, 60)
# Starts a sandbox, lets the daemon converge on a static address, measures
# RUNS rewrites of eth.conf against the direct-netlink baseline, reports the
# idle daemon's RSS, and stops everything by pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-60}
sb=$root/sandbox/kest-sandbox
st=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench.XXXXXX")
trap '"$sb" stop "$st" || true; rm -rf "$st"' EXIT

mkdir -p "$st/fx/data/etc"
printf 'dhcp-client: no\nip-address: 10.99.0.40\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n' >"$st/fx/data/etc/eth.conf"
"$sb" start "$st" --fixture "$st/fx" --peers dnsmasq
"$sb" phone "$st" cp "$build/exec/netd/kest_netd" /system/bin/kest_netd
"$sb" phone "$st" --bg netd env KEST_NETD_LOGLEVEL=1 /system/bin/kest_netd
for _ in $(seq 250); do
  "$sb" phone "$st" sh -c 'ip -4 addr show eth0 | grep -q 10.99.0.40/24 && ip route | grep -q ^224' && break
  sleep 0.02
done
sleep 0.5
pid=$("$sb" pid "$st" netd)
rss() { "$sb" phone "$st" awk '/^(VmRSS|RssAnon|RssFile)/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' "/proc/$1/status"; }
echo "idle RSS after convergence: $(rss "$pid")"
"$sb" phone "$st" "$build/bench/netd_convergence/netd_convergence" daemon "$runs"
echo "idle RSS after $runs reconfigurations: $(rss "$pid")"
"$sb" kill "$st" netd TERM
sleep 0.1
"$sb" phone "$st" "$build/bench/netd_convergence/netd_convergence" direct "$runs"
