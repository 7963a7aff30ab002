#!/usr/bin/env bash
# headline: kest_dhsg on the host kernel layer: presence, a hook code, commands to the base
#
# The headset driver, compiled from its kernel sources against our host
# kernel layer, on the i.MX6 board's two DHSG lines and presence contact,
# with the headset-base emulator on the far end: the headset is plugged in
# (the driver reports it and sends its init command), the base sends a hook
# code (the driver reports a key), the phone's user space rings the bell and
# asks for the tone (commands on the line), the headset is unplugged. Every
# frame is drawn cell by cell and measured against the line code.
. "$(dirname "$0")/lib/demo.sh"
dhsgsession=$build/tools/dhsgsession/dhsgsession
need "$dhsgsession"

section "kest_dhsg on the host kernel layer: presence, a hook code, commands to the base"
echo "  \$ dhsgsession --board pelka        (1250 us cells, '#' = the 625 us pulse)"
run_checked "$dhsgsession" --board pelka
finish "command 0x11 on plug-in, hook code 0x22 as KEY_A, bell 0x44 and tone 0x22 on the line within the line code"
