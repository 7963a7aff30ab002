# Shared by the daemon's sandbox tests: the harness (sandbox/test/lib.sh) plus
# starting kest_netd at its real path and reading the phone's kernel state.
#   sandbox_X.sh PATH-TO-kest_netd
NETD_BIN=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
. "$(dirname "${BASH_SOURCE[0]}")/../../../../sandbox/test/lib.sh"
command -v jq >/dev/null || { echo "SKIP: jq missing (scripts/setup)"; exit $SKIP; }

# eth.conf text for a fixture or a rewrite.
eth_conf_static() { # ADDR MASK GW
  printf 'dhcp-client: no\nip-address: %s\nnet-mask: %s\ngateway: %s\nhttp-port: 80\nhttps-port: 443\nvpn: no\nforce-https: no\n' "$1" "$2" "$3"
}
eth_conf_dhcp() {
  printf 'dhcp-client: yes\nip-address: 192.168.0.240\nnet-mask: 255.255.255.0\ngateway: 0.0.0.0\nhttp-port: 80\nhttps-port: 443\nvpn: no\nforce-https: no\n'
}
# write_eth_conf TEXT: as another program of the phone would.
write_eth_conf() { printf '%s' "$1" | phone sh -c 'cat >/data/etc/eth.conf'; }

netd_start() {
  phone cp "$NETD_BIN" /system/bin/kest_netd
  "$SB" phone "$ST" --bg netd env KEST_NETD_LOGLEVEL=${KEST_NETD_LOGLEVEL:-4} /system/bin/kest_netd
}

# "ADDR/PREFIX LABEL" lines of eth0's IPv4 addresses.
eth0_addrs() {
  phone ip -j -4 addr show dev eth0 | jq -r '.[0].addr_info[]? | "\(.local)/\(.prefixlen) \(.label)"'
}
has_addr() { eth0_addrs | grep -qx "$1"; }
lacks_addr() { ! eth0_addrs | grep -q "^$1"; }
# "DST GATEWAY PROTOCOL" lines of the main table.
routes() {
  phone ip -j -4 route show table main | jq -r '.[] | "\(.dst) \(.gateway // "-") \(.protocol // "-")"'
}
has_route() { routes | grep -qx "$1"; }
lacks_route() { ! routes | grep -q "^$1"; }
log_count() { grep -cF -- "$1" "$ST/tty.log" || true; }

# The rest of a test needs file-change events: a daemon built without the
# support library's file watcher never sees a settings change.
needs_watcher() {
  wait_until 20 grep -qF "kest_netd: Starting up" "$ST/tty.log" || true
  if grep -qF "file watcher not built in" "$ST/tty.log"; then
    echo "SKIP: the rest needs the file watcher (kest_inotify), not built in"
    exit $SKIP
  fi
}
