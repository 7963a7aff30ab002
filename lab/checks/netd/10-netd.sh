[ -n "$BASH_VERSION" ] || exec bash "$0" "$@"
. /lab/lib.sh
set -u
# The phone is the guest's root namespace with eth0 (a veth); the LAN is the
# namespace "lan" with the other end, lan0, and VLAN interfaces on it.
modprobe 8021q
# The daemon's log must reach /dev/tty: with the logger module loaded (an
# earlier group may have left it) the lines would go into the logger.
for m in kest_kbdrv kest_dhsg kest_utils kestlog; do rmmod $m 2>/dev/null; done
mkdir -p /data/etc /data/misc/dhcp /arche /sandbox /var/lib/dhcpcd /run/dhcpcd
cp /lab/fixtures/default/arche/* /arche/
: >/sandbox/properties
# The logging client writes to /dev/tty without O_APPEND: a FIFO drained
# into one file keeps the daemon's and its hook instances' lines apart.
mkfifo /tmp/tty.fifo
cat /tmp/tty.fifo >>/tmp/tty.log &
drain=$!
exec 9<>/tmp/tty.fifo          # keeps the reader alive between writers
mount --bind /tmp/tty.fifo /dev/tty
ip netns add lan
ip link add eth0 type veth peer name lan0 netns lan
lan() { ip netns exec lan "$@"; }
lan ip link set lo up
lan ip link set lan0 up
MAC=02:4b:45:53:54:01

# --- whole state of the phone, one normalised line per fact -----------------
state() { state_raw | sort; }
state_raw() {
  local l
  for l in eth0 eth.phone; do
    [ -e /sys/class/net/$l ] || continue
    printf 'link %s %s %s alias=%s\n' "$l" "$(cat /sys/class/net/$l/address)" \
      "$(ip -o link show dev $l | grep -q '[<,]UP[,>]' && echo up || echo down)" \
      "$(cat /sys/class/net/$l/ifalias)"
  done
  if [ -e /proc/net/vlan/eth.phone ]; then
    printf 'vlan %s on %s egress %s\n' \
      "$(sed -n 's/.*VID: \([0-9]*\).*/\1/p' /proc/net/vlan/eth.phone)" \
      "$(sed -n 's/^Device: //p' /proc/net/vlan/eth.phone)" \
      "$(sed -n 's/^ *EGRESS priority mappings: *//p' /proc/net/vlan/eth.phone | xargs)"
  fi
  ip -o -4 addr show | sed 's/\\.*//' | awk '$2 != "lo" { print "addr", $2, $4, $NF }'
  ip -4 route show table main | sed 's/ metric [0-9]*//; s/ src [0-9.]*//; s/ scope link//; s/  */ /g; s/ $//' |
    sed 's/^/route /' | sort
  echo "resolv-switch $(readlink /data/etc/resolv.switch)"
  for p in /data/misc/dhcp/dhcpcd-*.pid; do
    [ -e "$p" ] || continue
    [ -d /proc/$(cat "$p") ] && echo "dhcp-client ${p#*/dhcpcd-}" | sed 's/\.pid$//'
  done
}
# converge NAME WANTED: the whole state equals WANTED within 20 s, and still
# a moment later (the daemon must not keep changing what it has set).
converge() {
  local n=$1 want=$2 got i
  for i in $(seq 200); do
    got=$(state)
    [ "$got" = "$want" ] && break
    sleep 0.1
  done
  if [ "$got" != "$want" ]; then
    lab_fail "$n" "wanted:|$want|got:|$got"; return 1
  fi
  sleep 1
  got=$(state)
  if [ "$got" = "$want" ]; then lab_pass "$n"; else lab_fail "$n-stable" "changed to:|$got"; return 1; fi
}
# tagged NAME TAG PEER: one ping to PEER; lan0 sees the echo request with
# TAG ("vlan 10, p 3", or "untagged").
tagged() {
  local n=$1 tag=$2 peer=$3 out
  rm -f /tmp/td.out
  lan tcpdump -Z root -l -n -e -i lan0 -c 1 'icmp[icmptype] = icmp-echo or (vlan and icmp[icmptype] = icmp-echo)' \
    >/tmp/td.out 2>/tmp/td.err &
  local td=$!
  lab_wait 10 grep -q 'listening on' /tmp/td.err
  if ! out=$(ping -c 1 -W 3 "$peer" 2>&1); then
    kill $td 2>/dev/null; wait $td 2>/dev/null
    lab_fail "$n" "no answer from $peer: $out"; return
  fi
  # tcpdump ends after the one packet; a loaded machine may take a while
  local i
  for i in $(seq 300); do kill -0 $td 2>/dev/null || break; sleep 0.05; done
  kill $td 2>/dev/null; wait $td 2>/dev/null
  out="$(cat /tmp/td.out) [tcpdump: $(tail -2 /tmp/td.err | tr '\n' ' ')]"
  case $tag in
    untagged) if grep -q 'ICMP echo request' /tmp/td.out && ! grep -q '802.1Q' /tmp/td.out; then lab_pass "$n"; else lab_fail "$n" "$out"; fi ;;
    *) if grep -q "802.1Q.*$tag, ethertype IPv4.*ICMP echo request" /tmp/td.out; then lab_pass "$n"; else lab_fail "$n" "wanted $tag: $out"; fi ;;
  esac
}
static_conf() { # ADDR VLAN-INT
  printf 'dhcp-client: no\nip-address: %s\nnet-mask: 255.255.255.0\ngateway: 10.98.0.1\nhttp-port: 80\nhttps-port: 443\nvpn: no\nforce-https: no\nvlan-int: %s\n' "$1" "$2"
}
dhcp_conf() {
  printf 'dhcp-client: yes\nip-address: 192.168.0.240\nnet-mask: 255.255.255.0\ngateway: 0.0.0.0\nhttp-port: 80\nhttps-port: 443\nvpn: no\nforce-https: no\n'
}
netd_start() {
  # as on the phone, the platform's programs (getprop, setprop, dhcpcd) come first
  PATH=/system/bin:$PATH KEST_NETD_LOGLEVEL=4 setsid kest_netd </dev/null >/tmp/netd.out 2>&1 &
  NETD=$!
}
netd_stop() {
  kill "$NETD" 2>/dev/null; wait "$NETD" 2>/dev/null
  local p
  for p in /data/misc/dhcp/dhcpcd-*.pid; do [ -e "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
  lab_wait 10 sh -c '! ls /data/misc/dhcp/*.pid >/dev/null 2>&1' || true
}
lan_vlan() { # ID ADDR: the LAN's only address is ADDR on lan0.ID (ID 0: on lan0)
  local l
  for l in $(lan ls /sys/class/net | grep '^lan0\.'); do lan ip link del "$l"; done
  lan ip addr flush dev lan0
  if [ "$1" = 0 ]; then
    lan ip addr add "$2/24" dev lan0
  else
    lan ip link add link lan0 name lan0.$1 type vlan id "$1"
    lan ip addr add "$2/24" dev lan0.$1
    lan ip link set lan0.$1 up
  fi
}

# --- static address on the VLAN, then id change, off, on ------------------
lan_vlan 10 10.98.0.1
static_conf 10.98.0.20 "1 10 3" >/data/etc/eth.conf
netd_start
want_vlan() { # ID PRIO
  local map="" i
  for i in 0 1 2 3 4 5 6 7; do map="$map $i:$2"; done
  cat <<W
link eth0 $MAC up alias=
link eth.phone $MAC up alias=eth.voip
vlan $1 on eth0 egress${map}
addr eth.phone 10.98.0.20/24 eth.phone
route 10.98.0.0/24 dev eth.phone proto kernel
route 224.0.0.0/4 dev eth.phone proto static
route default via 10.98.0.1 dev eth.phone proto static
resolv-switch /data/etc/resolv.conf
W
}
want=$(want_vlan 10 3 | sort)
converge static-vlan10 "$want" && tagged static-vlan10-tagged "vlan 10, p 3" 10.98.0.1

lan_vlan 20 10.98.0.1
static_conf 10.98.0.20 "1 20 5" >/data/etc/eth.conf
converge vlan-id-change-20 "$(want_vlan 20 5 | sort)" && tagged vlan-id-change-20-tagged "vlan 20, p 5" 10.98.0.1
grep -q "kest_netd: VLAN id for eth.phone changed from 10 to 20, taking down" /tmp/tty.log \
  && lab_pass vlan-id-change-logged || lab_fail vlan-id-change-logged "$(grep -i vlan /tmp/tty.log | tail -5)"

lan_vlan 0 10.98.0.1
static_conf 10.98.0.20 "0 20 5" >/data/etc/eth.conf
want=$(sort <<W
link eth0 $MAC up alias=eth.voip
addr eth0 10.98.0.20/24 eth0
route 10.98.0.0/24 dev eth0 proto kernel
route 224.0.0.0/4 dev eth0 proto static
route default via 10.98.0.1 dev eth0 proto static
resolv-switch /data/etc/resolv.conf
W
)
converge vlan-off "$want" && tagged vlan-off-untagged untagged 10.98.0.1

lan_vlan 10 10.98.0.1
static_conf 10.98.0.20 "1 10 3" >/data/etc/eth.conf
# eth0 keeps the alias it was given while it carried VoIP
converge vlan-on-again "$(want_vlan 10 3 | sed 's/^link eth0 \(.*\) alias=$/link eth0 \1 alias=eth.voip/' | sort)" \
  && tagged vlan-on-again-tagged "vlan 10, p 3" 10.98.0.1
netd_stop
kill -0 "$NETD" 2>/dev/null && lab_fail netd-stopped "still running" || lab_pass netd-stopped
ip link del eth.phone 2>/dev/null
ip addr flush dev eth0

# --- DHCP: a VLAN from DHCP over the untagged port, then DHCP on the VLAN ---
# dnsmasq serves both: untagged lan0 hands out 10.99.0.120 with VLAN 10
# priority 3 (options 132/133), lan0.10 hands out 10.98.0.120 on the VLAN.
lan_vlan 10 10.98.0.1
lan ip addr add 10.99.0.1/24 dev lan0
cat >/tmp/dnsmasq.conf <<C
port=0
bind-dynamic
interface=lan0
interface=lan0.10
dhcp-authoritative
no-ping
dhcp-range=set:untagged,10.99.0.120,10.99.0.120,255.255.255.0,2m
dhcp-range=set:vlan,10.98.0.120,10.98.0.120,255.255.255.0,2m
dhcp-option=tag:untagged,132,00:0a
dhcp-option=tag:untagged,133,03
dhcp-option=tag:untagged,3,10.99.0.1
dhcp-option=tag:vlan,3,10.98.0.1
dhcp-leasefile=/tmp/dnsmasq.leases
log-facility=/tmp/dnsmasq.log
log-dhcp
user=root
group=root
pid-file=
C
: >/tmp/dnsmasq.log
lan dnsmasq --keep-in-foreground -C /tmp/dnsmasq.conf </dev/null >/tmp/dnsmasq.out 2>&1 &
DNSMASQ=$!
lab_wait 10 grep -q 'DHCP, IP range 10.98' /tmp/dnsmasq.log || lab_fail dnsmasq-start "$(cat /tmp/dnsmasq.out /tmp/dnsmasq.log)"
dhcp_conf >/data/etc/eth.conf
netd_start
lab_wait 60 grep -qx 'vlan-int: 1 10 3' /data/etc/eth.conf \
  && lab_pass dhcp-vlan-written || lab_fail dhcp-vlan-written "$(cat /data/etc/eth.conf; tail -5 /sandbox/dhcpcd-eth0.log)"
# eth0 keeps the alias it was given while it carried VoIP (untagged lease)
want=$(sort <<W
link eth0 $MAC up alias=eth.voip
link eth.phone $MAC up alias=eth.voip
vlan 10 on eth0 egress 0:3 1:3 2:3 3:3 4:3 5:3 6:3 7:3
addr eth.phone 10.98.0.120/24 eth.phone
route 10.98.0.0/24 dev eth.phone proto dhcp
route 224.0.0.0/4 dev eth.phone proto static
route default via 10.98.0.1 dev eth.phone proto dhcp
dhcp-client eth.phone
resolv-switch /data/etc/resolv.dhcp
W
)
converge dhcp-on-vlan "$want" && tagged dhcp-on-vlan-tagged "vlan 10, p 3" 10.98.0.1
grep -q 'DHCPACK(lan0.10) 10.98.0.120' /tmp/dnsmasq.log && lab_pass dhcp-lease-over-vlan \
  || lab_fail dhcp-lease-over-vlan "$(grep DHCP /tmp/dnsmasq.log | tail -5)"
grep -q 'DHCPACK(lan0) 10.99.0.120' /tmp/dnsmasq.log && lab_pass dhcp-lease-untagged-first \
  || lab_fail dhcp-lease-untagged-first "$(grep DHCP /tmp/dnsmasq.log | tail -5)"
netd_stop
kill "$DNSMASQ"; wait "$DNSMASQ" 2>/dev/null
umount /dev/tty; exec 9<&-; kill $drain 2>/dev/null
mkdir -p /lab/out/netd && cp /tmp/tty.log /tmp/dnsmasq.log /sandbox/* /data/etc/eth.conf /lab/out/netd/ 2>/dev/null
exit 0
