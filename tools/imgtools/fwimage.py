#!/usr/bin/env python3
"""Builds and inspects signed firmware images for imgupdater.

  fwimage.py build -o IMG --script F --kernel F --rootfs F --key KEY.pem
                   [--gzip script,kernel,rootfs --target-inflates] [--target DUZIVAZOD]
                   [--text 'v1.0'] [--name RAW_IH_NAME] [--extra-size N ...] [--time SECONDS]
  fwimage.py inspect IMG [--pubkey KEY.der ...]

An image is a 64-byte legacy header (type "multi"), a zero-terminated table
of big-endian sizes (signature, script, kernel, rootfs, extras), the
signature, then the parts, each padded to a multiple of four. The signature is
RSASSA-PKCS1-v1_5 with SHA-1 over the three parts as stored; signing and
checking go through the openssl command line, so the private key never leaves
the PEM file it is in.

imgupdater writes all three parts into UBI volumes exactly as they are stored:
the volume update is announced with the stored length and nothing inflates a
part on the way. A part stored as gzip would land in its volume as gzip data
and leave a set that cannot boot, so build refuses --gzip unless
--target-inflates says the image is meant for an installer whose writer does
inflate (the block-device writer, for a part marked compressed), and inspect
warns about any part that is stored as a gzip member.

inspect exits 0 when all is well, 1 when no given key verifies the signature,
2 when the header CRC is wrong, 3 when a part is stored compressed.
"""
import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

MAGIC = 0x27051956
HEADER = struct.Struct(">7I4B32s")
OS_LINUX, ARCH_ARM, TYPE_MULTI, COMP_NONE = 5, 2, 4, 0
CHUNK = 1 << 20
PARTS = ("script", "kernel", "rootfs")
GZIP_MAGIC = b"\x1f\x8b"
STORED_AS_IS = ("imgupdater writes script, kernel and rootfs into UBI volumes exactly as stored "
                "(nothing inflates them)")


def pad4(n):
    return (4 - n % 4) % 4


def copy_stream(src, dsts, limit=None):
    left = limit
    while left is None or left > 0:
        want = CHUNK if left is None else min(CHUNK, left)
        data = src.read(want)
        if not data:
            if left:
                raise SystemExit("input ends early")
            break
        for d in dsts:
            d.write(data)
        if left is not None:
            left -= len(data)


def stored_part(path, compress, workdir, name):
    """Returns the path of the part as it goes into the image."""
    if not compress:
        return path
    out = os.path.join(workdir, name + ".gz")
    with open(path, "rb") as src, open(out, "wb") as raw:
        # A file name in the member exercises the updater's header parser
        # the way gzip(1) output would.
        with gzip.GzipFile(filename=os.path.basename(path), mode="wb", fileobj=raw, mtime=0) as gz:
            shutil.copyfileobj(src, gz, CHUNK)
    return out


