#!/usr/bin/env bash
# DHCP end to end: the daemon starts the platform's client with itself as
# hook; the lease's address appears; the hook's files; renew; a VLAN from
# DHCP (refused when out of range); DHCP -> static -> DHCP.
. "$(dirname "$0")/support/sandbox.sh"

fx=$ST/fixture; mkdir -p "$fx/data/etc"
eth_conf_dhcp >"$fx/data/etc/eth.conf"
"$SB" start "$ST" --fixture "$fx"
# A planted link at the options path must not be followed.
phone sh -c 'ln -s /data/etc/victim /tmp/dhcp_options'
netd_start

lease() { eth0_addrs | grep -q '^10\.99\.0\.1[0-4][0-9]/24 eth0$'; }
check "lease address appears" wait_until 60 lease
check "client started with the daemon as hook" grep -qF -- "with hook /system/bin/kest_netd" "$ST/dhcpcd-eth0.log"
check "host name from product and MAC" grep -qE -- "-h [^ ]+-53-54-01 " "$ST/dhcpcd-eth0.log"
check "client id is type 1 + factory MAC" grep -qF -- "-I 01:02:4B:45:53:54:01" "$ST/dhcpcd-eth0.log"
check "hook wrote dhcp_options" wait_until 30 phone test -s /tmp/dhcp_options
want=$'66:10.99.0.1\n67:kest/phone.cfg\n42:10.99.0.1'
check "dhcp_options: option 43's sub-options win" test "$(phone cat /tmp/dhcp_options)" = "$want"
check "planted link not followed" phone sh -c '! test -e /data/etc/victim && ! test -L /tmp/dhcp_options'
check "dhcp_options not world-writable" test "$(phone stat -c %a /tmp/dhcp_options)" = 644
check "resolv.dhcp not world-writable" test "$(phone stat -c %a /data/etc/resolv.dhcp)" = 644
check "resolv.dhcp" test "$(phone cat /data/etc/resolv.dhcp)" = $'domain lan.example\nnameserver 10.99.0.1\nnameserver 10.99.0.2'
check "resolver switch points at resolv.dhcp" test "$(phone readlink /data/etc/resolv.switch)" = /data/etc/resolv.dhcp
check "VLAN 0/0 from DHCP written as disabled" wait_until 20 phone grep -qx 'vlan-int: 0 0 0' /data/etc/eth.conf
check "hook logged the lease" grep -qF "kest_netd: DHCP client now BOUND for eth0" "$ST/tty.log"
check "option 43 logged with dots for control bytes" grep -qF 'option 200, len=10, value=\"$&'"'"'`|.. ' "$ST/tty.log"

needs_watcher

renew() { "$SB" phone "$ST" sh -c 'kill -ALRM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"'; }

# Planted file of another user: replaced, not written into.
phone sh -c 'rm -f /tmp/dhcp_options; setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "echo planted >/tmp/dhcp_options"'
bound=$(log_count "kest_netd: DHCP client now")
resolv_before=$(phone stat -c %y /data/etc/resolv.dhcp)
renew
check "renew runs the hook" wait_until 30 sh -c "[ \$(grep -cF 'kest_netd: DHCP client now RENEW' '$ST/tty.log') -ge 1 ]"
check "planted file replaced by ours" wait_until 20 phone sh -c 'test "$(stat -c %u /tmp/dhcp_options)" = 0 && grep -qx 42:10.99.0.1 /tmp/dhcp_options'
check "address kept over the renew" lease
check "same servers and domain: resolv.dhcp not rewritten" test "$(phone stat -c %y /data/etc/resolv.dhcp)" = "$resolv_before"

# Outside input out of range is refused; eth.conf untouched.
lan sh -c 'sed -i "s/^132,.*/132,0f:ff/; s/^133,.*/133,03/" /run/lan/dhcp-opts; sed -i "/^43,/d" /run/lan/dhcp-opts'
"$SB" kill "$ST" dnsmasq HUP; sleep 0.1
before=$(phone md5sum /data/etc/eth.conf)
renew
check "VLAN id 4095 refused" wait_until 30 grep -qF "kest_netd: invalid vlan id 4095" "$ST/tty.log"
check "eth.conf untouched by a refused VLAN" test "$(phone md5sum /data/etc/eth.conf)" = "$before"

# DHCP -> static: the client releases, the static address comes.
write_eth_conf "$(eth_conf_static 10.99.0.30 255.255.255.0 10.99.0.1)"
check "static address after DHCP" wait_until 30 has_addr "10.99.0.30/24 eth0"
no_lease() { ! eth0_addrs | grep -q '^10\.99\.0\.1[0-4][0-9]/'; }
check "lease released" wait_until 30 no_lease
# The daemon releases and reconciles addresses in one step, so whether the
# client still holds an address to release when the signal arrives is a race:
# what counts is that it has ended.
check "client ended after the release" wait_until 40 phone sh -c "! test -e /data/misc/dhcp/dhcpcd-eth0.pid"
check "resolver switch back at resolv.conf" test "$(phone readlink /data/etc/resolv.switch)" = /data/etc/resolv.conf

# ... and back to DHCP.
lan sh -c 'sed -i "s/^132,.*/132,00:00/; s/^133,.*/133,00/" /run/lan/dhcp-opts'
"$SB" kill "$ST" dnsmasq HUP
write_eth_conf "$(eth_conf_dhcp)"
check "lease again" wait_until 60 lease
check "static address gone" wait_until 20 lacks_addr 10.99.0.30
check "our static gateway gone under DHCP" wait_until 20 lacks_route "default 10.99.0.1 static"
check "daemon still running" "$SB" alive "$ST" netd

# A VLAN from DHCP: the hook writes it into eth.conf, the daemon takes the
# VLAN path. This machine's kernel has no 802.1Q: the creation request is
# refused, which the daemon logs (the VLAN's own behaviour is covered by the
# unit tests against a fed cache).
lan sh -c 'sed -i "s/^132,.*/132,00:0a/; s/^133,.*/133,03/" /run/lan/dhcp-opts'
"$SB" kill "$ST" dnsmasq HUP; sleep 0.1
renew
check "VLAN from DHCP written to eth.conf" wait_until 40 phone grep -qx 'vlan-int: 1 10 3' /data/etc/eth.conf
check "daemon takes the VLAN path" wait_until 30 grep -qF "kest_netd: VLAN enabled" "$ST/tty.log"
check "VLAN interface requested" wait_until 30 grep -qF "kest_netd: Setting up vlan id 10 prio 3 for interface 2" "$ST/tty.log"
check "kernel's refusal logged" wait_until 30 grep -qE "kest_netd: Error in message [0-9]+ \(RTM_NEWLINK\)" "$ST/tty.log"
check "daemon still running" "$SB" alive "$ST" netd
