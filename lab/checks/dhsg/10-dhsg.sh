# kest_dhsg in a real kernel: load with its dependencies, the input device,
# proc entry and node it makes, requests refused where the board has no
# headset lines, and an unload that leaves nothing behind.
. /lab/lib.sh
mark() { dmesg | wc -l >/tmp/dhsg.mark; }
since() { dmesg | tail -n +$(( $(cat /tmp/dhsg.mark) + 1 )); }

modprobe evdev
mark
lab_check load modprobe kest_dhsg
for m in kestlog kest_utils kest_dhsg; do lab_check "loaded-$m" grep -q "^$m " /proc/modules; done
# Everything the driver has to say from here on.
lab_kestlog set 130 5
lab_check input-device lab_wait 5 lab_kbd find Telvaro-DHSG
ev=$(lab_kbd find Telvaro-DHSG)
lab_expect no-led-handler-error "" "$(since | grep 'failed to attach handler')"
lab_check proc grep -q "Headset is unplugged" /proc/kest/dhsg
lab_check node test -c /dev/kest/dhsg
# No DHSG lines on this machine: a command is refused, the capture reads.
lab_expect send-unsupported ENXIO "$(lab_kbd dhsg send 0x21)"
lab_expect read-capture 0x80000000 "$(lab_kbd dhsg read)"
lab_expect read-bad-pointer EFAULT "$(lab_kbd dhsg bad)"
lab_expect unknown-ioctl EINVAL "$(lab_kbd dhsg unknown)"
mark
lab_check bell-request lab_kbd write "$ev" 18 1 1
lab_check bell-refused lab_wait 2 sh -c "dmesg | tail -n +$(( $(cat /tmp/dhsg.mark) + 1 )) | grep -q 'DHSG not supported'"
lab_check unload rmmod kest_dhsg
lab_check input-gone sh -c '! lab_kbd find Telvaro-DHSG'
lab_check node-gone sh -c '! test -e /dev/kest/dhsg'
lab_check proc-gone sh -c '! test -e /proc/kest/dhsg'
mark
sleep 1
lab_expect silent-after-unload "" "$(since | grep 'kestlog\[130/')"
lab_kestlog set 130 1
rmmod kest_utils; rmmod kestlog
lab_check deps-unloaded sh -c '! grep -qE "^(kestlog|kest_utils) " /proc/modules'
exit 0