def sign(paths, key):
    proc = subprocess.Popen(["openssl", "dgst", "-sha1", "-sign", key, "-binary"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for p in paths:
        with open(p, "rb") as f:
            copy_stream(f, [proc.stdin])
    proc.stdin.close()
    sig = proc.stdout.read()
    if proc.wait() != 0 or not sig:
        raise SystemExit("openssl could not sign with " + key)
    return sig


def build(a):
    compress = set(filter(None, (a.gzip or "").split(",")))
    unknown = compress - set(PARTS)
    if unknown:
        raise SystemExit("--gzip: unknown part(s) " + ",".join(sorted(unknown)))
    if compress and not a.target_inflates:
        raise SystemExit("--gzip %s refused: %s, so the volume would hold gzip data and the set would not "
                         "boot. Add --target-inflates only for an installer whose writer inflates gzip "
                         "parts." % (",".join(p for p in PARTS if p in compress), STORED_AS_IS))
    if compress:
        print("note: %s stored as gzip; only an installer that inflates them installs a bootable set, "
              "%s" % (",".join(p for p in PARTS if p in compress), STORED_AS_IS), file=sys.stderr)
    if a.name is not None:
        name = a.name.encode()
    else:
        name = a.target.encode() + ((b" " + a.text.encode()) if a.text is not None else b"")
    if len(name) > 32:
        raise SystemExit("ih_name longer than 32 bytes")
    with tempfile.TemporaryDirectory() as tmp:
        stored = [stored_part(getattr(a, p), p in compress, tmp, p) for p in PARTS]
        sizes = [os.path.getsize(p) for p in stored]
        sig = sign(stored, a.key)
        table = [len(sig)] + sizes + list(a.extra_size) + [0]
        body_len = 4 * len(table) + len(sig) + sum(s + pad4(s) for s in sizes) \
            + sum(s + pad4(s) for s in a.extra_size)
        # Data CRC over everything after the header: computed while writing.
        tmp_img = a.output + ".tmp"
        dcrc = 0
        with open(tmp_img, "wb") as out:
            out.write(b"\0" * HEADER.size)

            class CrcWriter:
                def write(self, data):
                    nonlocal dcrc
                    dcrc = zlib.crc32(data, dcrc)
                    out.write(data)
            w = CrcWriter()
            w.write(struct.pack(">%dI" % len(table), *table))
            w.write(sig)
            for p, s in zip(stored, sizes):
                with open(p, "rb") as f:
                    copy_stream(f, [w])
                w.write(b"\0" * pad4(s))
            for s in a.extra_size:
                w.write(b"\xa5" * s + b"\0" * pad4(s))
            hdr = HEADER.pack(MAGIC, 0, a.time, body_len, 0, 0, dcrc & 0xffffffff,
                              OS_LINUX, ARCH_ARM, TYPE_MULTI, COMP_NONE, name)
            if a.bad_crc:
                hcrc = 0x12345678
            else:
                hcrc = zlib.crc32(hdr) & 0xffffffff
            out.seek(0)
            out.write(hdr[:4] + struct.pack(">I", hcrc) + hdr[8:])
        os.replace(tmp_img, a.output)
    print("%s: %d bytes, parts %s%s" % (a.output, HEADER.size + body_len, sizes,
                                       " (gzip: %s)" % ",".join(sorted(compress)) if compress else ""))


def inspect(a):
    with open(a.image, "rb") as f:
        raw = f.read(HEADER.size)
        if len(raw) != HEADER.size:
            raise SystemExit("short header")
        (magic, hcrc, tm, size, load, ep, dcrc, os_, arch, typ, comp, name) = HEADER.unpack(raw)
        calc = zlib.crc32(raw[:4] + b"\0\0\0\0" + raw[8:]) & 0xffffffff
        print("magic     0x%08X%s" % (magic, "" if magic == MAGIC else " (unexpected)"))
        print("hcrc      0x%08X (%s, computed 0x%08X)" % (hcrc, "ok" if calc == hcrc else "BAD", calc))
        print("time      %d" % tm)
        print("size      %d" % size)
        print("dcrc      0x%08X" % dcrc)
        print("os/arch/type/comp %d/%d/%d/%d" % (os_, arch, typ, comp))
        print("name      %r" % name.split(b"\0", 1)[0].decode(errors="replace"))
        table = []
        while True:
            b = f.read(4)
            if len(b) != 4:
                raise SystemExit("size table cut short after %d entries" % len(table))
            v = struct.unpack(">I", b)[0]
            if v == 0:
                break
            table.append(v)
        labels = ["signature"] + list(PARTS)
        for i, v in enumerate(table):
            print("size[%d]   %-10d %s" % (i, v, labels[i] if i < len(labels) else "extra (ignored)"))
        if len(table) < 4:
            raise SystemExit("size table has %d entries, 4 needed" % len(table))
        sig = f.read(table[0])
        with tempfile.TemporaryDirectory() as tmp:
            payload = os.path.join(tmp, "payload")
            compressed = []
            with open(payload, "wb") as p:
                for name, s in zip(PARTS, table[1:4]):
                    copy_stream(f, [p], s)
                    f.read(pad4(s))
                    p.flush()
                    with open(payload, "rb") as q:
                        q.seek(p.tell() - s)
                        if q.read(2) == GZIP_MAGIC:
                            compressed.append(name)
            sigf = os.path.join(tmp, "sig")
            with open(sigf, "wb") as sf:
                sf.write(sig)
            verdicts = []
            for key in a.pubkey:
                rc = subprocess.run(["openssl", "dgst", "-sha1", "-keyform", "DER" if key.endswith(".der") else "PEM",
                                     "-verify", key, "-signature", sigf, payload],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                verdicts.append(rc == 0)
                print("signature %s with %s" % ("valid" if rc == 0 else "INVALID", key))
    for name in compressed:
        print("WARNING: %s is stored as a gzip member; %s, so this set would not boot" % (name, STORED_AS_IS))
    if a.pubkey and not any(verdicts):
        return 1
    if calc != hcrc:
        return 2
    return 3 if compressed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("-o", "--output", required=True)
    for p in PARTS:
        b.add_argument("--" + p, required=True)
    b.add_argument("--key", required=True, help="private key (PEM) to sign with")
    b.add_argument("--gzip", help="comma-separated parts stored as gzip members (needs --target-inflates)")
    b.add_argument("--target-inflates", action="store_true",
                   help="the image is for an installer that inflates gzip parts (not imgupdater's UBI volumes)")
    b.add_argument("--target", default="DUZIVAZOD")
    b.add_argument("--text", help="free text after the target name")
    b.add_argument("--name", help="raw ih_name instead of target and text")
    b.add_argument("--extra-size", type=int, action="append", default=[],
                   help="additional size-table entry (its data is filler)")
    b.add_argument("--time", type=int, default=0)
    b.add_argument("--bad-crc", action="store_true", help="store a wrong header CRC")
    i = sub.add_parser("inspect")
    i.add_argument("image")
    i.add_argument("--pubkey", action="append", default=[], help="public key (DER or PEM) to check against")
    a = ap.parse_args()
    return build(a) if a.cmd == "build" else inspect(a)


if __name__ == "__main__":
    sys.exit(main() or 0)
