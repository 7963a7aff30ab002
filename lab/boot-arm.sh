#!/usr/bin/env bash
# The lab's ARM boot (ctest lab.boot-arm): the boards' architecture, Debian's
# armhf armmp kernel under qemu-system-arm (TCG), our modules and the armhf
# programs in it, for the groups whose lab.conf says `arch ... arm`. Each of
# those groups' verdict is its own ctest (lab.arm.GROUP) on WORK/results.txt.
# The guest's tools are the armhf tree's builds (configured and built here,
# only those targets, where the armhf stage has not built them already).
# usage: boot-arm.sh BUILD_DIR WORK ARMHF_BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 work=$2 armhf=$3
mkdir -p "$work"
rm -f "$work/SKIPPED" "$work/results.txt"
if ! why=$("$here/probe.sh" arm); then
  echo "$why" >"$work/SKIPPED"
  echo "lab: ARM boot skipped: $why"; exit 77
fi
# target=path in the armhf tree
tools=(lab_kbd=lab/lab_kbd lab_kestlog=lab/lab_kestlog imgupdater=exec/imgupdater/imgupdater
       kest_netd=exec/netd/kest_netd labflash=lab/labflash)
if [ ! -f "$armhf/CMakeCache.txt" ]; then
  (cd "$here/.." && cmake --preset armhf >/dev/null) || { echo "lab: configuring the armhf tree failed"; exit 1; }
fi
cmake --build "$armhf" --target "${tools[@]%%=*}" || { echo "lab: building the armhf tools failed"; exit 1; }
progs=()
for t in "${tools[@]}"; do progs+=("$armhf/${t#*=}"); done
out=$bin/lab/arm
LAB_KEYS=$armhf/imgupdater-keys "$here/build-initramfs-arm.sh" "$out" "$here/.." "${progs[@]}" || exit 1
groups=()
for g in "$here"/checks/*/; do groups+=(--group "$g"); done
exec python3 "$here/lab.py" run --arch arm --tag arm --work "$work" --kernel "$out/zImage" \
  --initrd "$out/initramfs.cpio" "${groups[@]}"
