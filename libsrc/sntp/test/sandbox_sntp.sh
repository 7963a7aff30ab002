#!/usr/bin/env bash
# Time synchronisation in the device sandbox against a real NTP server
# (chronyd on the LAN). No clock is ever set: the phone's programs run with
# the clock seam preloaded (it records what they ask for) and without
# CAP_SYS_TIME in their bounding set.
#
#   sandbox_sntp.sh SNTP_PROBE CLOCK_SEAM [KEST_NETD [VPN_WRAPPER_STUB]]
# With KEST_NETD the daemon itself goes the whole way: clock near 1970 at
# start, DHCP lease with option 42, SNTP, clock valid, VPN started.
. "$(cd "$(dirname "$0")/../../.." && pwd)/sandbox/test/lib.sh"
probe=$(realpath "$1") seam=$(realpath "$2") netd=${3:+$(realpath "$3")}
command -v chronyd >/dev/null || { echo "SKIP: chronyd not installed"; exit $SKIP; }

"$SB" start "$ST" --peers "dnsmasq chronyd${3:+ openvpn}"

# seamed CMD...: run CMD in the phone's view through the clock seam.
seamed() {
  phone setpriv --bounding-set -sys_time -- env LD_PRELOAD="$seam" KEST_CLOCK_LOG=/sandbox/clock.log \
    KEST_CLOCK_OFFSET=/sandbox/clock.offset ASAN_OPTIONS=verify_asan_link_order=0 "$@"
}
# near SECONDS REFERENCE [SLACK]: |SECONDS - REFERENCE| <= SLACK (default 2)
near() { awk -v a="$1" -v b="$2" -v s="${3:-2}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= s) }'; }
requested() { sed -n "${1}p" "$ST/clock.log" | awk '{print $2}'; }

phone ip link set eth0 up
phone ip addr add 10.99.0.50/24 dev eth0

# 1. One exchange with the real clock: the answer is chronyd's time, which
#    is this machine's; nothing is set.
: >"$ST/clock.offset"
out=$(seamed "$probe" get 10.99.0.1) || fail "sntp_get_time against chronyd failed"
t=$(echo "$out" | awk '/^time/ {print $2}')
check "server time equals the LAN's clock" near "$t" "$(date +%s.%N)"
check "no clock set by a plain exchange" test ! -s "$ST/clock.log"
check "one try was enough" grep -q 'sntp_get_time: get sntp time, try 1/3' "$ST/tty.log"
check "no second try" bash -c "! grep -q 'try 2/3' '$ST/tty.log'"
phone strace -f -e trace=socket,sendto -o /sandbox/strace.out "$probe" get 10.99.0.1 >/dev/null || true
check "the request leaves an IPv6 socket" grep -q 'socket(AF_INET6, SOCK_DGRAM' "$ST/strace.out"
check "... for the IPv4-mapped address, port 123" grep -q 'sendto(.*sin6_port=htons(123).*::ffff:10.99.0.1' "$ST/strace.out"

# 2. A phone just after boot: its clock stands at 1970-01-01 00:01:40. The
#    corrected time is the server's, the offset about the whole 56 years.
now=$(date +%s)
echo "$(( (100 - now) * 1000000 ))" >"$ST/clock.offset"
: >"$ST/tty.log"
out=$(seamed "$probe" get 10.99.0.1) || fail "exchange from 1970 failed"
t=$(echo "$out" | awk '/^time/ {print $2}')
check "corrected time from 1970 equals the server's" near "$t" "$(date +%s.%N)"
offset=$(sed -n 's/.*Offset: \([0-9-]*\) seconds.*/\1/p' "$ST/tty.log")
check "offset is server minus local time" near "$offset" "$(( now - 100 ))" 3
grep -h 'Our time\|Offset' "$ST/tty.log" | sed 's/^/  seen: /'

# 3. The worker from the DHCP results: the NTP line of /tmp/dhcp_options,
#    the clock set through the seam to the server's time.
echo "$(( (100 - $(date +%s)) * 1000000 ))" >"$ST/clock.offset"
: >"$ST/tty.log"
phone sh -c 'printf "3:10.99.0.1\n42:10.99.0.1\n66:10.99.0.1\n" >/tmp/dhcp_options'
seamed "$probe" run || fail "workers did not end"
check "one clock setting" test "$(wc -l <"$ST/clock.log")" -eq 1
r=$(requested 1)
check "requested time equals the server's" near "$r" "$(date +%s.%N)"
echo "  seen: $(cat "$ST/clock.log")"
check "worker logged the servers" grep -q 'kest_netd: ntp_servers=10.99.0.1$' "$ST/tty.log"
check "worker logged the setting" grep -q 'kest_netd: setting time' "$ST/tty.log"
check "the virtual clock now reads the server's time" near "$(seamed date +%s)" "$(date +%s)"

# 4. Without an NTP line no worker runs and nothing is set.
: >"$ST/clock.log"; : >"$ST/tty.log"
phone sh -c 'printf "3:10.99.0.1\n6:10.99.0.1\n" >/tmp/dhcp_options'
seamed "$probe" run || fail "run without NTP line"
check "no worker without an NTP line" bash -c "! grep -q ntp_servers '$ST/tty.log' && test ! -s '$ST/clock.log'"

# 5. The daemon, from boot to VPN: its clock near 1970, DHCP (option 42)
#    starts the SNTP worker, the clock becomes valid, the main loop notices
#    and starts the VPN that the settings ask for. (The client inherits the
#    daemon's LD_PRELOAD after the platform's entry, and the loader takes
#    the last one: here the seam, so the client shares the phone's clock.)
if [ -n "$netd" ]; then
  vpn_stub=${4:+$(realpath "$4")}
  phone ip addr flush dev eth0
  phone ip link set eth0 down
  phone cp "$netd" /system/bin/kest_netd
  phone sh -c "mkdir -p /opt/tessmar/lib && cp /usr/sbin/openvpn /opt/tessmar/openvpn &&
               cp -a /run/lan/vpn/client/. /data/etc/openvpn/ && rm -f /tmp/dhcp_options"
  [ -n "$vpn_stub" ] && phone cp "$vpn_stub" /opt/tessmar/lib/libkestlog_wrapper.so
  : >"$ST/clock.log"; : >"$ST/tty.log"
  echo "$(( (100 - $(date +%s)) * 1000000 ))" >"$ST/clock.offset"
  printf 'dhcp-client: yes\nip-address: 192.168.0.240\nnet-mask: 255.255.255.0\ngateway: 0.0.0.0\nvpn: yes\n' |
    phone sh -c 'cat >/data/etc/eth.conf'
  "$SB" phone "$ST" --bg netd env KEST_NETD_LOGLEVEL=4 LD_PRELOAD="$seam" KEST_CLOCK_LOG=/sandbox/clock.log \
    KEST_CLOCK_OFFSET=/sandbox/clock.offset ASAN_OPTIONS=verify_asan_link_order=0 /system/bin/kest_netd
  logged() { grep -qF -- "$1" "$ST/tty.log"; }
  check "daemon starts with an invalid clock" wait_until 50 logged "kest_netd: time invalid"
  check "... and waits with the VPN" bash -c "! grep -qF 'starting openVPN' '$ST/tty.log'"
  check "daemon sets the clock from the lease's NTP server" wait_until 200 test -s "$ST/clock.log"
  # The hook creates /tmp/dhcp_options afresh: the watcher reports the
  # creation and then (re-armed for IN_MODIFY) each write, and a worker starts
  # for each report that finds an NTP line, so how many settings happen
  # depends on timing. Every one of them must carry the server's time.
  sleep 1
  n=$(wc -l <"$ST/clock.log")
  check "... at least once" test "$n" -ge 1
  for i in $(seq 1 "$n"); do
    r=$(requested "$i")
    check "daemon's requested time $i equals the server's" near "$r" "$(date +%s.%N)"
  done
  echo "  seen: $(cat "$ST/clock.log")"
  grep -hF -e 'ntp_servers=' -e 'Offset:' -e 'Our time:' -e 'setting time' "$ST/tty.log" | sed 's/^/  seen: /'
  check "the main loop sees the clock valid" wait_until 50 logged "kest_netd: time now valid"
  check "... and then starts the VPN" wait_until 30 logged "kest_netd: starting openVPN"
  tun_up() { phone ip -o addr show dev tun0 2>/dev/null | grep -q 'inet 10.98.0.2'; }
  check "the tunnel comes up" wait_until 100 tun_up
  for l in 'time invalid' 'setting time' 'time now valid' 'starting openVPN'; do
    grep -hF -m1 "kest_netd: $l" "$ST/tty.log" | sed 's/^/  seen: /'
  done
  "$SB" kill "$ST" netd TERM || true
fi
