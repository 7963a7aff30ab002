# The keyboard driver on its real serial path: 8250 UART -> tty -> serport
# (N_MOUSE) -> serio -> lab_boardtty (board UART names) -> serio -> kest_kbdrv,
# with the keyboard modules emulated on the host end of each UART (kbdmod.py,
# steered through the control port).
. /lab/lib.sh

main_tty=$(lab_port kbmain)
ext_tty=$(lab_port kbext)
exec 4<>"$(lab_port kbctl)"
ctl() {
  echo "$*" >&4
  reply="ERR no reply"
  read -r -t 40 reply <&4
  echo "$reply"
}
ctl_ok() { case "$(ctl "$@")" in OK*) return 0 ;; *) return 1 ;; esac; }
# ctl_expect CHECK WANTED CMD...: the reply after "OK " equals WANTED.
ctl_expect() { local n=$1 w=$2; shift 2; lab_expect "$n" "OK${w:+ $w}" "$(ctl "$@")"; }
# Kernel log since the last mark.
mark() { dmesg | wc -l >/tmp/kbd.mark; }
since() { dmesg | tail -n +$(( $(cat /tmp/kbd.mark) + 1 )); }
logged() { since | grep -qF -- "$1"; }
info() { lab_kbd info "$1" 2>&1; }
status_of() { info "$1" | awk -v n="$2" '$1 == "module" { if (++i == n) print $3 }'; }

attach() {  # attach TTY PROTO VAR: holds the line in the background
  lab_kbd attach "$1" "$2" >/tmp/attach.$3 2>&1 &
  eval "$3=$!"
  lab_wait 10 grep -q attached /tmp/attach.$3
}
detach() { eval "kill \$$1; wait \$$1 2>/dev/null"; }
input_dev() { lab_kbd find Telvaro-keypad; }

ctl_expect emulator "" ping
lab_check serport modprobe serport
lab_check evdev modprobe evdev

# ---- load: the logger and utility modules come in as dependencies
mark
lab_check load-kest_kbdrv modprobe kest_kbdrv
for m in kestlog kest_utils kest_kbdrv; do
  lab_check "loaded-$m" grep -q "^$m " /proc/modules
done
lab_check devnode test -c /dev/kest/keyboards
lab_check proc-banner grep -q "Tessmar Telvaro keyboard driver" /proc/kest/keyboards

# ---- a VM line is not a keyboard line: the driver refuses it
mark
attach "$main_tty" 40 raw
lab_check refuse-wrong-port lab_wait 10 logged "orvikkbd_initialize called for wrong serial port"
lab_check refuse-no-input sh -c '! lab_kbd find Telvaro-keypad'
detach raw

