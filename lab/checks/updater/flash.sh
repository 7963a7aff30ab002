# Shared by the updater's checks: nodes at the boards' paths, the phone's
# UBI volumes, volume contents compared with the image parts.
parts=/lab/disk/images/parts

# The boards have /dev/mtd/mtdN; devtmpfs makes /dev/mtdN.
flash_nodes() {
  mkdir -p /dev/mtd
  local m
  for m in /dev/mtd[0-9]; do ln -sf "$m" "/dev/mtd/${m#/dev/}"; done
  for m in 0 1 2 3 4 5 6 7 8 9; do [ -e /sys/class/ubi/ubi0 ] && break; sleep 0.1; done
}
# Attach the UBI partition, volumes in the order that gives ubi0_0..ubi0_4.
ubi_format_phone() {
  modprobe ubi
  ubiattach -m 2 >/dev/null || { lab_fail ubi-attach "$(ubiattach -m 2 2>&1)"; return 1; }
  local v
  for v in script1:2 uImage1:16 script2:2 uImage2:16 rootfs:32; do
    ubimkvol /dev/ubi0 -N "${v%:*}" -S "${v#*:}" >/dev/null || lab_fail "ubimkvol-${v%:*}" "$(ubimkvol /dev/ubi0 -N "${v%:*}" -S "${v#*:}" 2>&1)"
  done
}
ubi_names() {
  local d
  for d in /sys/devices/virtual/ubi/ubi0/ubi0_*; do echo -n "${d##*/}:$(cat $d/name) "; done | xargs
}
# vol_is N PART: "ok" when /dev/ubi0_N starts with the part's bytes.
vol_is() {
  local n=$(stat -c %s "$parts/$2")
  if head -c "$n" "/dev/ubi0_$1" 2>/dev/null | cmp -s - "$parts/$2"; then echo ok; else echo "differs($1:$2)"; fi
}
vol_empty() {
  if [ "$(head -c 4096 /dev/ubi0_$1 2>/dev/null | od -An -tx1 -v | xargs -n1 | sort -u)" = ff ]; then echo empty; else echo "written($1)"; fi
}
# A volume whose update was begun and never completed cannot be read.
vol_state() {
  if dd if=/dev/ubi0_$1 of=/dev/null bs=4096 count=1 2>/dev/null; then echo "readable($1)"; else echo unreadable; fi
}
