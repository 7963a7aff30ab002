#!/usr/bin/env bash
# The ARM guest's initramfs (the boards' architecture): Debian's armhf armmp
# kernel (scripts/armmp-kernel, pinned in scripts/packages.d/armmp.pin), our
# modules built with the cross compiler against its headers, armhf
# busybox-static and the armhf programs with their libraries. Into OUT:
#   OUT/kver, OUT/zImage, OUT/kbuild/*.ko, OUT/initramfs.cpio
# usage: build-initramfs-arm.sh OUT SOURCE_DIR PROGRAM...
set -euo pipefail
out=$1 src=$2; shift 2
lab=$src/lab
sysroot=$("$src/scripts/armmp-kernel")
kver=$(cat "$sysroot/.release")
kdir=$sysroot/usr/src/linux-headers-$kver
kb=(ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- W=1 KCFLAGS=-Werror)
mkdir -p "$out"

kbuild() {
  make -s -C "$kdir" M="$1" "${kb[@]}" "${@:2}" modules 2>&1 | { grep -v "^Skipping BTF generation" || true; }
}
rm -rf "$out/kbuild" "$out/kmod"
cp -r "$src/kerneldriver/tvr" "$out/kbuild"
kbuild "$out/kbuild" || { echo "lab-arm: Kbuild of kerneldriver/tvr failed" >&2; exit 1; }
kos=("$out"/kbuild/*.ko)
for d in "$lab"/kmod/*/; do
  [ -d "$d" ] || continue
  n=$(basename "$d")
  mkdir -p "$out/kmod"; cp -r "$d" "$out/kmod/$n"
  kbuild "$out/kmod/$n" KBUILD_EXTRA_SYMBOLS="$out/kbuild/Module.symvers" ||
    { echo "lab-arm: Kbuild of lab/kmod/$n failed" >&2; exit 1; }
  kos+=("$out"/kmod/"$n"/*.ko)
done

args=()
for k in "${kos[@]}"; do args+=(--ko "$k"); done
# The kernel package's modules every group of the ARM boot asks for.
mods="virtio_pci virtio_console virtio_blk crc32c_generic ext4 9p 9pnet_virtio"
for c in "$lab"/checks/*/lab.conf; do
  grep -qE '^arch\b.*\barm\b' "$c" || continue
  mods+=" $(sed -n 's/#.*//; s/^modules[[:space:]]\+//p' "$c" | tr '\n' ' ')"
done
for m in $mods; do args+=(--module "$m"); done
for p in "$@"; do args+=(--bin "$p=/usr/bin/$(basename "$p")"); done
# armhf host tools the checks drive, from the unpacked packages.
args+=(--bin "$sysroot/bin/bash=/bin/bash")
for t in ubiattach ubidetach ubimkvol ubirmvol ubinfo ubiupdatevol flash_erase nanddump nandwrite mtdinfo; do
  args+=(--bin "$sysroot/usr/sbin/$t=/usr/sbin/$t")
done
echo "$kver" >"$out/kver"
# Firmware images signed with the armhf tree's development keys, the ones
# its imgupdater was built with (LAB_KEYS, set by boot-arm.sh).
rm -rf "$out/images"
if [ -n "${LAB_KEYS:-}" ] && [ -f "$LAB_KEYS/duzivazod.key.pem" ]; then
  python3 "$lab/mkimages.py" "$out/images" "$LAB_KEYS"
  args+=(--disk-tree "$out/images=/images")
fi
# The modules without their debug information (the initramfs is unpacked
# at TCG speed).
for k in "${kos[@]}"; do arm-linux-gnueabihf-strip --strip-debug "$k"; done
cp "$sysroot/boot/vmlinuz-$kver" "$out/zImage"
python3 "$lab/mkinitramfs.py" --out "$out/initramfs.cpio" --disk "$out/disk.img" --kver "$kver" \
  --sysroot "$sysroot" --libdir "/usr/arm-linux-gnueabihf/lib:$sysroot/lib/arm-linux-gnueabihf:$sysroot/usr/lib/arm-linux-gnueabihf" --emulator qemu-arm-static "${args[@]}" \
  --tree "$lab/guest=/lab" --tree "$lab/checks=/lab/checks" \
  --tree "$src/sandbox/rootfs/system=/system" --tree "$src/sandbox/rootfs/etc=/etc" \
  --tree "$src/sandbox/fixtures=/lab/fixtures" \
  --file "$lab/guest/passwd=/etc/passwd" --file "$lab/guest/group=/etc/group" \
  --file "$out/kver=/lab/kver"
echo "lab-arm: initramfs for $kver: $(du -h "$out/initramfs.cpio" | cut -f1), disk $(du -h "$out/disk.img" | cut -f1)"
