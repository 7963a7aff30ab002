# Peer: dnsmasq as the LAN's DHCP server only (port=0: no DNS).
# Its options live in /run/lan/dhcp-opts (dhcp-optsfile): a test rewrites
# that file and sends SIGHUP (kest-sandbox kill STATE dnsmasq HUP).
# A fixture's dhcp-opts replaces the default set.
if [ -f /sandbox/fixture.dhcp-opts ]; then
  cp /sandbox/fixture.dhcp-opts /run/lan/dhcp-opts
else
  cp "$h/fixtures/default/dhcp-opts" /run/lan/dhcp-opts
fi
cat >/run/lan/dnsmasq.conf <<CONF
port=0
interface=lan0
bind-interfaces
dhcp-authoritative
no-ping
dhcp-no-override
dhcp-range=${LAN_NET}.100,${LAN_NET}.149,255.255.255.0,2m
dhcp-leasefile=/run/lan/dnsmasq.leases
dhcp-optsfile=/run/lan/dhcp-opts
log-facility=/sandbox/dnsmasq.log
log-dhcp
user=root
group=root
pid-file=
CONF
: >/sandbox/dnsmasq.log
lan_spawn dnsmasq dnsmasq --keep-in-foreground -C /run/lan/dnsmasq.conf
wait_for_text /sandbox/dnsmasq.log "DHCP, IP range"
