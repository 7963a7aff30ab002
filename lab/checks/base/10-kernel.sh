. /lab/lib.sh
# The modules were built against the headers of the release we booted.
lab_expect release "$(cat /lab/kver)" "$(uname -r)"
bad=""
for k in /lib/modules/$(uname -r)/extra/*.ko; do
  vm=$(modinfo -F vermagic "$k" | cut -d' ' -f1)
  [ "$vm" = "$(uname -r)" ] || bad="$bad ${k##*/}:$vm"
done
lab_expect vermagic "" "$bad"

# Every product module loads (dependencies through modules.dep) and
# unloads, leaving nothing behind. The lab's own fixtures (lab_*) are the
# business of the groups that use them.
ours=$(for k in /lib/modules/$(uname -r)/extra/*.ko; do basename "$k" .ko; done | grep -v '^lab_')
for m in $ours; do
  if ! out=$(modprobe "$m" 2>&1); then lab_fail "load-$m" "$out"; continue; fi
  if grep -q "^$m " /proc/modules; then lab_pass "load-$m"; else lab_fail "load-$m" "not in /proc/modules"; fi
done
for m in $ours; do modprobe -r "$m" 2>/dev/null; done
left=$(for m in $ours; do grep -o "^$m " /proc/modules; done | tr -d ' ' | tr '\n' ' ')
lab_expect unload-all "" "$left"

for m in 8021q veth tun ubi serport evdev; do lab_check "kernel-module-$m" modprobe "$m"; done
# 2 KiB pages, 128 KiB blocks (the boards' NAND geometry)
lab_check kernel-module-nandsim modprobe nandsim id_bytes=0x20,0xaa,0x00,0x15
lab_expect nandsim-geometry "2048 131072" \
  "$(cat /sys/class/mtd/mtd0/writesize 2>&1) $(cat /sys/class/mtd/mtd0/erasesize 2>&1)"
rmmod nandsim
