#!/usr/bin/env bash
# A seeded random walk over settings rewrites and outside disturbances in the
# device sandbox: after every step and its quiet period the whole kernel
# state must equal what the settings ask for, and still do a moment later.
#   NETD_WALK_STEPS (default 120), NETD_WALK_SEED (default: from the clock;
#   printed, so a failing walk can be replayed with it),
#   NETD_WALK_RECHECK (seconds between the two looks, default 0.25).
. "$(dirname "$0")/support/sandbox.sh"
. "$(dirname "$0")/support/converge.sh"
export KEST_NETD_LOGLEVEL=${KEST_NETD_LOGLEVEL:-3}

steps=${NETD_WALK_STEPS:-120}
seed=${NETD_WALK_SEED:-$(( $(date +%s%N) % 32768 ))}
recheck=${NETD_WALK_RECHECK:-0.25}
echo "walk: seed $seed, $steps steps (replay with NETD_WALK_SEED=$seed NETD_WALK_STEPS=$steps)"
RANDOM=$seed

fx=$ST/fixture; mkdir -p "$fx/data/etc"
eth_conf_static 10.99.0.20 255.255.255.0 10.99.0.1 >"$fx/data/etc/eth.conf"
"$SB" start "$ST" --fixture "$fx" --peers dnsmasq
netd_start
needs_watcher

dhcp=0
want=$(want_static 10.99.0.20 255.255.255.0 10.99.0.1)
pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }

# One random static setting. Masks the daemon reads as /32 come with a
# gateway no subnet holds, which the kernel always refuses (whether it keeps
# an earlier, identical default route would otherwise depend on the path).
random_static() {
  local net host mask gw
  net=$(pick 10.99.0 10.99.0 10.98.0)
  host=$(( 20 + RANDOM % 80 ))
  mask=$(pick 255.255.255.0 255.255.255.0 255.255.0.0 255.255.255.128 255.0.255.0 24 255.255.300.0)
  gw=$(pick "$net.1" "$net.1" "$net.2" "" 0.0.0.0)
  [ "$(mask_prefix "$mask")" -lt 32 ] || gw=10.97.0.1
  echo "$net.$host" "$mask" "$gw"
}

step_static() {
  local a m g
  read -r a m g <<<"$(random_static)"
  set -- "$a" "$m" "$g"
  desc="static $1 $2 ${3:-(no gateway)}"
  if [ $((RANDOM % 4)) -eq 0 ]; then
    desc="$desc, saved by rename"
    eth_conf_static "$1" "$2" "$3" | phone sh -c 'cat >/data/etc/eth.conf.tmp && mv -f /data/etc/eth.conf.tmp /data/etc/eth.conf'
  else
    write_eth_conf "$(eth_conf_static "$1" "$2" "$3")"
  fi
  want=$(want_static "$1" "$2" "$3"); dhcp=0
}
step_dhcp() {
  local port=$(( 8000 + RANDOM % 100 ))
  desc="DHCP (http-port $port)"
  write_eth_conf "$(eth_conf_dhcp | sed "s/^http-port: .*/http-port: $port/")"
  want=$(want_dhcp); dhcp=1
}
step_disturb() {
  local d
  d=$(pick link_down link_bounce addr_flush foreign_routes restart route_del renew rebind foreign_addr)
  case $d in
    link_down) desc="eth0 set down"; phone ip link set eth0 down ;;
    link_bounce) desc="eth0 set down and up"; phone sh -c 'ip link set eth0 down; ip link set eth0 up' ;;
    addr_flush) desc="eth0's addresses removed"; phone ip addr flush dev eth0 ;;
    foreign_routes)
      desc="300 foreign routes added and removed"
      phone sh -c 'i=0; while [ $i -lt 300 ]; do echo "route add 10.201.$((i / 250)).$((i % 250 + 1))/32 dev eth0"; i=$((i + 1)); done >/tmp/add.batch
                   sed "s/^route add/route del/" /tmp/add.batch >/tmp/del.batch
                   ip -batch /tmp/add.batch && ip -batch /tmp/del.batch' ;;
    restart) desc="daemon restarted"; netd_restart ;;
    route_del) desc="multicast route removed"; phone ip route del 224.0.0.0/4 dev eth0 2>/dev/null || true ;;
    renew)
      desc="DHCP client told to renew"
      [ $dhcp -eq 1 ] && phone sh -c 'kill -ALRM "$(cat /data/misc/dhcp/dhcpcd-eth0.pid)"' ;;
    rebind)
      desc="DHCP client told to re-bind"
      [ $dhcp -eq 1 ] && phone sh -c 'kill -HUP "$(cat /run/dhcpcd/eth0.pid)"' ;;
    foreign_addr)
      # Under DHCP addresses are the client's business, not the daemon's.
      desc="foreign address added"
      [ $dhcp -eq 0 ] && phone ip addr add 10.99.0.250/24 dev eth0 label eth0:x 2>/dev/null ;;
  esac
  return 0
}

# The walk starts from the converged first configuration: the port takes
# the factory MAC only when the daemon itself brings it up.
converged "start" "$want" 100 0 || { fail "walk seed $seed: the first configuration"; exit 1; }
for i in $(seq "$steps"); do
  case $((RANDOM % 10)) in
    0|1|2|3) step_static ;;
    4|5) step_dhcp ;;
    # A disturbance may race the daemon (a flush that meets re-added
    # addresses gives up): what counts is the state afterwards.
    *) step_disturb || true ;;
  esac
  secs=10; [ $dhcp -eq 1 ] && secs=30
  if ! converged "step $i: $desc" "$want" $((secs * 10)) "$recheck"; then
    fail "walk seed $seed, step $i of $steps ($desc); replay with NETD_WALK_SEED=$seed NETD_WALK_STEPS=$steps"
    exit 1
  fi
done
echo "ok: $steps steps converged (seed $seed)"
check "daemon still running" "$SB" alive "$ST" netd
