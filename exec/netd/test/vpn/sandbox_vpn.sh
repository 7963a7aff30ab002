#!/usr/bin/env bash
# The VPN supervisor in the device sandbox with Debian's openvpn as the
# phone's client (/opt/tessmar/openvpn) and an OpenVPN server on the LAN.
# "killall openvpn" runs only inside the sandbox's pid namespace: a process
# named openvpn outside it must survive every step.
#
#   sandbox_vpn.sh VPN_PROBE WRAPPER_STUB [KEST_NETD]
. "$(cd "$(dirname "$0")/../../../.." && pwd)/sandbox/test/lib.sh"
probe=$(realpath "$1") stub=$(realpath "$2") netd=${3:+$(realpath "$3")}
command -v openvpn >/dev/null || { echo "SKIP: openvpn not installed"; exit $SKIP; }

# A bystander on this machine with the client's name.
cp /bin/sleep "$ST/openvpn"
"$ST/openvpn" 300 &
bystander=$!
trap 'st=$?; kill "$bystander" 2>/dev/null; (exit $st); teardown' EXIT

"$SB" start "$ST" --peers "openvpn"
phone ip link set eth0 up
phone ip addr add 10.99.0.60/24 dev eth0
phone sh -c "mkdir -p /opt/tessmar/lib && cp /usr/sbin/openvpn /opt/tessmar/openvpn &&
             cp '$stub' /opt/tessmar/lib/libkestlog_wrapper.so && cp -a /run/lan/vpn/client/. /data/etc/openvpn/"

