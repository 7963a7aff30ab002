#!/usr/bin/env bash
# Convergence and footprint of kest_netd in the device sandbox.
#   bench/netd_convergence/run.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]
#   (defaults: build/release, 30, 60; NETD_BENCH_KINDS picks kinds)
# For every kind of transition: RUNS changes applied by the daemon, then the
# same with the daemon stopped and the baseline doing the work (direct
# netlink requests; for DHCP the client started directly). Between the two:
# the idle daemon's CPU time and wake-ups over IDLE_SECONDS after
# convergence, and its resident set. Everything is stopped by pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-30}
idle=${3:-60}
sb=$root/sandbox/kest-sandbox
st=$(mktemp -d "${TMPDIR:-/tmp}/kest-bench.XXXXXX")
trap '"$sb" stop "$st" || true; rm -rf "$st"' EXIT
tool=$build/bench/netd_convergence/netd_convergence
# NETD_BENCH_KINDS: a subset, blank-separated (the idle figures come with addr_removed).
kinds=(${NETD_BENCH_KINDS:-static_same static_subnet link_down addr_removed to_dhcp to_static dhcp_change})

mkdir -p "$st/fx/data/etc"
printf 'dhcp-client: no\nip-address: 10.99.0.40\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n' >"$st/fx/data/etc/eth.conf"
"$sb" start "$st" --fixture "$st/fx" --peers dnsmasq
"$sb" phone "$st" cp "$build/exec/netd/kest_netd" /system/bin/kest_netd
"$sb" phone "$st" --bg netd env KEST_NETD_LOGLEVEL=1 /system/bin/kest_netd
pid=$("$sb" pid "$st" netd)

status() { "$sb" phone "$st" cat "/proc/$pid/status"; }
cpu_ms() { # utime + stime of the daemon, in ms
  "$sb" phone "$st" awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$pid/stat"
}
switches() { status | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
rss() { status | awk '/^(VmRSS|RssAnon|RssFile|RssShmem)/ { printf "%s %s kB  ", $1, $2 } END { print "" }'; }

out=$st/results
: >"$out"
for k in "${kinds[@]}"; do
  "$sb" phone "$st" "$tool" daemon "$k" "$runs" | tee -a "$out"
  if [ "$k" = addr_removed ]; then
    # Idle, converged on a static address: what the daemon costs doing nothing.
    sleep 1
    c0=$(cpu_ms); w0=$(switches)
    sleep "$idle"
    c1=$(cpu_ms); w1=$(switches)
    echo "idle static ${idle} s: cpu $(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }') ms, wake-ups $((w1 - w0))"
    echo "RSS idle static: $(rss)"
  fi
done
echo "RSS after all runs (DHCP): $(rss)"
"$sb" kill "$st" netd TERM
for _ in $(seq 50); do "$sb" alive "$st" netd || break; sleep 0.1; done
# The daemon's client is left running: the baseline starts its own.
"$sb" phone "$st" sh -c 'p=$(cat /data/misc/dhcp/dhcpcd-eth0.pid 2>/dev/null) && kill $p; sleep 1; ip addr flush dev eth0; ip route flush table main' || true
for k in "${kinds[@]}"; do
  "$sb" phone "$st" "$tool" direct "$k" "$runs" | tee -a "$out"
done
echo "ratios daemon/baseline (median, p90):"
awk '{ for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[$1, $2, kv[1]] = kv[2] } kinds[$2] = 1 }
     END { for (k in kinds) printf "  %-13s median %.2fx  p90 %.2fx  (daemon %s/%s ms, baseline %s/%s ms)\n", k,
             v["daemon", k, "median"] / v["direct", k, "median"], v["daemon", k, "p90"] / v["direct", k, "p90"],
             v["daemon", k, "median"], v["daemon", k, "p90"], v["direct", k, "median"], v["direct", k, "p90"] }' "$out"
