#!/usr/bin/env bash
# test_fwimage.sh <fwimage.py> <imgupdater> <key dir>
# The builder's images list cleanly in mkimage -l, the inspector gives the
# right verdicts, and the updater accepts images whose header (or whole
# container) mkimage made. The updater runs in a private mount namespace with
# its own UBI sysfs and log sinks; nothing of the machine is touched.
set -euo pipefail
tool=$1 upd=$2 keys=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'setenv bootargs console=ttymxc0\n' > script
# Fixed first bytes: random ones could look like a gzip member.
{ printf 'uImage'; head -c 299995 /dev/urandom; } > kernel
{ printf 'UBI#'; head -c 69996 /dev/urandom; head -c 200000 /dev/zero; } > rootfs

# The updater installs every part as stored: compressing one is refused
# unless the image is declared for an installer that inflates, and then the
# tool says so.
python3 "$tool" build -o refused.img --script script --kernel kernel --rootfs rootfs \
  --key "$keys/duzivazod.key.pem" --gzip rootfs >/dev/null 2>refused.txt && fail "--gzip rootfs was not refused"
grep -q 'refused: imgupdater writes script, kernel and rootfs into UBI volumes exactly as stored' refused.txt \
  || fail "--gzip refusal: $(cat refused.txt)"
[ -e refused.img ] && fail "a refused build left an image"
python3 "$tool" build -o a.img --script script --kernel kernel --rootfs rootfs \
  --key "$keys/duzivazod.key.pem" --text "v2.1 test" --gzip rootfs --target-inflates --extra-size 12 \
  >/dev/null 2>note.txt
grep -q '^note: rootfs stored as gzip' note.txt || fail "--target-inflates: no note: $(cat note.txt)"
mkimage -l a.img > list.txt || fail "mkimage -l refused our image"
grep -q 'Bad Header Checksum' list.txt && fail "mkimage: bad header checksum"
grep -q '^Image Name:   DUZIVAZOD v2.1 test$' list.txt || fail "mkimage: name $(cat list.txt)"
grep -q 'Multi-File Image' list.txt || fail "mkimage: type"
grep -q 'Image 2: 300001 Bytes' list.txt || fail "mkimage: kernel size"

rc=0; python3 "$tool" inspect a.img --pubkey "$keys/duzivazod.pub.der" > insp.txt || rc=$?
[ $rc = 3 ] || fail "inspect of a compressed rootfs: exit $rc, want 3"
grep -q 'hcrc .*(ok' insp.txt || fail "inspect: crc"
grep -q 'extra (ignored)' insp.txt || fail "inspect: extra entry"
grep -q 'signature valid' insp.txt || fail "inspect: signature"
[ "$(grep -c '^WARNING: ' insp.txt)" = 1 ] && grep -q '^WARNING: rootfs is stored as a gzip member' insp.txt \
  || fail "inspect: warning for the compressed rootfs: $(cat insp.txt)"
python3 "$tool" inspect a.img --pubkey "$keys/other.pub.der" >/dev/null && fail "inspect accepted a foreign key"
python3 "$tool" build -o bad.img --script script --kernel kernel --rootfs rootfs --key "$keys/duzivazod.key.pem" --bad-crc >/dev/null
# mkimage does not take a legacy header with a wrong CRC for one.
mkimage -l bad.img 2>&1 | grep -q '^Image Name:' && fail "mkimage listed a header with a bad CRC"

# The same container made by mkimage itself: signature first, then the parts.
cat script kernel rootfs > payload
openssl dgst -sha1 -sign "$keys/duzivazod.key.pem" -binary payload > sig
mkimage -A arm -O linux -T multi -C none -n "DUZIVAZOD mkimage" -d sig:script:kernel:rootfs mk.img >/dev/null
# And mkimage's header in front of our tool's body.
python3 "$tool" build -o body.img --script script --kernel kernel --rootfs rootfs --key "$keys/duzivazod.key.pem" >/dev/null
mkimage -A arm -O linux -T multi -C none -n "DUZIVAZOD hdr" -d sig:script:kernel:rootfs hdr-src.img >/dev/null
{ head -c 64 hdr-src.img; tail -c +65 body.img; } > mixed.img
python3 "$tool" inspect body.img --pubkey "$keys/duzivazod.pub.der" > insp-plain.txt || fail "inspect rejected a good image"
grep -q 'WARNING' insp-plain.txt && fail "inspect warned about a plain image: $(cat insp-plain.txt)"

cat > inner.sh <<INNER
set -e
mount -t tmpfs imgtools-sys /sys/devices/virtual
mkdir -p /sys/devices/virtual/ubi/ubi0
echo 129024 > /sys/devices/virtual/ubi/ubi0/eraseblock_size
touch $work/log
for d in /dev/tty /dev/console; do [ -e \$d ] && mount --bind $work/log \$d; done
for img in a.img mk.img mixed.img; do
  rc=0; "$upd" -n -r ubi0:rootfs "$work/\$img" || rc=\$?
  echo "\$img \$rc"
done
INNER
unshare --mount --propagation private bash inner.sh > results.txt 2>&1 || { cat results.txt; fail "sandbox"; }
# a.img has a compressed rootfs but the updater's volumes are plain: its
# signature still covers the stored bytes, so the dry run accepts it.
for want in "a.img 0" "mk.img 0" "mixed.img 0"; do
  grep -qx "$want" results.txt || fail "updater: expected '$want', got: $(cat results.txt) $(cat log)"
done
echo "fwimage: all checks passed"
