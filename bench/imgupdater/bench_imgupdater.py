#!/usr/bin/env python3
"""Throughput and memory of the firmware updater, each side by side with
its baseline in the same run.

  sudo bench/imgupdater/bench_imgupdater.py [build dir, default build/release]
        [--baseline <another imgupdater>] [--rss-only]

1. Dry run of a 256 MiB image (read, hash, check the signature) against
   sha1sum of the same file.
2. A 256 MiB part written to a loop device by the updater's block writer,
   plain and gzip, against a pipeline that hashes and writes the same bytes
   (tee to sha1sum, zcat, dd).
3. Peak resident set of dry runs on 16 MiB, 256 MiB and 1 GiB images, and
   of the block writer; with --baseline, the same dry runs of the given
   updater binary (say, one built from main) side by side. --rss-only skips
   1. and 2. The baseline must carry the same keys as this build, or its
   check fails (exit 16): configure it with
   -DIMGUPDATER_KEY_DUZIVAZOD=<build>/imgupdater-keys/duzivazod.pub.der
   (and the same for NORLIX_PRODUCTION, NORLIX_STAGING).

Everything happens in a private mount namespace (tmpfs work area, our own
/sys/devices/virtual and log sinks); the loop devices are ours and are
detached at the end. Needs root (loop devices).
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MiB = 1 << 20


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def timed(cmd, reps=3):
    best = None
    for _ in range(reps):
        t = time.monotonic()
        sh(cmd, stdout=subprocess.DEVNULL)
        d = time.monotonic() - t
        best = d if best is None else min(best, d)
    return best


def peak_rss_kib(probe, cmd):
    """Peak resident set of one command, in KiB, as the kernel counts it.

    The probe holds the command at its exit and reads VmHWM and the private
    dirty memory (what the process itself holds: buffers, heap, stacks,
    relocated data) from /proc there, and reports ru_maxrss from wait4.
    Sampling /proc from here while the command runs misses the last
    milliseconds, where the signature check happens, and getrusage of a
    child forked from this interpreter would count the interpreter. RSS
    includes the clean pages of the program file and of any shared library
    it maps."""
    r = subprocess.run([probe] + cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("peak RSS probe: %s" % r.stderr.strip())
    out = r.stdout.split()
    fig = dict(zip(out[::2], out[1::2]))
    return "maxrss %6s, VmHWM %6s, dirty %6s (exit %s)" % (fig["maxrss"], fig["hwm"], fig["dirty"], fig["status"])


def make_data(path, size, seed):
    """File-system-like content: random blocks with runs of zeros."""
    with open(path, "wb") as f, open("/dev/urandom", "rb") as rnd:
        left = size
        i = seed
        while left > 0:
            n = min(4 * MiB, left)
            f.write(rnd.read(n) if i % 4 else b"\0" * n)
            left -= n
            i += 1


def make_image(work, name, size, key):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "script"), "wb") as f:
        f.write(b"setenv bootargs console=ttymxc0\n")
    make_data(os.path.join(d, "kernel"), 4 * MiB, 1)
    make_data(os.path.join(d, "rootfs"), size - 4 * MiB, 2)
    img = os.path.join(work, name + ".img")
    sh("python3 %s/tools/imgtools/fwimage.py build -o %s --script %s/script --kernel %s/kernel --rootfs %s/rootfs --key %s"
       % (ROOT, img, d, d, d, key), stdout=subprocess.DEVNULL)
    return img


def sandbox():
    work = "/tmp/imgupdater-bench"
    os.makedirs(work, exist_ok=True)
    sh("mount -t tmpfs -o size=4g imgbench %s" % work)
    # Our own UBI sysfs: the dry run looks up the volumes but opens none.
    sh("mount -t tmpfs sysfs-virtual /sys/devices/virtual")
    ubi = "/sys/devices/virtual/ubi/ubi0"
    os.makedirs(ubi)
    with open(ubi + "/eraseblock_size", "w") as f:
        f.write("129024\n")
    for i, n in enumerate(["script1", "uImage1", "script2", "uImage2", "rootfs"]):
        os.makedirs("%s/ubi0_%d" % (ubi, i))
        with open("%s/ubi0_%d/name" % (ubi, i), "w") as f:
            f.write(n + "\n")
    # The updater's log falls back to the terminal: not the machine's.
    for dev in ("/dev/tty", "/dev/console"):
        if os.path.exists(dev):
            sh("mount --bind /dev/null %s" % dev)
    return work


def peak_rss(work, key, img256, prog, baseline, probe):
    print("peak RSS (KiB):")
    for mib in (16, 256, 1024):
        img = img256 if mib == 256 else make_image(work, "img%d" % mib, mib * MiB, key)
        print("  dry run %5d MiB image:      %s" % (mib, peak_rss_kib(probe, [prog, "-n", "-r", "/dev/mmcblk0p2", img])))
        if baseline:
            print("    baseline updater:          %s" % peak_rss_kib(probe, [baseline, "-n", "-r", "/dev/mmcblk0p2", img]))
        print("  sha1sum of it (reference):   %s" % peak_rss_kib(probe, ["/usr/bin/sha1sum", img]))
        if mib != 256:
            os.remove(img)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--baseline", help="another imgupdater binary to measure side by side")
    ap.add_argument("--rss-only", action="store_true", help="only the peak resident set figures")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    prog = os.path.join(build, "exec/imgupdater/imgupdater")
    writer = os.path.join(build, "bench/imgupdater/imgupdater_bdev_write")
    probe = os.path.join(build, "bench/imgupdater/imgupdater_peak_rss")
    key = os.path.join(build, "imgupdater-keys/duzivazod.key.pem")
    base_prog = os.path.abspath(args.baseline) if args.baseline else None
    for p in (prog, writer, probe, key) + ((base_prog,) if base_prog else ()):
        if not os.path.exists(p):
            sys.exit("missing %s (build the release preset first)" % p)
    if os.environ.get("IMGUPDATER_BENCH_INNER") != "1":
        os.environ["IMGUPDATER_BENCH_INNER"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)

    # A program file written moments ago by the linker still has dirty
    # page-cache pages, which smaps would count as the process's own.
    os.sync()
    work = sandbox()
    loops = []
    try:
        img256 = make_image(work, "img256", 256 * MiB, key)
        if args.rss_only:
            peak_rss(work, key, img256, prog, base_prog, probe)
            return
        dry = "%s -n -r /dev/mmcblk0p2 %s" % (prog, img256)
        t_dry = timed(dry)
        t_sha = timed("sha1sum %s" % img256)
        size = os.path.getsize(img256)
        print("dry run 256 MiB:     imgupdater %.0f MB/s, sha1sum %.0f MB/s, ratio %.2f"
              % (size / t_dry / 1e6, size / t_sha / 1e6, t_sha / t_dry))
        rc = subprocess.run(dry.split(), stdout=subprocess.DEVNULL).returncode
        print("  (dry run exit status %d)" % rc)

        part = os.path.join(work, "img256/rootfs")
        sh("gzip -1 -k -c %s > %s.gz" % (part, part))
        gz_len = os.path.getsize(part + ".gz")
        with open(part + ".gz", "ab") as f:
            f.write(b"\0" * ((4 - gz_len % 4) % 4))  # the padding an image would have
        backing = os.path.join(work, "loop.backing")
        sh("truncate -s %d %s" % (300 * MiB, backing))
        loop = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True, text=True,
                              check=True).stdout.strip()
        loops.append(loop)
        psize = os.path.getsize(part)
        for kind, src, baseline in (
                ("plain", part, "tee >(sha1sum >/dev/null) < %s | dd of=%s bs=128k conv=fsync status=none" % (part, loop)),
                ("gzip", part + ".gz",
                 "tee >(sha1sum >/dev/null) < %s.gz | zcat | dd of=%s bs=128k conv=fsync status=none" % (part, loop))):
            ours = "%s %s %s %s" % (writer, loop, src, ("gz %d" % gz_len) if kind == "gzip" else "")
            t_ours = timed(ours)
            t_base = timed("bash -c '%s'" % baseline)
            print("loop write %-5s 256 MiB: updater %.0f MB/s, pipeline %.0f MB/s, ratio %.2f"
                  % (kind, psize / t_ours / 1e6, psize / t_base / 1e6, t_base / t_ours))
            check = subprocess.run("cmp -n %d %s %s" % (psize, part, loop), shell=True).returncode
            print("  (device content %s)" % ("matches" if check == 0 else "DIFFERS"))

        peak_rss(work, key, img256, prog, base_prog, probe)
        print("  block writer, 256 MiB plain: %s" % peak_rss_kib(probe, [writer, loop, part]))
        print("  block writer, 256 MiB gzip:  %s" % peak_rss_kib(probe, [writer, loop, part + ".gz", "gz", str(gz_len)]))
    finally:
        for l in loops:
            subprocess.run(["losetup", "-d", l])
        subprocess.run(["umount", "-l", work])


if __name__ == "__main__":
    main()
