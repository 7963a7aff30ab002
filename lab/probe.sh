#!/usr/bin/env bash
# Exit 0 when this machine can run the lab's QEMU (TCG needs no KVM);
# otherwise print why and exit 1.
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "qemu-system-x86_64 is not installed"; exit 1
fi
if ! out=$(echo quit | timeout 20 qemu-system-x86_64 -M none -accel tcg -nodefaults -display none \
             -monitor stdio 2>&1); then
  echo "qemu-system-x86_64 cannot start here: $(echo "$out" | tail -2 | tr '\n' ' ')"; exit 1
fi
exit 0
