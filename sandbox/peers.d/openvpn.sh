# Peer: an OpenVPN server on the LAN for the phone's VPN client.
#
# The simplest pairing that works without a CA: one self-signed certificate
# per side, each side pinning the other's SHA-256 fingerprint, UDP, point to
# point with fixed tunnel addresses (server 10.98.0.1, phone 10.98.0.2).
# Everything the phone needs (openvpn.cfg, its certificate and key) is left
# in /run/lan/vpn/client/ for a test to copy to /data/etc/openvpn.
#
# The server runs as "openvpn-lan" from its own copy of the program: the
# phone's supervisor ends clients with "killall openvpn", which inside the
# sandbox's pid namespace must not reach the server. It opens its own TUN
# node (--dev-node), so /dev/net/tun is left for the phone to create.
if command -v openvpn >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1; then
  v=/run/lan/vpn
  mkdir -p "$v/client"
  for side in server client; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=kest-sandbox-$side" -keyout "$v/$side.key" -out "$v/$side.crt" 2>/dev/null
  done
  fp() { openssl x509 -noout -fingerprint -sha256 -in "$1" | sed 's/.*=//'; }
  mknod "$v/tun" c 10 200
  cp "$(command -v openvpn)" "$v/openvpn-lan"
  cat >"$v/server.cfg" <<CONF
dev tun
dev-node $v/tun
proto udp
local ${LAN_ADDR}
port 1194
ifconfig 10.98.0.1 10.98.0.2
tls-server
dh none
cert $v/server.crt
key $v/server.key
peer-fingerprint $(fp "$v/client.crt")
verb 3
CONF
  cp "$v/client.crt" "$v/client.key" "$v/client/"
  cat >"$v/client/openvpn.cfg" <<CONF
dev tun
proto udp
remote ${LAN_ADDR} 1194
nobind
ifconfig 10.98.0.2 10.98.0.1
tls-client
cert client.crt
key client.key
peer-fingerprint $(fp "$v/server.crt")
verb 3
log /sandbox/openvpn-client.log
CONF
  lan_spawn openvpn-lan "$v/openvpn-lan" --config "$v/server.cfg"
  # Point to point: the server is ready once its socket is bound; the
  # initialisation completes only when the phone connects.
  wait_for_text /sandbox/openvpn-lan.out "link local (bound)"
else
  echo "peer openvpn: openvpn or openssl not installed, not started"
fi
