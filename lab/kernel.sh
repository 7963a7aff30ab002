#!/usr/bin/env bash
# Prints the kernel release the lab boots and builds against, after checking
# that Debian's linux-image-amd64 and linux-headers-amd64 are installed at
# the same version (they are separate packages and can drift apart) and that
# the image, its modules and the matching headers are all present.
set -euo pipefail
ver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
rel() { dpkg-query -W -f='${Depends}' "$1" 2>/dev/null | sed -n "s/.*$2-\([0-9][^ ,]*-amd64\).*/\1/p"; }
img=$(ver linux-image-amd64); hdr=$(ver linux-headers-amd64)
[ -n "$img" ] || { echo "lab: linux-image-amd64 is not installed (scripts/setup)" >&2; exit 1; }
[ -n "$hdr" ] || { echo "lab: linux-headers-amd64 is not installed (scripts/setup)" >&2; exit 1; }
if [ "$img" != "$hdr" ]; then
  echo "lab: linux-image-amd64 $img and linux-headers-amd64 $hdr differ: install both at one version" >&2
  exit 1
fi
kimg=$(rel linux-image-amd64 linux-image); khdr=$(rel linux-headers-amd64 linux-headers)
if [ -z "$kimg" ] || [ "$kimg" != "$khdr" ]; then
  echo "lab: kernel releases differ: image '$kimg', headers '$khdr'" >&2; exit 1
fi
for f in "/boot/vmlinuz-$kimg" "/lib/modules/$kimg/modules.dep" "/usr/src/linux-headers-$kimg/Makefile"; do
  [ -e "$f" ] || { echo "lab: $f missing" >&2; exit 1; }
done
echo "$kimg"