# ---- the lines under their board names
mkdir -p /lib/firmware
lab_check load-fixture modprobe lab_boardtty "names=${main_tty#/dev/}=ttymxc1,${ext_tty#/dev/}=ttymxc2"
mark
ctl clear kbmain >/dev/null; ctl clear kbext >/dev/null
attach "$main_tty" 40 mainpid
attach "$ext_tty" 41 extpid
lab_check bind-both-lines lab_wait 10 sh -c '[ "$(ls /sys/bus/serio/drivers/orvikkbd/ | grep -c ^serio)" = 2 ]'
lab_check input-device lab_wait 10 input_dev
ev=$(input_dev)
# The shared device hangs below no serial line (it outlives either one).
sysdev=$(readlink -f "/sys/class/input/$(basename "$(dirname "$(readlink -f /sys/class/input/${ev#/dev/input/})")")")
case "$sysdev" in
  /sys/devices/virtual/input/*) lab_pass input-device-virtual ;;
  *) lab_fail input-device-virtual "$sysdev" ;;
esac
lab_expect no-led-handler-error "" "$(since | grep 'failed to attach handler leds')"
lab_expect no-led-type "1 4 22" "$(lab_kbd bits "$ev" 0 | sed 's/^0 //')"

# ---- handshake on both lines: power state asked last (main also 01 04 05)
ctl_expect handshake-main 1 wait kbmain 01040c01 1 15000
for a in 02 03 04; do ctl_expect "handshake-ext-$a" 1 wait kbext 01040c$a 1 15000; done
lab_expect modinfo-main "count 1|module 1 9 1 3 0x80 SN-LAB-0000000000000000001 01.02.61.07 00.09.62.03" \
  "$(info ttymxc1 | head -2 | tr '\n' '|' | sed 's/|$//')"
lab_expect modinfo-ext "count 3|9 9 9|0x81 0x81 0x81" \
  "$(info ttymxc2 | awk '$1=="count"{c=$0} $1=="module"{s=s" "$3; t=t" "$6} END{print c "|" substr(s,2) "|" substr(t,2)}')"
lab_check proc-main grep -q "Nr. of devices connected to ttymxc1/serio0: 1" /proc/kest/keyboards
lab_check proc-ext grep -q "Nr. of devices connected to ttymxc2/serio0: 3" /proc/kest/keyboards
# The boards' timing in seconds on this HZ 250 kernel: setup 2 s after the
# sync acknowledge that follows the reset by 50 ms.
gap=$(ctl gap kbmain 010409ff 01040101)
echo "kbdrv: reset to setup: $gap s; input device at $sysdev"
# (Counted in ticks of HZ 100 it came after 0.87 s here.) The host end
# measures, so allow for a loaded machine on the late side only.
if echo "$gap" | awk '$1 == "OK" && $2 >= 1.95 && $2 < 2.8 { ok = 1 } END { exit !ok }'; then
  lab_pass setup-after-2s
else
  lab_fail setup-after-2s "reset to setup: $gap (wanted 2.05 s)"
fi

# ---- events from the modules, in order, on the input device
lab_kbd events "$ev" 5000 10 >/tmp/ev.basic &
rd=$!
sleep 0.3
ctl send kbmain 030601018181 030601010181 0305030181 0305030101 040601010100 040602013412 >/dev/null
# The lines are not ordered against each other: the extension line's turn
# comes once the main line's events are in.
lab_wait 3 sh -c '[ "$(wc -l </tmp/ev.basic)" -ge 6 ]'
ctl send kbext 030601038181 030601030181 01050c0200 >/dev/null
wait $rd
lab_expect key-hook-sensor-events \
  "1 512 1|1 512 0|1 31 1|1 31 0|4 2 65536|4 4 4660|1 557 1|1 557 0|22 2 2" \
  "$(tr '\n' '|' </tmp/ev.basic | sed 's/|$//')"

# ---- requests written to the input device reach the modules as frames
ctl clear kbmain >/dev/null; ctl clear kbext >/dev/null
lab_kbd write "$ev" 4 1 $(( (0x200 << 16) | (4 << 8) | 1 ))   # MSC_PULSELED: LED of main key 1
lab_kbd write "$ev" 4 1 $(( (0x20f << 16) | (2 << 8) | 3 ))   # LED of the first extension key
lab_kbd write "$ev" 22 1 1                                    # power save on
lab_kbd write "$ev" 22 3 7                                    # power LEDs
lab_kbd write "$ev" 4 3 5                                     # MSC_RAW: motion sensor setting
ctl_expect led-main 1 wait kbmain 02070101010401 1 3000
ctl_expect led-ext 1 wait kbext 02070102010203 1 3000
ctl_expect powersave-main 1 wait kbmain 010506ff01 1 3000
ctl_expect powersave-ext 1 wait kbext 010506ff01 1 3000
ctl_expect powerled-main 1 wait kbmain 0105140101 1 3000
ctl wait kbext 010514 3 3000 >/dev/null
ctl_expect powerled-ext "0105140201 0105140301 0105140400" frames kbext 010514
ctl_expect motion-setting 1 wait kbmain 0405010105 1 3000
# Sensor reports can be switched off from user space.
lab_kbd write "$ev" 4 0 1
lab_kbd events "$ev" 1500 >/tmp/ev.off &
rd=$!; sleep 0.3
ctl send kbmain 040602010100 >/dev/null
wait $rd
lab_kbd write "$ev" 4 0 0
lab_expect sensor-disable "" "$(cat /tmp/ev.off)"

# ---- the device node, called well and badly
lab_expect ioctl-abuse "null-record=EINVAL wild-record=EINVAL record-into-hole=EINVAL null-name=ENXIO wild-name=EINVAL name-into-hole=EINVAL long-name=ENXIO empty-name=ENXIO vm-name=ENXIO unknown-cmd=EINVAL wrong-size=EINVAL other-type=EINVAL brightness-off-matrix=EINVAL readonly-record=EINVAL good=0" \
  "$(lab_kbd abuse | tr '\n' ' ' | sed 's/ $//')"
ctl clear kbext >/dev/null
lab_check ioctl-reset lab_kbd reset ttymxc2
ctl_expect ioctl-reset-frame 1 wait kbext 010409ff 1 3000
# Record 0 waits for the sync acknowledge (1) or has it already (2).
lab_expect ioctl-reset-cleared "count 0|ok" \
  "$(info ttymxc2 | awk '$1=="count"{c=$0} $1=="module"&&!s{s=($3==1||$3==2)?"ok":$3} END{print c "|" s}')"
lab_kbd write "$ev" 22 1 0

# A line that never restarted by itself (the reset command arms no setup
# timer): a management frame of the wrong length makes the driver reset it.
restart() { sleep 0.1; ctl send "$1" 01048100 >/dev/null; }
restart kbext
lab_check restart-after-ioctl-reset lab_wait 15 sh -c '[ "$(lab_kbd info ttymxc2 | grep -c "^module [234] 9 ")" = 3 ]'

# ---- a burst of key presses and releases arrives in order (the parse
# work runs on two CPUs here) and leaves no key down
lab_kbd events "$ev" 20000 1000 >/tmp/ev.order &
rd=$!
sleep 0.3
ctl_ok flood kbext 500
wait $rd
lab_expect burst-reader-kept-up 0 "$(grep -c '^dropped' /tmp/ev.order)"
lab_expect burst-all-events 1000 "$(grep -c '^1 ' /tmp/ev.order)"
bad=$(awk '$1==1 { if (($2 in v) && v[$2] == $3) { print $2 " twice " $3; exit } v[$2] = $3 }' /tmp/ev.order)
lab_expect burst-in-order "" "$bad"
lab_expect burst-no-key-down "" "$(lab_kbd keys "$ev")"

# ---- hostile noise on both lines with readers running
lab_kbd events "$ev" 12000 >/tmp/ev.noise &
rd=$!
ctl_ok noise kbmain "${LAB_SEED:-1}" 6000
ctl_ok noise kbext $(( ${LAB_SEED:-1} + 100 )) 6000
end=$(( $(date +%s) + 40 ))
while [ "$(date +%s)" -lt $end ] && ! ctl_ok busy; do
  cat /proc/kest/keyboards >/dev/null; lab_kbd info ttymxc1 >/dev/null; lab_kbd info ttymxc2 >/dev/null
  lab_kbd abuse >/dev/null
done
lab_check noise-finished ctl_ok busy
# After the noise the lines start over and register their modules again.
restart kbmain; restart kbext
lab_check noise-recovered-main lab_wait 20 sh -c '[ "$(lab_kbd info ttymxc1 | awk "\$1==\"module\"{print \$3; exit}")" = 9 ]'
lab_check noise-recovered-ext lab_wait 20 sh -c '[ "$(lab_kbd info ttymxc2 | grep -c "^module [234] 9 ")" = 3 ]'
kill $rd 2>/dev/null; wait $rd 2>/dev/null

# ---- module firmware through the real firmware loader: a detach releases
# the image, the next attach loads it and the modules get it
lab_kbd mkfw /lib/firmware/keymodfw.bin 1000 2 5 0x63 11
want=$(sha256sum /lib/firmware/keymodfw.bin | cut -d' ' -f1)
detach extpid
mark
ctl clear kbext >/dev/null
attach "$ext_tty" 41 extpid
lab_check fw-loaded lab_wait 10 grep -q "Keyboard FW file found, Version = 2.5c011, codesize = 1000 bytes" /proc/kest/keyboards
ctl_expect fw-download-stop 1 wait kbext 8202 1 30000
ctl_expect fw-download "1000 $want -" download kbext
ctl_expect fw-reregistered 1 wait kbext 01040c04 1 15000
lab_expect fw-new-version "02.05.63.0b 02.05.63.0b 02.05.63.0b" \
  "$(info ttymxc2 | awk '$1=="module"{print $8}' | tr '\n' ' ' | sed 's/ $//')"
lab_expect fw-not-twice 1 "$(ctl count kbext 8202 | cut -d' ' -f2)"
rm -f /lib/firmware/keymodfw.bin

# ---- the first line (the one that made the input device) detached under
# load while the other stays: the device lives on, keys stay in order
lab_kbd events "$ev" 20000 >/tmp/ev.flood &
rd=$!
ctl_ok flood kbmain 1500
ctl_ok flood kbext 300
sleep 1
detach mainpid
lab_check detach-keeps-input input_dev
lab_wait 20 ctl_ok busy
ctl send kbext 030601028181 030601020181 >/dev/null
sleep 1
kill $rd 2>/dev/null; wait $rd 2>/dev/null
lab_check detach-ext-still-reports grep -q "^1 527 0$" /tmp/ev.flood
# The other line goes by a hangup of its tty, not a close.
lab_check hangup lab_kbd hangup "$ext_tty"
wait $extpid
lab_check last-detach-removes-input lab_wait 5 sh -c '! lab_kbd find Telvaro-keypad'

# ---- unload under load, then silence
attach "$main_tty" 40 mainpid
attach "$ext_tty" 41 extpid
lab_check reattach lab_wait 15 sh -c '[ "$(lab_kbd info ttymxc1 | awk "\$1==\"module\"{print \$3; exit}")" = 9 ]'
ev=$(input_dev)
lab_kbd events "$ev" 20000 >/tmp/ev.rmmod &
rd=$!
ctl_ok flood kbmain 1500; ctl_ok flood kbext 1500
sleep 0.5
lab_check rmmod-under-load rmmod kest_kbdrv
wait $rd
lab_check rmmod-reader-sees-gone grep -q '^gone$' /tmp/ev.rmmod
lab_check rmmod-node-gone sh -c '! test -e /dev/kest/keyboards'
lab_check rmmod-proc-gone sh -c '! test -e /proc/kest/keyboards'
lab_wait 20 ctl_ok busy
mark
a=$(ctl count kbmain ""); b=$(ctl count kbext "")
sleep 3
lab_expect silent-after-unload-main "$a" "$(ctl count kbmain "")"
lab_expect silent-after-unload-ext "$b" "$(ctl count kbext "")"
lab_expect silent-log-after-unload "" "$(since | grep 'kestlog\[219/')"
lab_check rmmod-gone sh -c '! grep -q "^kest_kbdrv " /proc/modules'
detach mainpid; detach extpid
lab_check unload-fixture rmmod lab_boardtty
lab_check unload-kest_utils rmmod kest_utils
lab_check unload-kestlog rmmod kestlog
rm -f /lib/firmware/keymodfw.bin
exit 0
