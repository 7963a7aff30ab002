#!/usr/bin/env bash
# The lab's ARM boot (ctest lab.boot-arm): the boards' architecture, Debian's
# armhf armmp kernel under qemu-system-arm (TCG), our modules and the armhf
# programs in it, for the groups whose lab.conf says `arch ... arm`. Each of
# those groups' verdict is its own ctest (lab.arm.GROUP) on WORK/results.txt.
# usage: boot-arm.sh BUILD_DIR WORK
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 work=$2
mkdir -p "$work"
rm -f "$work/SKIPPED" "$work/results.txt"
if ! why=$("$here/probe.sh" arm); then
  echo "$why" >"$work/SKIPPED"
  echo "lab: ARM boot skipped: $why"; exit 77
fi
cmake --build "$bin" --target lab_initramfs_arm || exit 1
out=$bin/lab/arm
groups=()
for g in "$here"/checks/*/; do groups+=(--group "$g"); done
exec python3 "$here/lab.py" run --arch arm --tag arm --work "$work" --kernel "$out/zImage" \
  --initrd "$out/initramfs.cpio" "${groups[@]}"
