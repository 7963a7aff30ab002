[ -n "$BASH_VERSION" ] || exec bash "$0" "$@"
. /lab/lib.sh
set -u
img=/lab/disk/images
if [ ! -f $img/a.img ]; then
  lab_fail images "no signed images in the guest (the build tree has no development private key)"
  exit 0
fi
. ./flash.sh

# 64 MiB, 2 KiB pages, 128 KiB blocks (ONFI-less ID: 4th byte 0x15);
# partitions as on the boards: boot loader 32 blocks, boot marker 4 blocks,
# the rest UBI. Factory bad blocks: one where the boot loader goes (block 5),
# the marker's own block (block 1 of mtd1, so the backup block 0 takes the
# log) and one in the UBI area.
modprobe nandsim id_bytes=0x20,0xf2,0x00,0x15 parts=32,4 badblocks=5,33,100
flash_nodes
lab_expect geometry "2048 131072 2048 131072 2048 131072" \
  "$(for m in 0 1 2; do echo -n "$(cat /sys/class/mtd/mtd$m/writesize) $(cat /sys/class/mtd/mtd$m/erasesize) "; done | xargs)"
lab_expect partitions "4194304 524288 62390272" \
  "$(for m in 0 1 2; do echo -n "$(cat /sys/class/mtd/mtd$m/size) "; done | xargs)"
lab_expect bad-blocks "mtd0:5 mtd1:1 mtd2:64" \
  "$(for m in 0 1 2; do for b in $(labflash bad /dev/mtd$m); do echo -n "mtd$m:$b "; done; done | xargs)"

ubi_format_phone
lab_expect ubi-leb-size 129024 "$(cat /sys/devices/virtual/ubi/ubi0/eraseblock_size)"
lab_expect ubi-volumes "ubi0_0:script1 ubi0_1:uImage1 ubi0_2:script2 ubi0_3:uImage2 ubi0_4:rootfs" "$(ubi_names)"
lab_expect marker-fresh none "$(labflash marker /dev/mtd1)"
lab_expect paths-fresh "parts[0].path=/dev/ubi0_2 parts[1].path=/dev/ubi0_3 parts[2].path=/dev/ubi0_4" \
  "$(imgupdater -i | xargs)"

# First update: no valid marker counts as set 1, so set 2 is written.
out=$(imgupdater -p $img/a.img 2>&1); rc=$?
lab_expect update-a-exit 0 "$rc"
lab_expect update-a-progress yes "$(echo "$out" | awk 'BEGIN { ok = 1; last = -1 }
  /^[0-9]+$/ { if ($1 <= last) ok = 0; last = $1; n++ } END { print (ok && n > 3 && last == 100) ? "yes" : "no " n " " last }')"
lab_expect update-a-marker 2 "$(labflash marker /dev/mtd1)"
# the log went to the backup block: its last page, all 0x02
lab_expect update-a-marker-page "2048 x 02" "$(dd if=/dev/mtd1 bs=2048 skip=63 count=1 2>/dev/null | od -An -tx1 -v | xargs -n1 | sort | uniq -c | xargs | awk '{ print $1, "x", $2 }')"
lab_expect update-a-set2 "ok ok ok" "$(vol_is 2 a.script) $(vol_is 3 a.kernel) $(vol_is 4 a.rootfs)"
lab_expect update-a-set1-untouched "empty empty" "$(vol_empty 0) $(vol_empty 1)"

# Second update goes to set 1 and flips back.
imgupdater $img/b.img >/tmp/upd-b.out 2>&1; rc=$?
lab_expect update-b-exit 0 "$rc"
lab_expect update-b-marker 1 "$(labflash marker /dev/mtd1)"
lab_expect update-b-volumes "ok ok ok ok ok" \
  "$(vol_is 0 b.script) $(vol_is 1 b.kernel) $(vol_is 4 b.rootfs) $(vol_is 2 a.script) $(vol_is 3 a.kernel)"

# A bad signature: exit 16, marker unchanged, the three volumes it wrote
# unreadable (update begun, never completed), set 1 as it was.
imgupdater $img/bad.img >/tmp/upd-bad.out 2>&1; rc=$?
lab_expect bad-signature-exit 16 "$rc"
lab_expect bad-signature-marker 1 "$(labflash marker /dev/mtd1)"
lab_expect bad-signature-volumes "unreadable unreadable unreadable ok ok" \
  "$(vol_state 2) $(vol_state 3) $(vol_state 4) $(vol_is 0 b.script) $(vol_is 1 b.kernel)"

# What is on the flash survives detaching and attaching UBI again.
ubidetach -m 2 >/dev/null && ubiattach -m 2 >/dev/null && flash_nodes
lab_expect reattach-volumes "ok ok unreadable unreadable unreadable" \
  "$(vol_is 0 b.script) $(vol_is 1 b.kernel) $(vol_state 2) $(vol_state 3) $(vol_state 4)"
imgupdater $img/a.img >/tmp/upd-a2.out 2>&1; rc=$?
lab_expect update-after-bad "0 2 ok ok ok" "$rc $(labflash marker /dev/mtd1) $(vol_is 2 a.script) $(vol_is 3 a.kernel) $(vol_is 4 a.rootfs)"

# Switch only, twice: 2 -> 1 -> 2, one new page each.
imgupdater -s </dev/null >/dev/null 2>&1; a=$?; m1=$(labflash marker /dev/mtd1)
imgupdater -s </dev/null >/dev/null 2>&1; b=$?; m2=$(labflash marker /dev/mtd1)
lab_expect switch-only "0 1 0 2" "$a $m1 $b $m2"

# The boot loader, raw: from 0x80000 (block 4), bad block 5 skipped, the
# last block completed with zeros; the boot ROM's view (good blocks only)
# holds the file.
out=$(imgupdater -b $img/boot.bin </dev/null 2>&1); rc=$?
lab_expect bootloader-write "0 Wrote 524288 bytes." "$rc $(echo "$out" | grep -o 'Wrote [0-9]* bytes.')"
n=$(stat -c %s $img/boot.bin)
if labflash read /dev/mtd0 0x80000 "$n" | cmp -s - $img/boot.bin; then lab_pass bootloader-content
else lab_fail bootloader-content "flash differs from boot.bin"; fi
lab_expect bootloader-block5-untouched "$(printf 'ff\n')" "$(dd if=/dev/mtd0 bs=131072 skip=5 count=1 2>/dev/null | od -An -tx1 -v | xargs -n1 | sort -u)"
imgupdater -u $img/boot.bin </dev/null >/dev/null 2>&1; lab_expect bootloader-version-same 0 $?
ubidetach -m 2 >/dev/null
rmmod ubi nandsim 2>/dev/null
mkdir -p /lab/out/updater && cp /tmp/upd-*.out /lab/out/updater/ 2>/dev/null
exit 0
