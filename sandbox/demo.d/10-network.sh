#!/usr/bin/env bash
# headline: kest_netd brings eth0 up by DHCP, sets the clock by SNTP, starts the VPN, goes static, VPN again
#
# The phone's network daemon in the device sandbox, against the LAN's real
# peers: dnsmasq (DHCP), chronyd (NTP) and an OpenVPN server. The phone's
# clock starts near 1970, as after a boot without a battery-backed clock; the
# clock seam (preloaded) gives the phone's programs a virtual clock and
# records each setting, so the daemon's SNTP result shows without touching
# this machine's clock. The settings switch the VPN on, so the client starts
# once the clock is valid; then they move the phone to a static address
# without VPN, and switch the VPN on again. After each step the kernel's state is
# compared with what eth.conf asks for.
. "$(dirname "$0")/lib/demo.sh"
sb=$demo_root/sandbox/kest-sandbox
netd=${KEST_NETD:-$build/exec/netd/kest_netd}
seam=$build/libsrc/sntp/libkest_clock_seam.so
wrapper=$build/libkestlog_wrapper.so
need "$netd" "$seam" "$wrapper"

st=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo.XXXXXX")
cleanup() { "$sb" stop "$st" || true; rm -rf "$st"; }
trap cleanup EXIT

phone() { "$sb" phone "$st" "$@"; }
shown=0
show_log() { # the daemon's (and its hook's) lines since the last call that match PATTERN
  local n; n=$(wc -l <"$st/tty.log")
  if [ "$n" -gt "$shown" ]; then
    # Without the date; the main loop's clock report (every wake-up while
    # the clock is invalid) once per text.
    sed -n "$((shown + 1)),${n}p" "$st/tty.log" |
      sed 's/^[A-Z][a-z][a-z] .* [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]* \[SYSLOG_DAEMON-\([A-Za-z]*\) \([0-9]*\)\] /\1 \2: /' |
      grep -E "${1:-.}" | grep -v 'time() = ' | awk '!seen[$0]++' | indent
  fi
  shown=$n
}
state() {
  echo "  # ip -4 addr; ip -4 route"
  phone ip -4 -o addr show | awk '$2 != "lo" {print $2, $4, $5, $6}' | indent
  phone ip -4 route | indent
}
addr_is() { phone ip -4 -o addr show dev "$1" | awk '{print $4}' | grep -qx "$2"; }
route_is() { phone ip -4 route | grep -qE "$1"; }
logged() { grep -qF -- "$1" "$st/tty.log"; }
near_now() { # SECONDS: within 2 s of the LAN's (this machine's) clock
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 2) }'
}
conf() { printf "$@" | phone sh -c 'cat >/data/etc/eth.conf'; }

section "kest_netd brings eth0 up by DHCP, sets the clock by SNTP, starts the VPN, goes static, VPN again"
mkdir -p "$st/fixture/data/etc"
# vlan-int as the LAN's DHCP server announces it (VLAN off), so the hook has
# nothing to rewrite and the first lease stays. The VPN is switched on: it
# has to wait for a valid clock.
printf 'dhcp-client: yes\nvlan-int: 0 0 0\nvpn: yes\n' >"$st/fixture/data/etc/eth.conf"
"$sb" start "$st" --fixture "$st/fixture"
echo "  device sandbox: phone (eth0) <-> LAN (lan0 10.99.0.1: dnsmasq, chronyd, openvpn server)"
phone sh -c "cp '$netd' /system/bin/kest_netd && mkdir -p /opt/tessmar/lib &&
             cp /usr/sbin/openvpn /opt/tessmar/openvpn && cp '$wrapper' /opt/tessmar/lib/ &&
             cp -a /run/lan/vpn/client/. /data/etc/openvpn/"
# The phone's clock: 1970-01-01 00:01:40 at start.
echo "$(( (100 - $(date +%s)) * 1000000 ))" >"$st/clock.offset"
# (An ASan build of the daemon, KEST_DEMO_BUILD=build/dev, accepts the preload
# only when told not to insist on its runtime coming first.)
seamed=(env LD_PRELOAD="$seam" KEST_CLOCK_LOG=/sandbox/clock.log KEST_CLOCK_OFFSET=/sandbox/clock.offset
        ASAN_OPTIONS=verify_asan_link_order=0)
echo "  phone's clock: $(phone "${seamed[@]}" date -u '+%F %T') (virtual; this machine's clock is never set)"
echo "  /data/etc/eth.conf:"; phone cat /data/etc/eth.conf | indent

echo
echo "  -- starting /system/bin/kest_netd"
t0=$(date +%s%N)
# The VPN client inherits the preload after the platform's library and so
# shares the phone's clock too.
"$sb" phone "$st" --bg netd "${seamed[@]}" KEST_NETD_LOGLEVEL=3 /system/bin/kest_netd
lease() { phone ip -4 -o addr show dev eth0 | grep -q 'inet 10.99.0.1[0-4][0-9]/24'; }
wait_check 100 "eth0 has a lease from dnsmasq" lease
wait_check 50 "default route via the lease's router" route_is '^default via 10.99.0.1 dev eth0 proto dhcp'
wait_check 50 "multicast route 224.0.0.0/4 on eth0" route_is '^224.0.0.0/4 dev eth0'
wait_check 100 "the clock set from the lease's NTP server (option 42)" test -s "$st/clock.log"
wait_check 50 "the daemon sees the clock valid" logged "kest_netd: time now valid"
check "the VPN waited for the valid clock" awk '/kest_netd: starting openVPN/ { exit !valid }
  /kest_netd: time now valid/ { valid = 1 }' "$st/tty.log"
