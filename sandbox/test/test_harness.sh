#!/usr/bin/env bash
# The harness itself: private view, captures, fixtures, LAN with dnsmasq,
# the dhcpcd adapter's signal mapping and option 43 re-encoding, and a
# teardown that leaves nothing behind.
. "$(dirname "$0")/lib.sh"

mounts_before=$(wc -l </proc/self/mountinfo)
"$SB" start "$ST"
u=$(cat "$ST/unshare.pid"); i=$(cat "$ST/init.hostpid")

# Private view: the phone's directories exist only inside.
check "phone directories are private" phone sh -c 'test -d /data/etc && test -d /system/bin && test -d /opt/tessmar && test -d /run/dhcpcd && test -d /dev/net'
[ ! -e /data ] && [ ! -e /arche ] && [ ! -e /system ] || fail "phone directories leaked onto the machine"
phone sh -c 'echo to-tty >/dev/tty; echo to-console >/dev/console; echo inside >/etc/kest-sandbox-probe'
check "/dev/tty is captured" wait_until 10 grep -qx to-tty "$ST/tty.log"
check "/dev/console is captured" wait_until 10 grep -qx to-console "$ST/console.log"
[ ! -e /etc/kest-sandbox-probe ] || fail "a write to /etc reached the machine"
check "kernel command line fixture" phone grep -q 'id=4' /proc/cmdline
check "factory MAC address fixture" phone grep -qx '02:4B:45:53:54:01' /arche/macaddr
check "own pid namespace" phone sh -c 'test "$(cat /proc/1/cmdline | tr "\0" " ")" != "$(cat /sandbox/../proc/1/cmdline 2>/dev/null)"; ps -e -o comm= | grep -q init-chroot || ps -p 1 -o args= | grep -q init-chroot'
# CAP_SYS_TIME (bit 25) must be absent, or the daemon could set this
# machine's clock. Checked on the capability sets, never by trying.
no_sys_time='for p in "$@"; do for set in CapBnd CapEff CapPrm; do
  v=$(awk -v s="$set:" "\$1 == s { print \$2 }" /proc/$p/status)
  [ $(( 0x$v >> 25 & 1 )) -eq 0 ] || { echo "$p $set has CAP_SYS_TIME"; exit 1; }
done; done'
check "no process started inside can set the clock" phone sh -c "$no_sys_time" sh self
check "nor the sandbox init or a peer" phone sh -c "$no_sys_time" sh 1 "$(cat "$ST/pids/dnsmasq.pid")"
check "own network namespace with eth0 down" phone sh -c 'ip -o link show eth0 | grep -qv "state UP"'

# Properties: getprop prints an empty line for unset names; setprop records.
check "getprop of an unset property is an empty line" test "$(phone getprop ro.factorytest | od -An -c | tr -d ' ')" = '\n'
phone setprop kest.net_up 1
check "setprop records the call" grep -qx 'kest.net_up=1' "$ST/setprop.log"
check "getprop reads what setprop stored" test "$(phone getprop kest.net_up)" = 1

# DHCP through the adapter, with a hook that records its environment.
cat >"$ST/hook.sh" <<'HOOK'
#!/bin/sh
printf "reason=%s\no43=%s\npath=%s\n" "$reason" "$new_vendor_encapsulated_options" "$PATH" >>/sandbox/hook.env
HOOK
chmod +x "$ST/hook.sh"
phone ip link set eth0 up
phone dhcpcd -b -h "phone-53-54-01" -i "kestphone" -I "01:02:4B:45:53:54:01" -c /sandbox/hook.sh eth0 -t 90 \
  -o "tftp_server_name, bootfile_name, vendor_encapsulated_options, vlan_id, vlan_qos, ntp_servers"
check "adapter pid file exists when the command returns" phone test -s /data/misc/dhcp/dhcpcd-eth0.pid
check "lease address appears" wait_until 50 phone sh -c 'ip -4 addr show eth0 | grep -q "inet 10.99.0.1[0-4][0-9]/24"'
check "hook ran for BOUND" wait_until 20 grep -qx reason=BOUND "$ST/hook.env"
# 43 from the LAN: sub-options 66, 67, 132, 133 and 200 with \ " $ & ' ` | 0x01 0xff blank
want='o43=B\01110.99.0.1C\016kest/phone.cfg\204\0010\205\0010\310\012\\\"\$\&\'"'"'\`\|\001\377 '
check "option 43 arrives escaped" grep -qxF -- "$want" "$ST/hook.env"
check "dnsmasq saw the client's host name" grep -q 'phone-53-54-01' "$ST/dnsmasq.log"

phone sh -c 'kill -ALRM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'
check "SIGALRM renews" wait_until 30 grep -qx reason=RENEW "$ST/hook.env"
phone sh -c 'kill -HUP "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'
check "SIGHUP releases: address gone" wait_until 30 phone sh -c '! ip -4 addr show eth0 | grep -q inet'
check "client gone after release: pid file removed" wait_until 30 phone sh -c '! test -e /data/misc/dhcp/dhcpcd-eth0.pid'
check "dnsmasq saw the release" wait_until 20 grep -q DHCPRELEASE "$ST/dnsmasq.log"

# Options are changeable: rewrite the opts file, HUP dnsmasq, renew.
phone dhcpcd -b -c /sandbox/hook.sh eth0 -t 90 -o "vendor_encapsulated_options"
wait_until 30 grep -c reason=BOUND "$ST/hook.env" | grep -q 2 || true
lan sh -c 'echo "43,42:01:41" >/run/lan/dhcp-opts'
"$SB" kill "$ST" dnsmasq HUP
sleep 0.1
phone sh -c 'kill -ALRM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'
check "changed option 43 after SIGHUP to dnsmasq" wait_until 30 grep -qxF 'o43=B\001A' "$ST/hook.env"
check "kest-sandbox alive sees a peer" "$SB" alive "$ST" dnsmasq
phone sh -c 'kill -TERM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'
check "SIGTERM stops the client" wait_until 30 phone sh -c '! test -e /data/misc/dhcp/dhcpcd-eth0.pid'

# Teardown by pid leaves nothing behind.
"$SB" stop "$ST"
gone() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0; s=${s##*) }; case ${s%% *} in Z|X) return 0 ;; esac; return 1; }
check "unshare process ended" gone "$u"
check "namespace init ended" gone "$i"
check "no mount left on the machine" test "$(wc -l </proc/self/mountinfo)" -eq "$mounts_before"
check "stop twice is harmless" "$SB" stop "$ST"
