#!/usr/bin/env bash
# A DHCP lease that runs out: the server goes away after the lease, the
# client's renew and re-bind go unanswered, the lease expires. The phone then
# holds no lease address and none of its routes, keeps eth0 up, the multicast
# route (the kernel flushes it with the last address; the daemon puts it
# back) and its one client, which keeps asking. When the server is back, the
# same client gets a new lease and the whole state is the DHCP one again.
# Takes the lease's own time: 2 minutes, dnsmasq's shortest.
. "$(dirname "$0")/support/sandbox.sh"
. "$(dirname "$0")/support/converge.sh"
export KEST_NETD_LOGLEVEL=${KEST_NETD_LOGLEVEL:-3}

fx=$ST/fixture; mkdir -p "$fx/data/etc"
eth_conf_dhcp >"$fx/data/etc/eth.conf"
"$SB" start "$ST" --fixture "$fx" --peers dnsmasq
netd_start
needs_watcher

clog=$ST/dhcpcd-eth0.log
adapter() { phone cat /data/misc/dhcp/dhcpcd-eth0.pid 2>/dev/null; }

if converged "first lease" "$(want_dhcp)" 300 1; then echo "ok: first lease (${CONVERGE_MS} ms)"; else failures=$((failures + 1)); fi
lease_s=$(sed -nE 's/.*leased 10\.99\.0\.[0-9]+ for ([0-9]+) seconds.*/\1/p' "$clog" | tail -n 1)
check "lease of 120 s, the server's shortest" test "${lease_s:-0}" -eq 120
client=$(adapter)
"$SB" kill "$ST" dnsmasq TERM
check "server stopped" wait_until 50 sh -c "! '$SB' alive '$ST' dnsmasq"

# Until the client gives the lease up, renew and re-bind fail and nothing
# else may change: the state is read before the log, and the client logs
# the expiry before it drops the lease, so a changed state with no expiry
# in the log is a fault, not a race.
expired() { grep -qF 'eth0: DHCP lease expired' "$clog"; }
deadline=$(( $(date +%s) + lease_s + 60 ))
kept=1
while :; do
  got=$(kernel_state)
  expired && break
  if [ "$got" != "$(want_dhcp)" ] && [ "$kept" -eq 1 ]; then
    fail "lease state changed before the lease expired (- wanted, + kernel):"
    diff <(want_dhcp) <(echo "$got") | grep '^[<>]' | sed 's/^</-/; s/^>/+/' >&2 || true
    kept=0
  fi
  [ "$(date +%s)" -lt "$deadline" ] || break
  sleep 1
done
check "renew unanswered, client re-binding" grep -qF 'eth0: failed to renew DHCP, rebinding' "$clog"
check "lease expired within its time" expired

want_expired=$(printf '%s\n' "link up=true $MAC" "route 224.0.0.0/4 via - dev eth0 proto static" \
  "resolver /data/etc/resolv.dhcp" "resolv.dhcp mode 644" "dhcp adapters 1 clients 1" | LC_ALL=C sort)
if converged "after the expiry" "$want_expired" 100 1; then echo "ok: after the expiry (${CONVERGE_MS} ms)"; else failures=$((failures + 1)); fi
check "the same client still runs" test "$(adapter)" = "$client"
check "daemon still running" "$SB" alive "$ST" netd

# The server comes back (same configuration and lease file); the client's
# next DISCOVER is at most its back-off of 64 s away.
"$SB" lan "$ST" --bg dnsmasq dnsmasq --keep-in-foreground -C /run/lan/dnsmasq.conf
if converged "new lease after the server is back" "$(want_dhcp)" 800 1; then
  echo "ok: new lease after the server is back (${CONVERGE_MS} ms)"
else
  failures=$((failures + 1))
fi
check "new lease taken by the same client" test "$(adapter)" = "$client"
check "daemon still running" "$SB" alive "$ST" netd
