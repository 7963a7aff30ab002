#!/usr/bin/env bash
# Real out-of-tree Kbuild build of the kernel modules for the boards'
# architecture: Debian's armhf armmp headers (scripts/armmp-kernel, pinned in
# scripts/packages.d/armmp.pin) with the arm-linux-gnueabihf- cross compiler,
# W=1 and warnings as errors; then what modpost recorded.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v arm-linux-gnueabihf-gcc-12 >/dev/null ||
  { echo "55-kbuild-armmp: arm-linux-gnueabihf-gcc-12 missing (scripts/setup)" >&2; exit 1; }
dir=$("$root/scripts/armmp-kernel")
rel=$(cat "$dir/.release")
kdir=$dir/usr/src/linux-headers-$rel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/kerneldriver/tvr/." "$work/"

echo "55-kbuild-armmp: building against $kdir"
if ! make -s -C "$kdir" M="$work" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- W=1 KCFLAGS=-Werror modules 2>&1 |
     { grep -v "^Skipping BTF generation" || true; }; then
  echo "55-kbuild-armmp: build FAILED" >&2; exit 1
fi

for m in kestlog kest_utils kest_kbdrv kest_dhsg; do
  ko=$work/$m.ko
  [ -f "$ko" ] || { echo "55-kbuild-armmp: $m.ko missing" >&2; exit 1; }
  # ELF class 1 (32-bit), machine 40 (ARM).
  hdr=$(od -An -tu1 -j4 -N1 "$ko" | tr -d ' '):$(od -An -tu2 -j18 -N2 "$ko" | tr -d ' ')
  [ "$hdr" = "1:40" ] || { echo "55-kbuild-armmp: $m.ko is not 32-bit ARM (class:machine $hdr)" >&2; exit 1; }
  vm=$(modinfo -F vermagic "$ko")
  case $vm in
    "$rel "*ARMv7*) ;;
    *) echo "55-kbuild-armmp: $m.ko vermagic '$vm' is not $rel ARMv7" >&2; exit 1 ;;
  esac
done
for drv in kest_kbdrv kest_dhsg; do
  deps=$(modinfo -F depends "$work/$drv.ko")
  [ "$deps" = "kestlog,kest_utils" ] || [ "$deps" = "kest_utils,kestlog" ] ||
    { echo "55-kbuild-armmp: $drv depends on '$deps', want kestlog,kest_utils" >&2; exit 1; }
done
aliases=$(modinfo -F alias "$work/kest_kbdrv.ko")
for a in 'serio:ty02pr40id*ex*' 'serio:ty02pr41id*ex*'; do
  grep -qxF "$a" <<<"$aliases" || { echo "55-kbuild-armmp: alias $a missing (have: $aliases)" >&2; exit 1; }
done
# The key-matrix scanner of the AM335x boards is part of the keyboard module.
grep -q 'kest_kbulvo_cleanup' "$work/Module.symvers" ||
  { echo "55-kbuild-armmp: kest_kbulvo_cleanup not exported" >&2; exit 1; }
echo "55-kbuild-armmp: $(modinfo -F vermagic "$work/kest_kbdrv.ko"); exports $(wc -l <"$work/Module.symvers")"
echo "55-kbuild-armmp: OK"
