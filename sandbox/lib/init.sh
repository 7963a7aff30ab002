#!/bin/bash
# Process 1 of the sandbox's pid namespace, already in fresh mount and net
# namespaces. Builds the phone's private root view, the LAN, starts the
# peers, reports ready and then only reaps orphans (dhcpcd and the daemons
# detach and are re-parented here).
#
#   init.sh STATE HARNESS PEERS FIXTURE
set -euo pipefail
st=$1 h=$2 peers=$3 fixture=$4
trap 'echo "init: failed at line $LINENO" >&2; : >"$st/failed"' ERR

# ---- private root view ------------------------------------------------------
# An overlay of / with a tmpfs upper layer: the programs see the machine's
# files (libraries, dnsmasq, dhcpcd, our build tree) but every write, and
# every directory the phone has and this machine must not (/data, /arche,
# /system/bin), lands in the tmpfs and disappears with the namespace.
m=$st/mnt
mount -t tmpfs -o mode=0755 kest-sandbox "$m"
mkdir "$m/upper" "$m/work" "$m/root"
mount -t overlay kest-root -o "lowerdir=/,upperdir=$m/upper,workdir=$m/work" "$m/root"
r=$m/root

mount -t proc proc "$r/proc"
mount -t sysfs sysfs "$r/sys"

# /dev: only what programs need, and the log capture files in place of the
# terminal and the console.
mount -t tmpfs -o mode=0755 dev "$r/dev"
for n in null zero full random urandom; do
  : >"$r/dev/$n"
  mount --bind "/dev/$n" "$r/dev/$n"
done
mkdir -p "$r/dev/shm" "$r/dev/pts" "$r/dev/net"
mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
mount -t tmpfs -o mode=0755 devnet "$r/dev/net"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"
ln -s /proc/self/fd/1 "$r/dev/stdout"
ln -s /proc/self/fd/2 "$r/dev/stderr"
# The terminal and the console are FIFOs drained into the capture files:
# the logging client opens them without O_APPEND, so with plain files the
# daemon and its hook instances would write over each other's lines.
# Each drain holds its FIFO open for reading and writing, so it never sees
# an end of file and writers never find the FIFO without a reader.
for c in tty console; do
  mkfifo -m 0622 "$m/$c.fifo"
  (exec 3<>"$m/$c.fifo"; exec cat <&3 >>"$st/$c.log") &
  : >"$r/dev/$c"
  mount --bind "$m/$c.fifo" "$r/dev/$c"
done

for d in data arche tmp system/bin opt/tessmar run; do
  mkdir -p "$r/$d"
done
mount -t tmpfs -o mode=0771 data "$r/data"
mount -t tmpfs -o mode=0755 arche "$r/arche"
mount -t tmpfs -o mode=1777 tmp "$r/tmp"
mount -t tmpfs -o mode=0755 systembin "$r/system/bin"
mount -t tmpfs -o mode=0755 opt "$r/opt/tessmar"
mount -t tmpfs -o mode=0755 run "$r/run"
mkdir -p "$r/run/dhcpcd"
mount -t tmpfs -o mode=0755 rundhcpcd "$r/run/dhcpcd"
mkdir -p "$r/sandbox"
mount --bind "$st" "$r/sandbox"
# The tree the harness and the programs under test come from may itself lie
# under a directory the phone gets fresh (a CI checkout in /tmp, say): bring
# it back at its own path.
top=$(cd "$h/.." && pwd)
for d in /tmp /run /data /arche /system/bin /opt/tessmar; do
  case "$top/" in
    "$d"/*) mkdir -p "$r$top"; mount --bind "$top" "$r$top"; break ;;
  esac
done

# Contents: the phone's directories, our stand-ins for the platform's
# programs, the factory data and the kernel command line.
mkdir -p "$r/data/etc" "$r/data/misc/dhcp" "$r/data/tmp" "$r/data/etc/openvpn" "$r/run/lan"
cp -a "$h/rootfs/system/bin/." "$r/system/bin/"
cp -a "$h/rootfs/etc/." "$r/etc/"
cp -a "$h/fixtures/default/arche/." "$r/arche/"
cp "$h/fixtures/default/cmdline" "$st/cmdline"
: >"$st/properties"; rm -f "$st/fixture.dhcp-opts"
if [ -n "$fixture" ]; then
  [ -d "$fixture/arche" ] && cp -a "$fixture/arche/." "$r/arche/"
  [ -d "$fixture/data" ] && cp -a "$fixture/data/." "$r/data/"
  [ -f "$fixture/cmdline" ] && cp "$fixture/cmdline" "$st/cmdline"
  [ -f "$fixture/properties" ] && cp "$fixture/properties" "$st/properties"
  [ -f "$fixture/dhcp-opts" ] && cp "$fixture/dhcp-opts" "$st/fixture.dhcp-opts"
fi
mount --bind "$st/cmdline" "$r/proc/cmdline"
# The leases of the real client stay inside too (the overlay already keeps
# them off the machine; an empty directory makes every run start fresh).
mkdir -p "$r/var/lib/dhcpcd"
mount -t tmpfs -o mode=0755 dhcpcdlib "$r/var/lib/dhcpcd"

cd "$r"
exec chroot . /bin/bash "$h/lib/init-chroot.sh" "$h" "$peers"
