#!/usr/bin/env bash
# Static settings converge in the sandbox: the port with the factory MAC,
# the address, alias, gateway, multicast route and resolver link; foreign
# addresses and our stale routes are removed, others left alone; settings
# changes are debounced and re-converge.
. "$(dirname "$0")/support/sandbox.sh"

fx=$ST/fixture; mkdir -p "$fx/data/etc"
eth_conf_static 10.99.0.20 255.255.255.0 10.99.0.1 >"$fx/data/etc/eth.conf"
"$SB" start "$ST" --fixture "$fx"
netd_start

check "address with the interface name as label" wait_until 50 has_addr "10.99.0.20/24 eth0"
check "port up with the factory MAC" phone sh -c 'ip -j link show eth0 | jq -e ".[0].address == \"02:4b:45:53:54:01\" and (.[0].flags | index(\"UP\"))" >/dev/null'
check "alias eth.voip" phone sh -c 'ip -j -d link show eth0 | jq -e ".[0].ifalias == \"eth.voip\"" >/dev/null'
check "default gateway, ours" wait_until 30 has_route "default 10.99.0.1 static"
check "multicast route" wait_until 30 has_route "224.0.0.0/4 - static"
check "resolver switch points at resolv.conf" test "$(phone readlink /data/etc/resolv.switch)" = /data/etc/resolv.conf
check "kest.net_up set once" test "$(grep -c '^kest.net_up=1$' "$ST/setprop.log")" = 1
check "log: starting up" grep -qF "kest_netd: Starting up" "$ST/tty.log"

needs_watcher

# A foreign address goes; a route of another origin stays; a stale static
# route (ours by protocol) goes at the next gateway reconciliation.
phone ip addr add 10.99.0.77/24 dev eth0
check "foreign address removed" wait_until 20 lacks_addr 10.99.0.77
phone ip route add 10.6.0.0/16 dev eth0 proto boot
phone ip route add 10.5.0.0/16 dev eth0 proto static
check "stale static route removed" wait_until 20 lacks_route 10.5.0.0/16
check "route of another origin left alone" sh -c "\"$SB\" phone \"$ST\" ip route show 10.6.0.0/16 | grep -q 10.6.0.0/16"
check "our address still there" has_addr "10.99.0.20/24 eth0"

# A burst of writes is one reload; the last content wins.
reloads=$(log_count "kest_netd: time: ")
phone sh -c 'for a in 21 22 23 24 25; do
  printf "dhcp-client: no\nip-address: 10.99.0.$a\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n" >/data/etc/eth.conf; done'
check "new address after the burst" wait_until 30 has_addr "10.99.0.25/24 eth0"
check "old address gone" lacks_addr "10.99.0.20"
check "burst collapsed into one reload" test "$(( $(log_count "kest_netd: time: ") - reloads ))" = 1

# Identical content: no changes, the configuration stays.
phone sh -c 'cat /data/etc/eth.conf >/data/etc/eth.conf.same && cat /data/etc/eth.conf.same >/data/etc/eth.conf'
check "identical settings: no changes" wait_until 20 grep -qF "kest_netd: reload_config: no changes" "$ST/tty.log"
check "still converged" has_addr "10.99.0.25/24 eth0"

# Other mask and gateway.
write_eth_conf "$(eth_conf_static 10.99.0.25 255.255.0.0 10.99.0.2)"
check "same address, new mask" wait_until 30 has_addr "10.99.0.25/16 eth0"
check "new gateway" wait_until 30 has_route "default 10.99.0.2 static"
check "old gateway gone" lacks_route "default 10.99.0.1"

check "daemon still running" "$SB" alive "$ST" netd
"$SB" kill "$ST" netd TERM
check "daemon ended by pid" wait_until 20 sh -c "! '$SB' alive '$ST' netd"