tun_up() { phone ip -4 -o addr show dev tun0 | grep -q 'inet 10.98.0.2 peer 10.98.0.1'; }
wait_check 150 "tun0 10.98.0.2 <-> 10.98.0.1 comes up against the LAN's server" tun_up
wait_check 100 "the LAN's server answers through the tunnel (ping 10.98.0.1)" phone ping -c 1 -W 1 -I tun0 10.98.0.1
echo "  after $(( ($(date +%s%N) - t0) / 1000000 )) ms; daemon log:"
show_log 'kest_netd: (time|route .* not found|Setting v4|DHCP client now|ntp_servers|setting time|Error|starting openVPN)'
state
echo "  # ip -4 addr show tun0"; phone ip -4 -o addr show dev tun0 | awk '{print $2, $4, $5, $6}' | indent
grep -hE 'Peer Connection Initiated|Initialization Sequence Completed' "$st/openvpn-client.log" 2>/dev/null |
  sed 's/^.*[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]* //; s/^/openvpn: /' | indent
echo "  # clock settings the seam recorded (requested time, this machine's time)"
indent <"$st/clock.log"
req=$(head -1 "$st/clock.log" | awk '{print $2}')
# chronyd serves this machine's clock: each requested time must be within
# 2 s of the real time at the moment of the setting.
check "every clock setting carries the NTP server's time" \
  awk '{ d = $2 - $4; if (d < 0) d = -d; if (d > 2) exit 1 }' "$st/clock.log"
check "the phone's clock now reads the server's time" near_now "$(phone "${seamed[@]}" date +%s.%N)"
check "no \"Operation not permitted\"" bash -c "! grep -q 'Error setting time' '$st/tty.log'"
echo "  phone's clock: $(phone "${seamed[@]}" date -u '+%F %T') (set to $(date -u -d "@${req%.*}" '+%F %T'))"

echo
echo "  -- /data/etc/eth.conf: static 10.99.0.20/24 via 10.99.0.1, vpn: no"
t0=$(date +%s%N)
conf 'dhcp-client: no\nip-address: 10.99.0.20\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\nvpn: no\n'
wait_check 50 "eth0 holds 10.99.0.20/24 alone" bash -c \
  "[ \"\$('$sb' phone '$st' ip -4 -o addr show dev eth0 | awk '{print \$4}')\" = 10.99.0.20/24 ]"
wait_check 50 "static default route via 10.99.0.1" route_is '^default via 10.99.0.1 dev eth0 proto static'
wait_check 50 "multicast route 224.0.0.0/4 on eth0" route_is '^224.0.0.0/4 dev eth0'
wait_check 50 "the VPN is stopped, tun0 gone" bash -c "! '$sb' phone '$st' ip link show tun0"
echo "  after $(( ($(date +%s%N) - t0) / 1000000 )) ms; daemon log:"
show_log 'kest_netd: (.*[Vv][Pp][Nn]|route|Setting|address|DHCP client|Error)'
state

echo
echo "  -- /data/etc/eth.conf: the same static settings, vpn: yes"
t0=$(date +%s%N)
shown_vpn=$(grep -c 'kest_netd: starting openVPN' "$st/tty.log")
conf 'dhcp-client: no\nip-address: 10.99.0.20\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\nvpn: yes\n'
wait_check 50 "the settings switch starts the OpenVPN client again" \
  bash -c "[ \$(grep -c 'kest_netd: starting openVPN' '$st/tty.log') -gt $shown_vpn ]"
wait_check 150 "tun0 comes up over the static address" tun_up
wait_check 100 "the LAN's server answers through the tunnel" phone ping -c 1 -W 1 -I tun0 10.98.0.1
check "eth0 keeps 10.99.0.20/24 alone" bash -c \
  "[ \"\$('$sb' phone '$st' ip -4 -o addr show dev eth0 | awk '{print \$4}')\" = 10.99.0.20/24 ]"
check "... its static default route and the multicast route" \
  bash -c "'$sb' phone '$st' ip -4 route | grep -q '^default via 10.99.0.1 dev eth0 proto static' &&
           '$sb' phone '$st' ip -4 route | grep -q '^224.0.0.0/4 dev eth0'"
echo "  after $(( ($(date +%s%N) - t0) / 1000000 )) ms; daemon log:"
show_log 'kest_netd: (.*[Vv][Pp][Nn]|route|Setting|address|DHCP client|Error)'
state
# A moment later the kernel still holds the same.
before=$(phone sh -c 'ip -4 -o addr show; ip -4 route')
sleep 1
check "a second later nothing changed" test "$before" = "$(phone sh -c 'ip -4 -o addr show; ip -4 route')"
check "the daemon still runs" "$sb" alive "$st" netd

"$sb" kill "$st" netd TERM
"$sb" stop "$st"
echo "  sandbox stopped by pid: no process, mount or namespace left"
finish "kernel state matches eth.conf under DHCP with the VPN, static, static with the VPN; the clock shows the NTP server's time"
