#!/usr/bin/env bash
# Exit 0 when this machine can run the lab's QEMU (TCG needs no KVM) for the
# x86 guest, or with argument "arm" for the ARM guest; otherwise print why
# and exit 1.
case ${1:-x86} in
  arm) q=qemu-system-arm m=virt ;;
  *)   q=qemu-system-x86_64 m=none ;;
esac
if ! command -v "$q" >/dev/null; then
  echo "$q is not installed"; exit 1
fi
if ! out=$(echo quit | timeout 20 "$q" -M "$m" -accel tcg -nodefaults -display none \
             -monitor stdio 2>&1); then
  echo "$q cannot start here: $(echo "$out" | tail -2 | tr '\n' ' ')"; exit 1
fi
exit 0
