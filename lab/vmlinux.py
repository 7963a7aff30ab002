#!/usr/bin/env python3
"""Writes the ELF vmlinux packed in a bzImage, for QEMU to start through
its PVH entry point: under TCG that skips the BIOS and the in-guest
decompression, about 3 s of every boot. Only XZ-packed images (Debian's);
exits 1 otherwise, and the lab boots the bzImage as it is.

  vmlinux.py BZIMAGE OUT
"""
import lzma, os, sys

data = open(sys.argv[1], 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit('vmlinux.py: no XZ stream in ' + sys.argv[1])
elf = lzma.LZMADecompressor().decompress(data[at:])
# QEMU starts an ELF kernel through its Xen PVH note (XEN_ELFNOTE_PHYS32_ENTRY).
if elf[:4] != b'\x7fELF' or b'Xen\x00' not in elf:
    sys.exit('vmlinux.py: the XZ stream is not a vmlinux with a PVH note')
with open(sys.argv[2] + '.tmp', 'wb') as f:
    f.write(elf)
os.replace(sys.argv[2] + '.tmp', sys.argv[2])
