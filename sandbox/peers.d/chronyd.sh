# Peer: chronyd as the LAN's NTP server (the address DHCP announces in
# option 42). It serves its own clock at stratum 8 and never touches one:
# -x leaves the system clock alone, and the capability to set it is dropped
# from its bounding set on top of that. Its state lives in /run/lan/chrony,
# owned by _chrony, the user it drops to.
if command -v chronyd >/dev/null 2>&1 && getent passwd _chrony >/dev/null; then
  mkdir -p /run/lan/chrony
  chown _chrony: /run/lan/chrony
  cat >/run/lan/chrony/chrony.conf <<CONF
local stratum 8
allow all
port 123
bindaddress ${LAN_ADDR}
cmdport 0
pidfile /run/lan/chrony/chronyd.pid
driftfile /run/lan/chrony/drift
CONF
  lan_spawn chronyd setpriv --bounding-set -sys_time -- \
    chronyd -x -d -f /run/lan/chrony/chrony.conf
  wait_for_text /sandbox/chronyd.out "chronyd version"
  # Serving starts once the socket is bound; the port is ready when the
  # LAN namespace shows it.
  for _ in $(seq 100); do
    nsenter -t "$lan" -n ss -Hlun "sport = :123" | grep -q . && break
    sleep 0.02
  done
else
  echo "peer chronyd: chronyd or its _chrony user not installed, not started"
fi
