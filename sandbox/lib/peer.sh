# Helpers for peers.d/*.sh, sourced by the sandbox's process 1 inside the
# private root view. A peer script runs with `set -e`; it starts its program
# in the LAN namespace with lan_spawn and waits until the program is ready.
#
#   lan       LAN namespace holder's pid (nsenter -t "$lan" -n ...)
#   LAN_ADDR  the LAN side's address on the veth (10.99.0.1/24)
#   /run/lan  scratch directory for peers' configuration and state
#   /sandbox  the caller's STATE directory: logs, pid files

LAN_ADDR=10.99.0.1
LAN_NET=10.99.0

# lan_spawn NAME CMD...: start CMD in the LAN namespace in the background.
# Its pid goes to /sandbox/pids/NAME.pid (kest-sandbox kill/alive NAME use
# it), its output to /sandbox/NAME.out. CMD must stay in the foreground.
lan_spawn() {
  local name=$1; shift
  nsenter -t "$lan" -n -- "$@" </dev/null >>"/sandbox/$name.out" 2>&1 &
  echo $! >"/sandbox/pids/$name.pid"
}

# wait_for_text FILE TEXT [TENTHS]: wait until FILE contains TEXT.
wait_for_text() {
  local f=$1 t=$2 n=$(( ${3:-50} * 5 ))
  while [ "$n" -gt 0 ]; do
    grep -qF -- "$t" "$f" 2>/dev/null && return 0
    sleep 0.02
    n=$((n - 1))
  done
  echo "peer: '$t' never appeared in $f" >&2
  return 1
}
