#!/usr/bin/env bash
# headline: a signed image installed on simulated NAND, then an update cut by a power failure
#
# Two images are built with tools/imgtools/fwimage.py and signed with the
# build's development key. The real imgupdater installs the first one on the
# flash simulation (flashsim over FUSE, behind /dev/mtd/mtd1 and /dev/ubi0_N
# in a private mount namespace): set 2 is written, the boot marker flips,
# the boot loader's view is read back. The second update loses its power
# part-way; after the power cycle the boot loader still starts set 2.
. "$(dirname "$0")/lib/demo.sh"
fwsession=$build/tools/fwsession/fwsession
keys=$build/imgupdater-keys
need "$fwsession" "$keys/duzivazod.key.pem" "$keys/duzivazod.pub.der"

section "a signed image installed on simulated NAND, then an update cut by a power failure"
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo-fw.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Parts of three releases: what the factory left, and two updates. Boot
# scripts are text; kernel and root file system are random bytes of about
# the size a phone's are scaled down to the simulated flash.
release() { # DIR VERSION KERNEL_BYTES ROOTFS_BYTES
  mkdir -p "$1"
  printf 'setenv bootargs console=ttymxc0,115200 ubi.mtd=2 root=ubi0:rootfs rootfstype=ubifs\n# release %s\nbootm 0x12000000\n' \
    "$2" >"$1/script"
  head -c "$3" /dev/urandom >"$1/kernel"
  head -c "$4" /dev/urandom >"$1/rootfs"
}
release "$work/factory" 3.1.0 4200000 12000000
release "$work/r1" 3.2.0 4600000 16000000
release "$work/r2" 3.2.1 4700000 16500000
fwimage=$demo_root/tools/imgtools/fwimage.py
for r in r1 r2; do
  v=$(sed -n 's/^# release //p' "$work/$r/script")
  python3 "$fwimage" build -o "$work/fw-$v.img" --script "$work/$r/script" --kernel "$work/$r/kernel" \
    --rootfs "$work/$r/rootfs" --key "$keys/duzivazod.key.pem" --text "$v" >/dev/null
done
echo "  \$ fwimage.py inspect fw-3.2.0.img --pubkey duzivazod.pub.der"
python3 "$fwimage" inspect "$work/fw-3.2.0.img" --pubkey "$keys/duzivazod.pub.der" >"$work/inspect" || true
grep -E '^(name|size\[|signature)' "$work/inspect" | sed "s#$keys/##" | indent
check "the image is signed with the build's development key" grep -q '^signature valid' "$work/inspect"
echo

run_checked "$fwsession" --cmdline "$demo_root/sandbox/fixtures/default/cmdline" \
  factory "$work/factory" boot info \
  update "$work/fw-3.2.0.img" expect-exit 0 boot expect-boot 2 "$work/r1" info \
  update "$work/fw-3.2.1.img" cut=12 expect-exit cut \
  power-cycle boot expect-boot 2 "$work/r1" info
finish "set 2 boots, image verified; after the power failure set 2 still boots, intact"
