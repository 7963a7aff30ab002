#!/usr/bin/env python3
"""Firmware images for the lab's updater checks, made with the project's
image builder and this build tree's development keys:

  mkimages.py OUTDIR KEYDIR

  a.img, b.img   two complete images (script, kernel, root file system of
                 different, seeded content), signed with the family key
  bad.img        like b.img but signed with a key the updater does not know
  parts/         the parts of a and b as files, to compare volumes with
  boot.bin       a boot-loader file with a version banner
"""
import os, random, subprocess, sys

out, keys = sys.argv[1], sys.argv[2]
src = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
fw = os.path.join(src, 'tools', 'imgtools', 'fwimage.py')
os.makedirs(os.path.join(out, 'parts'), exist_ok=True)
# Sizes within the volumes: script 2, kernel 16, root file system 32 logical
# blocks of 129024 bytes; not multiples of a page or a block on purpose.
sizes = {'script': 3001, 'kernel': 1536 * 1024 + 77, 'rootfs': 3 * 1024 * 1024 + 1234}
for name, seed in (('a', 1), ('b', 2)):
    rnd = random.Random(seed)
    for part, n in sizes.items():
        with open(os.path.join(out, 'parts', f'{name}.{part}'), 'wb') as f:
            f.write(rnd.randbytes(n))
def build(img, parts, key):
    subprocess.run([sys.executable, fw, 'build', '-o', os.path.join(out, img),
                    '--script', os.path.join(out, 'parts', f'{parts}.script'),
                    '--kernel', os.path.join(out, 'parts', f'{parts}.kernel'),
                    '--rootfs', os.path.join(out, 'parts', f'{parts}.rootfs'),
                    '--key', os.path.join(keys, key), '--text', f'lab {parts}', '--time', '0'],
                   check=True, stdout=subprocess.DEVNULL)
build('a.img', 'a', 'duzivazod.key.pem')
build('b.img', 'b', 'duzivazod.key.pem')
build('bad.img', 'b', 'other.key.pem')
rnd = random.Random(3)
boot = bytearray(rnd.randbytes(300 * 1024 + 5))
banner = b'U-Boot 2014.04-lab1 (Dec 18 2026 - 00:00:00)\0'
boot[70000:70000 + len(banner)] = banner
open(os.path.join(out, 'boot.bin'), 'wb').write(boot)
