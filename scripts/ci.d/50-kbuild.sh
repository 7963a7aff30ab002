#!/usr/bin/env bash
# Real out-of-tree Kbuild build of the kernel modules against Debian's
# linux-headers-amd64, warnings as errors, then a check of what modpost
# recorded: the drivers' dependencies and serio aliases.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

kdir=${KDIR:-}
if [ -z "$kdir" ]; then
  kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -1 || true)
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
  echo "50-kbuild: no linux-headers-amd64 found (install the package list in scripts/packages.d/kernel.txt)" >&2
  exit 1
fi

# Build in a scratch copy: Kbuild writes its objects next to the sources.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/kerneldriver/tvr/." "$work/"

echo "50-kbuild: building against $kdir"
make -s -C "$kdir" M="$work" W=1 KCFLAGS=-Werror modules 2>&1 | { grep -v "^Skipping BTF generation" || true; }
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "50-kbuild: build FAILED" >&2; exit 1; }

for m in kestlog kest_utils kest_kbdrv kest_dhsg; do
  [ -f "$work/$m.ko" ] || { echo "50-kbuild: $m.ko missing" >&2; exit 1; }
done

# Both drivers load after the logger and the utility module.
for drv in kest_kbdrv kest_dhsg; do
  deps=$(modinfo -F depends "$work/$drv.ko")
  [ "$deps" = "kestlog,kest_utils" ] || [ "$deps" = "kest_utils,kestlog" ] ||
    { echo "50-kbuild: $drv depends on '$deps', want kestlog,kest_utils" >&2; exit 1; }
done
deps=$(modinfo -F depends "$work/kest_kbdrv.ko")
aliases=$(modinfo -F alias "$work/kest_kbdrv.ko")
for a in 'serio:ty02pr40id*ex*' 'serio:ty02pr41id*ex*'; do
  grep -qxF "$a" <<<"$aliases" || { echo "50-kbuild: alias $a missing (have: $aliases)" >&2; exit 1; }
done
# The key-matrix scanner is built into the module (its 3.16-only DMA and
# timer calls compile as failing stand-ins here, see kest_compat.h).
grep -q 'kest_kbulvo_cleanup' "$work/Module.symvers" || { echo "50-kbuild: kest_kbulvo_cleanup not exported" >&2; exit 1; }
echo "50-kbuild: kest_kbdrv.ko depends=$deps aliases=$(tr '\n' ' ' <<<"$aliases")"
echo "50-kbuild: kest_dhsg.ko depends=$(modinfo -F depends "$work/kest_dhsg.ko")"
echo "50-kbuild: OK"
