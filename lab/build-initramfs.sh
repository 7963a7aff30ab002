#!/usr/bin/env bash
# Builds what the lab guest boots with, into OUT (a directory):
#   OUT/kver            the kernel release (image and headers checked equal)
#   OUT/kbuild/*.ko     our modules, real Kbuild against that release's headers
#   OUT/initramfs.cpio  busybox-static, the modules and the checks
#   OUT/disk.img        the programs and their libraries (ext2, read-only)
# usage: build-initramfs.sh OUT SOURCE_DIR PROGRAM...
set -euo pipefail
out=$1 src=$2; shift 2
lab=$src/lab
kver=$("$lab/kernel.sh")
kdir=/usr/src/linux-headers-$kver
mkdir -p "$out"

# Kbuild writes next to the sources: build from a copy. The lab's own
# fixture modules (lab/kmod) link against the product modules' symbols.
rm -rf "$out/kbuild" "$out/kmod"
cp -r "$src/kerneldriver/tvr" "$out/kbuild"
make -s -C "$kdir" M="$out/kbuild" W=1 KCFLAGS=-Werror modules 2>&1 | { grep -v "^Skipping BTF generation" || true; }
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "lab: Kbuild of kerneldriver/tvr failed" >&2; exit 1; }
kos=("$out"/kbuild/*.ko)
# Each directory of lab/kmod is a fixture module of the lab's own, built
# against the product modules' symbols.
for d in "$lab"/kmod/*/; do
  [ -d "$d" ] || continue
  n=$(basename "$d")
  mkdir -p "$out/kmod"; cp -r "$d" "$out/kmod/$n"
  make -s -C "$kdir" M="$out/kmod/$n" W=1 KCFLAGS=-Werror \
    KBUILD_EXTRA_SYMBOLS="$out/kbuild/Module.symvers" modules 2>&1 | { grep -v "^Skipping BTF generation" || true; }
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "lab: Kbuild of lab/kmod/$n failed" >&2; exit 1; }
  kos+=("$out"/kmod/"$n"/*.ko)
done

args=()
for k in "${kos[@]}"; do args+=(--ko "$k"); done
# Kernel package modules: the base set plus what each group's lab.conf asks.
mods="virtio_pci virtio_console virtio_blk crc32c_generic ext4 9p 9pnet_virtio"
for c in "$lab"/checks/*/lab.conf "$lab"/*/lab.conf; do
  [ -e "$c" ] || continue
  mods+=" $(sed -n 's/#.*//; s/^modules[[:space:]]\+//p' "$c" | tr '\n' ' ')"
done
for m in $mods; do args+=(--module "$m"); done
# Our programs keep their board paths' names in /usr/bin; host tools the
# checks drive come with their shared libraries.
for p in "$@"; do args+=(--bin "$p=/usr/bin/$(basename "$p")"); done
args+=(--bin "$(command -v bash)=/bin/bash")
for t in ip dhcpcd dnsmasq tcpdump ubiattach ubidetach ubimkvol ubirmvol ubinfo ubiupdatevol \
         flash_erase nanddump nandwrite mtdinfo nandtest; do
  p=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$t") || { echo "lab: host tool $t missing (scripts/setup)" >&2; exit 1; }
  args+=(--bin "$p")
done
echo "$kver" >"$out/kver"
# The kernel the lab boots: the vmlinux inside the bzImage (PVH entry), or
# the bzImage itself where that cannot be had.
if python3 "$lab/vmlinux.py" "/boot/vmlinuz-$kver" "$out/vmlinux"; then
  echo "$out/vmlinux" >"$out/kernel"
else
  rm -f "$out/vmlinux"; echo "/boot/vmlinuz-$kver" >"$out/kernel"
fi
# Firmware images signed with this build's development keys (a tree set up
# with other keys has no private key here: the updater checks then fail).
rm -rf "$out/images"
if [ -n "${LAB_KEYS:-}" ] && [ -f "$LAB_KEYS/duzivazod.key.pem" ]; then
  python3 "$lab/mkimages.py" "$out/images" "$LAB_KEYS"
  args+=(--disk-tree "$out/images=/images")
fi
# Our modules without their debug information (the initramfs is unpacked
# at TCG speed).
for k in "${kos[@]}"; do strip --strip-debug "$k"; done
python3 "$lab/mkinitramfs.py" --out "$out/initramfs.cpio" --disk "$out/disk.img" --kver "$kver" "${args[@]}" \
  --tree "$lab/guest=/lab" --tree "$lab/checks=/lab/checks" \
  --tree "$src/sandbox/rootfs/system=/system" --tree "$src/sandbox/rootfs/etc=/etc" \
  --tree "$src/sandbox/fixtures=/lab/fixtures" --tree /usr/lib/dhcpcd=/usr/lib/dhcpcd \
  --file "$lab/guest/passwd=/etc/passwd" --file "$lab/guest/group=/etc/group" \
  --file "$out/kver=/lab/kver" \
  --tree "$lab/powercut=/lab/checks/powercut" \
  ${LAB_EXTRA_TREES:-}
echo "lab: initramfs for $kver: $(du -h "$out/initramfs.cpio" | cut -f1), disk $(du -h "$out/disk.img" | cut -f1)"
