# Shared by the transition tests: the whole relevant kernel state of the
# phone as sorted lines, the state the settings ask for, and a check that
# waits for the two to be equal and compares them again a moment later.
#   . support/sandbox.sh; . support/converge.sh
# A lease address from dnsmasq's pool (10.99.0.100-149) reads as LEASE; the
# static addresses of the tests lie outside the pool.

# The kernel, the resolver link and the DHCP clients, in one call into the
# phone: link flag and MAC, every IPv4 address of eth0 with prefix and
# label, every route of the main table, the resolver switch (and the mode of
# resolv.dhcp while it points there), the number of client adapters (the
# phone's "dhcpcd") and of real clients behind them.
kernel_state() {
  phone sh -c '
    ip -j link show dev eth0 | jq -r ".[0] | \"link up=\(.flags | index(\"UP\") != null) \(.address)\""
    ip -j -4 addr show dev eth0 | jq -r ".[0].addr_info[]? | \"addr \(.local)/\(.prefixlen) \(.label)\""
    ip -j -4 route show table main | jq -r ".[] | \"route \(.dst) via \(.gateway // \"-\") dev \(.dev) proto \(.protocol // \"-\")\""
    sw=$(readlink /data/etc/resolv.switch)
    echo "resolver $sw"
    [ "$sw" = /data/etc/resolv.dhcp ] && echo "resolv.dhcp mode $(stat -c %a /data/etc/resolv.dhcp 2>/dev/null)"
    a=0; c=0
    for p in /proc/[0-9]*; do
      cmd=$(tr "\0" " " <"$p/cmdline" 2>/dev/null) || continue
      case $cmd in
        "/bin/bash /system/bin/dhcpcd "*) a=$((a + 1)) ;;
        "dhcpcd: eth0 ["*) c=$((c + 1)) ;;
      esac
    done
    echo "dhcp adapters $a clients $c"
  ' 2>/dev/null | sed -E 's/(^| |\/)10\.99\.0\.1[0-4][0-9]([/ ]|$)/\1LEASE\2/g' | LC_ALL=C sort
}

# The daemon's reading of a mask: 0 when empty, 32 when not a dotted
# address, else 32 minus the zero bits at the low end.
mask_prefix() {
  local m=$1 a b c d n z=0
  [ -n "$m" ] || { echo 0; return; }
  if ! [[ $m =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]]; then echo 32; return; fi
  a=${BASH_REMATCH[1]}; b=${BASH_REMATCH[2]}; c=${BASH_REMATCH[3]}; d=${BASH_REMATCH[4]}
  for n in $a $b $c $d; do [ $((10#$n)) -le 255 ] || { echo 32; return; }; done
  n=$(( (10#$a << 24) | (10#$b << 16) | (10#$c << 8) | 10#$d ))
  [ "$n" -ne 0 ] || { echo 0; return; }
  while [ $(( n & 1 )) -eq 0 ]; do z=$((z + 1)); n=$((n >> 1)); done
  echo $((32 - z))
}
ip_num() { local IFS=.; set -- $1; echo $(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 )); }
num_ip() { echo "$(( ($1 >> 24) & 255 )).$(( ($1 >> 16) & 255 )).$(( ($1 >> 8) & 255 )).$(( $1 & 255 ))"; }

MAC=02:4b:45:53:54:01

# What static settings ADDR MASK GW ask of the kernel: the address with the
# interface name as label, the kernel's subnet route, the gateway (only when
# the kernel can reach it: inside the subnet), the multicast route, the
# static resolver, no DHCP client.
want_static() {
  local p net mask gw=$3
  p=$(mask_prefix "$2")
  {
    echo "link up=true $MAC"
    echo "addr $1/$p eth0"
    if [ "$p" -lt 32 ]; then
      mask=$(( (0xFFFFFFFF << (32 - p)) & 0xFFFFFFFF ))
      net=$(( $(ip_num "$1") & mask ))
      echo "route $(num_ip $net)/$p via - dev eth0 proto kernel"
      if [ -n "$gw" ] && [ "$gw" != 0.0.0.0 ] && [ $(( $(ip_num "$gw") & mask )) -eq "$net" ]; then
        echo "route default via $gw dev eth0 proto static"
      fi
    fi
    echo "route 224.0.0.0/4 via - dev eth0 proto static"
    echo "resolver /data/etc/resolv.conf"
    echo "dhcp adapters 0 clients 0"
  } | LC_ALL=C sort
}

# What DHCP asks: one lease from the pool, the client's subnet and default
# routes, the multicast route, the DHCP resolver file (not world-writable),
# exactly one client.
want_dhcp() {
  {
    echo "link up=true $MAC"
    echo "addr LEASE/24 eth0"
    echo "route 10.99.0.0/24 via - dev eth0 proto dhcp"
    echo "route default via 10.99.0.1 dev eth0 proto dhcp"
    echo "route 224.0.0.0/4 via - dev eth0 proto static"
    echo "resolver /data/etc/resolv.dhcp"
    echo "resolv.dhcp mode 644"
    echo "dhcp adapters 1 clients 1"
  } | LC_ALL=C sort
}

# converged NAME WANT TENTHS RECHECK: waits (polling) up to TENTHS/10 s for
# the kernel to show WANT, then looks again after RECHECK seconds (a late
# removal by a released client, a retry gone wrong). Prints the difference
# and returns 1 when either look fails.
converged() {
  local name=$1 want=$2 tenths=$3 recheck=$4 got start end
  start=$(date +%s%N)
  end=$(( start + tenths * 100000000 ))
  while :; do
    got=$(kernel_state)
    [ "$got" = "$want" ] && break
    if [ "$(date +%s%N)" -ge "$end" ]; then
      echo "FAIL: $name: not converged after $((tenths / 10)) s (- wanted, + kernel):" >&2
      diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</-/; s/^>/+/' >&2
      return 1
    fi
    sleep 0.02
  done
  CONVERGE_MS=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep "$recheck"
  got=$(kernel_state)
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: converged, then changed within ${recheck} s (- wanted, + kernel):" >&2
    diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</-/; s/^>/+/' >&2
    return 1
  fi
}

netd_restart() {
  "$SB" kill "$ST" netd TERM
  wait_until 50 sh -c "! '$SB' alive '$ST' netd" || true
  netd_start
}
