#!/usr/bin/env bash
# Bad local input: junk in eth.conf, an empty factory MAC file and a
# factory-test property that is not a number; then a phone in factory test
# without eth.conf.factory.
. "$(dirname "$0")/support/sandbox.sh"

fx=$ST/fixture; mkdir -p "$fx/data/etc" "$fx/arche"
{ printf '\001\377garbage without colon\n'; printf 'ip-address: 10.99.0.20\n'
  printf 'dhcp-client: no\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n'
  printf 'ip-address: 10.99.0.99\n'; printf 'x%.0s' $(seq 2000); printf '\n'; } >"$fx/data/etc/eth.conf"
: >"$fx/arche/macaddr"
echo "ro.factorytest=yes please" >"$fx/properties"
"$SB" start "$ST" --fixture "$fx"
mac_before=$(phone cat /sys/class/net/eth0/address)
netd_start

check "junk lines ignored, first key wins" wait_until 50 has_addr "10.99.0.20/24 eth0"
check "unreadable factory-test property: warning, normal settings" \
  grep -qF "kest_netd: unable to get factory test property, assuming 0" "$ST/tty.log"
check "empty MAC file: error logged" grep -qF "kest_netd: reading the mac address failed" "$ST/tty.log"
check "empty MAC file: port up with its own MAC" test "$(phone cat /sys/class/net/eth0/address)" = "$mac_before"
check "port up" phone sh -c 'ip -j link show eth0 | jq -e ".[0].flags | index(\"UP\")" >/dev/null'
"$SB" kill "$ST" netd TERM
"$SB" stop "$ST"

# Factory test, no eth.conf.factory: the reader's defaults (DHCP).
rm -rf "$fx"; mkdir -p "$fx/data/etc"
eth_conf_static 10.99.0.20 255.255.255.0 10.99.0.1 >"$fx/data/etc/eth.conf"
echo "ro.factorytest=1" >"$fx/properties"
"$SB" start "$ST" --fixture "$fx"
netd_start
check "factory test reads eth.conf.factory, missing: defaults, so DHCP" \
  wait_until 60 sh -c "'$SB' phone '$ST' ip -4 addr show eth0 | grep -q 'inet 10.99.0.1[0-4][0-9]/24'"
check "eth.conf itself not used" lacks_addr 10.99.0.20
check "factory test logged" grep -qF "kest_netd: Factory test: 1" "$ST/tty.log"
