#!/usr/bin/env bash
# Demo: the phone's network daemon in the device sandbox. kest_netd brings
# eth0 up by DHCP against the LAN's dnsmasq, then the settings file is
# rewritten to a static address and the daemon follows. Shows the daemon's
# log lines and the phone's kernel state as it goes, then tears everything
# down by pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sb=$root/sandbox/kest-sandbox
bin=${KEST_NETD:-$root/build/release/exec/netd/kest_netd}
[ -x "$bin" ] || { echo "demo: $bin not built"; exit 1; }

st=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo.XXXXXX")
cleanup() {
  "$sb" stop "$st" || true
  rm -rf "$st"
}
trap cleanup EXIT

phone() { "$sb" phone "$st" "$@"; }
shown=0
show_log() { # the daemon's (and its hook's) lines since the last call
  local n; n=$(wc -l <"$st/tty.log")
  if [ "$n" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${n}p" "$st/tty.log" | sed 's/^/    /'
  fi
  shown=$n
}
state() {
  echo "  # ip -4 addr show eth0"; phone ip -4 addr show eth0 | sed 's/^/    /'
  echo "  # ip route"; phone ip -4 route | sed 's/^/    /'
}
wait_for() { # TENTHS DESCRIPTION CMD...
  local n=$(( $1 * 5 )) d=$2; shift 2
  while [ "$n" -gt 0 ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.02; n=$((n - 1)); done
  echo "demo: timed out waiting for $d" >&2; return 1
}

echo "== device sandbox: phone namespace (eth0) <-> LAN namespace (lan0 10.99.0.1, dnsmasq)"
mkdir -p "$st/fixture/data/etc"
# vlan-int as the LAN's DHCP server announces it (VLAN off), so the hook has
# nothing to rewrite and the first lease stays.
printf 'dhcp-client: yes\nvlan-int: 0 0 0\nvpn: no\n' >"$st/fixture/data/etc/eth.conf"
"$sb" start "$st" --fixture "$st/fixture"
phone cp "$bin" /system/bin/kest_netd
echo "  /data/etc/eth.conf:"; phone sed 's/^/    /' /data/etc/eth.conf
state

echo
echo "== starting /system/bin/kest_netd"
t0=$(date +%s%N)
"$sb" phone "$st" --bg netd env KEST_NETD_LOGLEVEL=3 /system/bin/kest_netd
wait_for 100 "a DHCP lease on eth0" phone sh -c 'ip -4 addr show eth0 | grep -q "inet 10.99.0.1[0-4][0-9]/24"'
wait_for 50 "the hook's files" phone test -s /tmp/dhcp_options
wait_for 50 "the multicast route" phone sh -c 'ip -4 route | grep -q "^224.0.0.0/4 dev eth0"'
echo "  lease after $(( ($(date +%s%N) - t0) / 1000000 )) ms; daemon log:"
show_log
state
echo "  # /tmp/dhcp_options (written by the hook)"; phone sed 's/^/    /' /tmp/dhcp_options
echo "  # /data/etc/resolv.switch -> $(phone readlink /data/etc/resolv.switch)"; phone sed 's/^/    /' /data/etc/resolv.dhcp

echo
echo "== rewriting /data/etc/eth.conf: static 10.99.0.20/24 via 10.99.0.1"
t0=$(date +%s%N)
printf 'dhcp-client: no\nip-address: 10.99.0.20\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\nvpn: no\n' |
  phone sh -c 'cat >/data/etc/eth.conf'
wait_for 50 "the static address" phone sh -c 'ip -4 addr show eth0 | grep -q "inet 10.99.0.20/24"'
wait_for 50 "the lease to go" phone sh -c '! ip -4 addr show eth0 | grep -q "inet 10.99.0.1[0-4][0-9]/"'
wait_for 50 "the static gateway" phone sh -c 'ip -4 route | grep -q "^default via 10.99.0.1 dev eth0 proto static"'
wait_for 50 "the multicast route" phone sh -c 'ip -4 route | grep -q "^224.0.0.0/4 dev eth0"'
echo "  converged after $(( ($(date +%s%N) - t0) / 1000000 )) ms; daemon log:"
show_log
state

echo
echo "== tearing down by pid"
"$sb" kill "$st" netd TERM
"$sb" stop "$st"
echo "  sandbox stopped: no process, mount or namespace left"
