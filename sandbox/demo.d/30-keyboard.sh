#!/usr/bin/env bash
# headline: kest_kbdrv on the host kernel layer: serial modules (start-up, firmware, keys, LED) and the AM335x keypad
#
# A recorded session of the main keyboard's serial line
# (tools/kbreplay/samples/session.cap) is replayed through the keyboard
# driver, compiled from its kernel sources against our host kernel layer:
# the module starts up with older firmware than the driver holds, gets the
# new image in 128-byte chunks, registers again, reports key presses and
# the hook, and the phone's user space asks for an LED. Frames are shown
# with their meaning, input events as the input core would pass them on.
# Then the AM335x keypad, whose matrix the driver scans itself (kbmatrix).
. "$(dirname "$0")/lib/demo.sh"
kbreplay=$build/tools/kbreplay/kbreplay
capture=$demo_root/tools/kbreplay/samples/session.cap
need "$kbreplay" "$capture"

section "kest_kbdrv on the host kernel layer: serial modules (start-up, firmware, keys, LED) and the AM335x keypad"
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo-kb.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The image the driver carries: 600 bytes, version 1.3a008 at offset 144.
python3 - "$work/keymodfw.bin" <<'PY'
import sys
img = bytearray((i * 7 + 3) & 0xFF for i in range(600))
img[144:148] = bytes([1, 3, ord("a"), 8])
open(sys.argv[1], "wb").write(img)
PY
echo "  \$ kbreplay --firmware DIR --level 4 session.cap     (keymodfw.bin: 600 bytes, 1.3a008)"
rc=0
"$kbreplay" --firmware "$work" --level 4 --tx "$work/tx.bin" "$capture" >"$work/out" 2>&1 || rc=$?
# Twenty LED frames restore the LEDs after each registration: one line for them.
awk '/LED [0-9]+ of module 1: p=0 q=0/ { n++; if (n == 1) first = $0; next }
     n { if (n > 1) printf "%s\n                   ... %d LED frames in all, restoring the LEDs (p=0 q=0)\n", first, n; else print first; n = 0 }
     { print } END { if (n) print first }' "$work/out" |
  grep -v 'log  \[D\] \(input event created\|orvikkbd_exec_update: FW chunk\)' | sed 's/^  //' | indent

out=$work/out
check "the driver ran without breaking a kernel rule (kbreplay exit 0)" test "$rc" -eq 0
check "it loaded keymodfw.bin, 1.3a008" grep -q 'FW image file keymodfw.bin found, Firmware Version = 1.3a008' "$out"
check "the module's 1.2a007 sends the line to the boot loader" grep -q 'tx   01,04,FF,FF ' "$out"
check "download started after the boot loader's ready" \
  awk '/rx   FF / { r = 1 } r && /tx   81,04,80,00/ { ok = 1 } END { exit !ok }' "$out"
# The chunks on the wire, reassembled: numbered from 0, together the image.
check "5 chunks of at most 128 bytes carry exactly keymodfw.bin, then the end message" \
  python3 - "$work/tx.bin" "$work/keymodfw.bin" <<'PY'
import sys
tx, img = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
i, data, seq, end = 0, b"", [], False
while i + 1 < len(tx):
    n = tx[i + 1] if tx[i] == 0x83 else (tx[i + 1] & 0x7F)
    f = tx[i:i + max(n, 2)]
    if f[0] == 0x83:
        assert not end and len(f) <= 131
        seq.append(f[2]); data += f[3:]
    elif f[:2] == b"\x82\x02":
        end = True
    i += max(n, 2)
sys.exit(0 if data == img and seq == list(range(5)) and end else 1)
PY
check "the module registers again with 1.3a008, with no second download" \
  bash -c "[ \$(grep -c 'tx   01,04,05,01 ' '$out') -eq 1 ] && [ \$(grep -c 'tx   01,04,FF,FF ' '$out') -eq 1 ]"
check "function key 1: EV_KEY 0x200 pressed, then released" \
  awk '/ev   EV_KEY code=0x200 value=1/ { p = 1 } p && /ev   EV_KEY code=0x200 value=0/ { ok = 1 } END { exit !ok }' "$out"
check "the hook: EV_KEY 0x01F pressed, then released" \
  awk '/ev   EV_KEY code=0x01F value=1/ { p = 1 } p && /ev   EV_KEY code=0x01F value=0/ { ok = 1 } END { exit !ok }' "$out"
check "the LED request goes out as 02 07 01 01 01 01 01 and is accepted" \
  awk '/written to Telvaro-keypad/ { r = 1 } r && /tx   02,07,01,01,01,01,01 / { t = 1 } t && /handled, the driver returns 0/ { ok = 1 } END { exit !ok }' "$out"

# The AM335x keypad: no module on a serial line; the driver scans the key
# matrix itself through the SoC model (timer, EDMA, McSPI0, GPIO banks) and
# the keypad board answers for the column strobed at each instant.
kbmatrix=$build/tools/kbmatrix/kbmatrix
need "$kbmatrix"
cat >"$work/keypad.scn" <<'SCN'
board sarno
0.200 press 3 2
0.300 release 3 2
0.500 press 2 1
0.600 release 2 1
0.800 hook on
1.000 show
1.100 led 0x200 1 1
2.100 show
2.300 hook off
2.700 show
SCN
echo
echo "  \$ kbmatrix keypad.scn     (AM335x \"sarno\": a digit, function key 1, the hook, the LED of function key 1)"
indent <"$work/keypad.scn" | sed 's/^/  /'
rc=0
"$kbmatrix" "$work/keypad.scn" >"$work/keypad" 2>&1 || rc=$?
# Positions that stay dark in both elements are left out of the LED report.
awk '/pos .*a=  0.0% ........  b=  0.0% ......../ { next } { print }' "$work/keypad" | sed 's/^  //' | indent
kp=$work/keypad
check "the scanner ran without breaking a kernel rule (kbmatrix exit 0)" test "$rc" -eq 0
check "column 3 row 2: key 0x18 made, then broken" \
  awk '/key +code=0x18 make/ { m = 1 } m && /key +code=0x18 break/ { ok = 1 } END { exit !ok }' "$kp"
check "column 2 row 1: function key 1, 0x200 made, then broken" \
  awk '/key +code=0x200 make/ { m = 1 } m && /key +code=0x200 break/ { ok = 1 } END { exit !ok }' "$kp"
check "the hook: 0x1F made, then broken" \
  awk '/key +code=0x1F make/ { m = 1 } m && /key +code=0x1F break/ { ok = 1 } END { exit !ok }' "$kp"
# The first report covers the time before the request, the second the
# second after it.
check "every LED dark before the request, one lit after it" awk '
  /leds +\(since/ { n++ }
  n == 1 && /pos / && !/a=  0.0%.*b=  0.0%/ { early = 1 }
  n == 2 && /pos / && !/a=  0.0%.*b=  0.0%/ { lit = 1 }
  END { exit !(n == 3 && !early && lit) }' "$kp"
finish "image 1.3a008 downloaded byte for byte, module registered again; keys, hook and LED as sent; the AM335x keypad's keys, hook and LED"
