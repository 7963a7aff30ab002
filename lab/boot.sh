#!/usr/bin/env bash
# The lab's shared boot, run by ctest (lab.boot): builds the initramfs, then
# boots once for every check group in lab/checks. Each group's verdict is its
# own ctest (lab.GROUP) reading WORK/results.txt.
# usage: boot.sh BUILD_DIR WORK
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 work=$2
mkdir -p "$work"
rm -f "$work/SKIPPED" "$work/results.txt"
if ! why=$("$here/probe.sh"); then
  echo "$why" >"$work/SKIPPED"
  echo "lab: skipped: $why"; exit 77
fi
cmake --build "$bin" --target lab_initramfs || exit 1
out=$bin/lab
groups=()
for g in "$here"/checks/*/; do groups+=(--group "$g"); done
exec > >(tee "$work/run.log") 2>&1
exec python3 "$here/lab.py" run --work "$work" --kernel "$(cat "$out/kernel")" \
  --initrd "$out/initramfs.cpio" "${groups[@]}"
