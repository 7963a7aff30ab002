#!/usr/bin/env bash
# Everyday transitions, one after the other, in the device sandbox with the
# real DHCP client and server: settings rewrites (static within and across
# subnets, static <-> DHCP, changes under DHCP, masks the daemon must read
# as numbers), daemon restarts, and other programs disturbing eth0. After
# each step the whole kernel state must equal what the settings ask for, and
# still do a second later.
. "$(dirname "$0")/support/sandbox.sh"
. "$(dirname "$0")/support/converge.sh"
export KEST_NETD_LOGLEVEL=${KEST_NETD_LOGLEVEL:-3}

fx=$ST/fixture; mkdir -p "$fx/data/etc"
eth_conf_static 10.99.0.20 255.255.255.0 10.99.0.1 >"$fx/data/etc/eth.conf"
"$SB" start "$ST" --fixture "$fx" --peers dnsmasq
netd_start
needs_watcher

# The wanted state follows the last settings written.
want=$(want_static 10.99.0.20 255.255.255.0 10.99.0.1)
set_static() { write_eth_conf "$(eth_conf_static "$1" "$2" "$3")"; want=$(want_static "$1" "$2" "$3"); }
set_dhcp() { write_eth_conf "$(eth_conf_dhcp)"; want=$(want_dhcp); }
# Another DHCP setting changes (the HTTP port): the client is restarted.
set_dhcp_other() { write_eth_conf "$(eth_conf_dhcp | sed "s/^http-port: .*/http-port: $1/")"; want=$(want_dhcp); }
# eth.conf saved as editors do: a new file renamed over the old one.
set_static_by_rename() {
  eth_conf_static "$1" "$2" "$3" | phone sh -c 'cat >/data/etc/eth.conf.tmp && mv -f /data/etc/eth.conf.tmp /data/etc/eth.conf'
  want=$(want_static "$1" "$2" "$3")
}
# Static, and back to DHCP as soon as the static address is there: the
# client told to release may not have ended yet.
static_then_dhcp() {
  set_static "$1" 255.255.255.0 10.99.0.1
  wait_until 50 has_addr "$1/24 eth0" || true
  set_dhcp
}
# Another program removes eth0's addresses; the daemon may re-add its own
# while the flush still runs, which makes the flush give up: what counts is
# the state afterwards.
flush_addrs() { phone ip addr flush dev eth0 || true; }
# The daemon held up (stopped) while a settings change and thousands of
# notifications arrive: its receive queue overflows, notifications and the
# answers to its first requests are lost; it must resync and converge.
while_stopped() { # ADDR: the new static address
  "$SB" kill "$ST" netd STOP
  write_eth_conf "$(eth_conf_static "$1" 255.255.255.0 10.99.0.1)"
  foreign_routes 20000	# some 30 MB of notifications: more than any queue here holds
  "$SB" kill "$ST" netd CONT
  want=$(want_static "$1" 255.255.255.0 10.99.0.1)
}
client_signal() { phone sh -c "kill -$1 \"\$(cat $2)\""; }
foreign_routes() { # add, then remove, N host routes of another origin
  phone sh -c "i=0; while [ \$i -lt $1 ]; do echo \"route add 10.200.\$((i / 250)).\$((i % 250 + 1))/32 dev eth0\"; i=\$((i + 1)); done >/tmp/add.batch
               sed 's/^route add/route del/' /tmp/add.batch >/tmp/del.batch
               ip -batch /tmp/add.batch && ip -batch /tmp/del.batch"
}

# name | step (shell, run in this script) | seconds to converge
steps=(
  "start under static|:|10"
  "static: other address, same subnet|set_static 10.99.0.21 255.255.255.0 10.99.0.1|10"
  "static: other subnet and gateway|set_static 10.98.0.21 255.255.255.0 10.98.0.1|10"
  "static: back to the first subnet|set_static 10.99.0.22 255.255.255.0 10.99.0.1|10"
  "static: same address, wider mask, other gateway|set_static 10.99.0.22 255.255.0.0 10.99.0.2|10"
  "static: mask as a prefix length (read as /32)|set_static 10.99.0.23 24 10.99.0.1|10"
  "static: non-contiguous mask (read as /24)|set_static 10.99.0.23 255.0.255.0 10.99.0.1|10"
  "static: invalid mask (read as /32), other gateway|set_static 10.99.0.24 255.255.300.0 10.99.0.3|10"
  "static: saved by rename|set_static_by_rename 10.99.0.25 255.255.255.0 10.99.0.1|10"
  "restart under static, settings unchanged|netd_restart|10"
  "eth0 set down by another program|phone ip link set eth0 down|10"
  "eth0 set down and up by another program|phone sh -c 'ip link set eth0 down; ip link set eth0 up'|10"
  "static address removed by another program|flush_addrs|10"
  "3000 foreign routes added and removed|foreign_routes 3000|20"
  "settings change while the daemon is held up by 40000 route changes|while_stopped 10.99.0.26|20"
  "static -> DHCP|set_dhcp|30"
  "DHCP: another setting changed (client restarted)|set_dhcp_other 8080|30"
  "DHCP: lease renewed|client_signal ALRM /data/misc/dhcp/dhcpcd-eth0.pid|30"
  "DHCP: lease re-bound|client_signal HUP /run/dhcpcd/eth0.pid|30"
  "restart under DHCP|netd_restart|30"
  "DHCP: eth0 set down and up by another program|phone sh -c 'ip link set eth0 down; ip link set eth0 up'|30"
  "DHCP: lease address removed by another program|flush_addrs|30"
  "DHCP -> static|set_static 10.99.0.30 255.255.255.0 10.99.0.1|30"
  "static -> DHCP again|set_dhcp|30"
  "DHCP -> static -> DHCP while the released client ends|static_then_dhcp 10.99.0.32|30"
  "DHCP -> static, other subnet|set_static 10.98.0.31 255.255.255.0 10.98.0.1|30"
  "3000 foreign routes under static again|foreign_routes 3000|20"
)

for row in "${steps[@]}"; do
  IFS='|' read -r name step secs <<<"$row"
  eval "$step" || fail "$name: the step itself failed"
  if converged "$name" "$want" $((secs * 10)) 1; then
    echo "ok: $name (${CONVERGE_MS} ms)"
  else
    failures=$((failures + 1))
  fi
done

check "daemon still running" "$SB" alive "$ST" netd
check "restart kept the static address: removed once, when DHCP came" \
  test "$(grep -c "kest_netd: Removing v4 address 10.99.0.25/24" "$ST/tty.log")" -le 1