# vpn CMD: the supervisor with a small, known environment.
vpn() { phone env -i PATH=/system/bin:/usr/sbin:/usr/bin:/sbin:/bin KEST_PROBE=vpn "$probe" "$@"; }
clients() { phone pgrep -x openvpn || true; }
node() { phone stat -c '%F %t:%T %a' /dev/net/tun 2>/dev/null; }
tun_up() { phone ip -o addr show dev tun0 2>/dev/null | grep -q 'inet 10.98.0.2'; }
logged() { grep -qF -- "$1" "$ST/tty.log"; }
not_logged() { ! grep -qF -- "$1" "$ST/tty.log"; }
mgmt_answers() { phone timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1000 && head -n1 <&3' 2>/dev/null | grep -q '>INFO:OpenVPN Management Interface'; }
connected() { grep -q 'Initialization Sequence Completed' "$ST/openvpn-client.log" 2>/dev/null; }
gone() { ! phone kill -0 "$1" 2>/dev/null; }
client_count() { test "$(clients | wc -w)" -eq "$1"; }
no_tun() { ! phone ip link show tun0 >/dev/null 2>&1; }

# 1. First start: no /dev/net/tun yet (the sandbox's /dev/net is empty).
: >"$ST/tty.log"
check "start_vpn returns 0" test "$(vpn start)" = "start_vpn=0"
check "the missing node is reported" logged "kest_netd: /dev/net/tun does not exist. Creating."
check "... and created as 10:200, mode 0644" test "$(node)" = "character special file a:c8 644"
check "starting is logged" logged "kest_netd: starting openVPN"
check "tun0 comes up with the tunnel address" wait_until 100 tun_up
check "the client completes its connection to the server" wait_until 100 connected
check "the management port answers" wait_until 20 mgmt_answers
pid=$(clients)
check "one client runs" test "$(echo "$pid" | wc -w)" -eq 1
phone cat "/proc/$pid/environ" | tr '\0' '\n' >"$ST/client.env"
printf '%s\n' LD_PRELOAD=/opt/tessmar/lib/libkestlog_wrapper.so PATH=/system/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  KEST_PROBE=vpn >"$ST/want.env"
check "the client sees LD_PRELOAD first, then the daemon's environment unchanged" cmp -s "$ST/client.env" "$ST/want.env"
check "the preload library is loaded into the client" phone grep -q libkestlog_wrapper.so "/proc/$pid/maps"
check "the client's command line" test "$(phone cat "/proc/$pid/cmdline" | tr '\0' ' ')" = \
  "/opt/tessmar/openvpn --config openvpn.cfg --daemon --management 127.0.0.1 1000 "
echo "  seen: $(phone ip -o -4 addr show dev tun0 | awk '{print $2, $3, $4, $5, $6}'), client pid $pid"

# 2. A second start restarts the client and leaves the right node alone.
inode=$(phone stat -c %i /dev/net/tun)
: >"$ST/tty.log"
check "second start returns 0" test "$(vpn start)" = "start_vpn=0"
check "no file-system change for a correct node" not_logged "/dev/net"
check "the node is the same" test "$(phone stat -c %i /dev/net/tun)" = "$inode"
check "the old client was ended" wait_until 50 gone "$pid"
check "one new client runs" wait_until 50 client_count 1
check "tun0 up again" wait_until 100 tun_up

# 2b. An old client that outlives the killall (TERM ignored, like a client
#     still shutting down): the start returns at once and the launch follows
#     once it has ended; a stop meanwhile cancels the waiting launch.
vpn stop >/dev/null
wait_until 50 client_count 0
phone sh -c 'mkdir -p /data/stub && cp /bin/sleep /data/stub/openvpn'
stubborn() { "$SB" phone "$ST" --bg "$1" sh -c "trap '' TERM; exec /data/stub/openvpn $2"; }
stubborn_gone() { ! "$SB" alive "$ST" "$1"; }
stubborn old1 3
wait_until 20 client_count 1
: >"$ST/tty.log"
t0=$(date +%s%N)
check "start with an old client that outlives the killall returns 0" test "$(vpn start)" = "start_vpn=0"
check "... and the launch waited for it" logged "kest_netd: waiting for the old openVPN to end"
check "... the old client has ended" stubborn_gone old1
check "... a new client runs" wait_until 50 client_count 1
check "... tun0 up again" wait_until 100 tun_up
vpn stop >/dev/null
wait_until 50 client_count 0
stubborn old2 4
wait_until 20 client_count 1
: >"$ST/tty.log"
t0=$(date +%s%N)
check "start then stop while the old client lingers" test "$(vpn start stop | tr '\n' ' ')" = "start_vpn=0 stop_vpn=0 "
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "... the stop cancels the waiting launch at once (${ms} ms)" test "$ms" -lt 2500
check "... the old client ends by itself" wait_until 50 stubborn_gone old2
sleep 0.5
check "... and no client was started after it" client_count 0
check "... no tunnel" no_tun
check "... nothing was launched" not_logged "Initialization"

# 3. Stop: the client ends, tun0 goes, the LAN's server stays.
: >"$ST/tty.log"
check "stop_vpn returns 0" test "$(vpn stop)" = "stop_vpn=0"
check "stopping is logged" logged "kest_netd: stopping openVPN"
check "no client left" wait_until 50 client_count 0
check "tun0 is gone" wait_until 50 no_tun
check "the LAN's server is untouched" "$SB" alive "$ST" openvpn-lan
check "the bystander outside the sandbox is untouched" kill -0 "$bystander"

# 4. A wrong node is replaced: a regular file, another device, a directory.
for wrong in "touch /dev/net/tun" "mknod /dev/net/tun c 1 3" "mkdir /dev/net/tun"; do
  phone sh -c "rm -rf /dev/net/tun && $wrong"
  : >"$ST/tty.log"
  check "start with /dev/net/tun from '$wrong'" test "$(vpn start)" = "start_vpn=0"
  check "... is reported" logged "kest_netd: /dev/net/tun exists but is not a correct type. Removing and re-creating."
  check "... and replaced by the device" test "$(node)" = "character special file a:c8 644"
  vpn stop >/dev/null
done

# 5. /dev/net itself not a directory (its tmpfs can go once no client holds
#    the node open).
wait_until 50 client_count 0
phone sh -c 'umount /dev/net && rm -rf /dev/net && touch /dev/net'
: >"$ST/tty.log"
check "start with /dev/net a regular file" test "$(vpn start)" = "start_vpn=0"
check "... is reported" logged "kest_netd: /dev/net/ exists but is not a directory. Removing and re-creating."
check "... directory and node re-created" test "$(phone stat -c '%F %a' /dev/net)" = "directory 755" -a "$(node)" = "character special file a:c8 644"
vpn stop >/dev/null

# 6. A node that cannot be made: nothing is launched.
wait_until 50 client_count 0
phone sh -c 'rm -rf /dev/net && mkdir /dev/net && mount -t tmpfs -o ro devnet /dev/net'
: >"$ST/tty.log"
check "start with a read-only /dev/net returns -1" test "$(vpn start)" = "start_vpn=-1"
check "... with the error text" logged "kest_netd: Error creating /dev/net/tun: Read-only file system"
check "... and launches nothing" not_logged "starting openVPN"
phone sh -c 'umount /dev/net'

# 7. Launcher failures.
phone mv /data/etc/openvpn /data/etc/openvpn.off
: >"$ST/tty.log"
check "missing working directory returns -1" test "$(vpn start)" = "start_vpn=-1"
check "... logs the directory error" logged "kest_netd: Error setting current directory to /data/etc/openvpn: No such file or directory"
check "... and the exit status" logged "kest_netd: OpenVPN exited with status=1"
phone mv /data/etc/openvpn.off /data/etc/openvpn

phone mv /opt/tessmar/openvpn /opt/tessmar/openvpn.off
: >"$ST/tty.log"
check "missing program returns -1" test "$(vpn start)" = "start_vpn=-1"
check "... logs the exec error" logged "kest_netd: Error executing /opt/tessmar/openvpn: No such file or directory"
check "... and the exit status" logged "kest_netd: OpenVPN exited with status=1"

phone sh -c 'printf "#!/bin/sh\nkill -TERM \$\$\n" >/opt/tessmar/openvpn && chmod +x /opt/tessmar/openvpn'
: >"$ST/tty.log"
check "a launcher ended by a signal returns -1" test "$(vpn start)" = "start_vpn=-1"
check "... logs the signal" logged "kest_netd: OpenVPN killed by signal 15"
phone mv -f /opt/tessmar/openvpn.off /opt/tessmar/openvpn

# 8. No server: the client still detaches at once and start_vpn reports 0.
"$SB" kill "$ST" openvpn-lan
server_gone() { ! "$SB" alive "$ST" openvpn-lan; }
wait_until 50 server_gone || true
t0=$(date +%s%N)
check "start without a server returns 0" test "$(vpn start)" = "start_vpn=0"
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "... within a second (${ms} ms)" test "$ms" -lt 1000
check "... and the client waits for its server" test -n "$(clients)"
vpn stop >/dev/null
check "the bystander outside the sandbox is still untouched" kill -0 "$bystander"

# 9. The daemon: "vpn:" turned on and off in the settings while the clock is
#    valid starts and ends the client.
if [ -n "$netd" ]; then
  "$SB" lan "$ST" --bg openvpn-lan2 /run/lan/vpn/openvpn-lan --config /run/lan/vpn/server.cfg
  phone ip addr flush dev eth0
  phone cp "$netd" /system/bin/kest_netd
  : >"$ST/tty.log"; : >"$ST/openvpn-client.log"
  eth_conf() {
    printf 'dhcp-client: no\nip-address: 10.99.0.61\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\nvpn: %s\n' "$1" |
      phone sh -c 'cat >/data/etc/eth.conf'
  }
  eth_conf no
  "$SB" phone "$ST" --bg netd env KEST_NETD_LOGLEVEL=4 /system/bin/kest_netd
  check "daemon: clock valid at start" wait_until 50 logged "kest_netd: time now valid"
  check "daemon: static address in place" wait_until 50 bash -c "'$SB' phone '$ST' ip -4 addr show dev eth0 | grep -q 10.99.0.61/24"
  check "daemon: no client while vpn is off" client_count 0
  eth_conf yes
  check "daemon: vpn on starts the client" wait_until 50 logged "kest_netd: starting openVPN"
  check "daemon: the tunnel comes up" wait_until 100 tun_up
  check "daemon: the client connects" wait_until 100 connected
  check "daemon: the management port answers" wait_until 20 mgmt_answers
  echo "  seen: $(phone ip -o -4 addr show dev tun0 | awk '{print $2, $3, $4, $5, $6}')"
  eth_conf no
  check "daemon: vpn off stops the client" wait_until 50 logged "kest_netd: stopping openVPN"
  check "daemon: no client left" wait_until 50 client_count 0
  check "daemon: tun0 gone" wait_until 50 no_tun
  # An old client that outlives the killall, here for longer than the launch
  # waits: the daemon goes on serving (it puts back an address removed from
  # outside) while the launch waits, and then the tunnel comes up.
  stubborn old3 8
  check "daemon: a lingering old client" wait_until 20 client_count 1
  : >"$ST/tty.log"
  eth_conf yes
  check "daemon: the launch waits for the old client" wait_until 50 logged "kest_netd: waiting for the old openVPN to end"
  # One removal, not a flush: 'ip addr flush' repeats while addresses keep
  # appearing and fails after ten rounds when the daemon puts it back at once.
  phone ip addr del 10.99.0.61/24 dev eth0
  addr_back_meanwhile() { phone ip -4 addr show dev eth0 | grep -q 10.99.0.61/24 && "$SB" alive "$ST" old3; }
  check "daemon: meanwhile, with the old client still there, it puts the address back" wait_until 25 addr_back_meanwhile
  check "daemon: the tunnel comes up after the wait" wait_until 100 tun_up
  check "daemon: ... which gave up on the old client" logged "kest_netd: openVPN still running after killall"
  eth_conf no
  check "daemon: vpn off stops the new client" wait_until 50 client_count 0
  check "daemon still running" "$SB" alive "$ST" netd
  check "the bystander outside the sandbox survived the daemon too" kill -0 "$bystander"
fi
