#!/usr/bin/env python3
"""Throughput and memory of the firmware updater, each side by side with
its baseline in the same run.

  sudo bench/imgupdater/bench_imgupdater.py [build dir, default build/release]
        [--baseline <build dir>] [--compare LABEL=<build dir> ...] [--rss-only]

1. Dry run of a 256 MiB image (read, hash, check the signature), from a
   disk file system's page cache and from tmpfs, against
   what SHA-1 alone does on this machine: `openssl speed sha1` with 16 KiB
   blocks (the figure the dry run is held to, goal 0.9 of it), the same
   with an explicitly fetched digest (`-evp sha1`), and sha1sum of the file.
2. A 256 MiB part written to a loop device by the updater's block writer,
   plain and gzip, against a pipeline that hashes and writes the same bytes
   (tee to sha1sum, zcat, dd).
3. Peak resident set of dry runs on 16 MiB, 256 MiB and 1 GiB images, and
   of the block writer on parts of those sizes, plain and gzip. --baseline
   (say, a build of main before a change) and every --compare build (say,
   one configured with -DIMGUPDATER_LINK=shared-libc, as the boards link)
   are measured on the same inputs, line by line. --rss-only skips 1. and 2.
   A baseline or compared build must carry the same keys as this build, or
   its check fails (exit 16): configure it with
   -DIMGUPDATER_KEY_DUZIVAZOD=<build>/imgupdater-keys/duzivazod.pub.der
   (and the same for NORLIX_PRODUCTION, NORLIX_STAGING). A path to an
   imgupdater binary is taken as the build it lies in.

Everything happens in a private mount namespace (tmpfs work area, our own
/sys/devices/virtual and log sinks); the loop devices are ours and are
detached at the end. Needs root (loop devices).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MiB = 1 << 20


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def timed(cmd, reps=3):
    """Best wall-clock seconds of cmd (a list runs without a shell)."""
    best = None
    for _ in range(reps):
        t = time.monotonic()
        if isinstance(cmd, list):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        else:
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
    sh("mount -t tmpfs -o size=5g imgbench %s" % work)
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


def openssl_speed_sha1(evp):
    """Bytes per second of `openssl speed` SHA-1 on 16 KiB blocks."""
    cmd = ["openssl", "speed", "-seconds", "3", "-bytes", "16384", "-elapsed", "-mr"] + (["-evp"] if evp else []) + ["sha1"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[3])
    sys.exit("no figure from: %s" % " ".join(cmd))


def build_programs(build):
    return {"prog": os.path.join(build, "exec/imgupdater/imgupdater"),
            "writer": os.path.join(build, "bench/imgupdater/imgupdater_bdev_write")}


def make_part(work, size):
    """A part of size bytes and its gzip member (padded as in an image)."""
    part = os.path.join(work, "part%d" % size)
    make_data(part, size, 2)
    sh("gzip -1 -k -c %s > %s.gz" % (part, part))
    gz_len = os.path.getsize(part + ".gz")
    with open(part + ".gz", "ab") as f:
        f.write(b"\0" * ((4 - gz_len % 4) % 4))
    return part, gz_len


def peak_rss(work, key, img256, progs, probe, loops):
    """progs: (label, {"prog", "writer"}) pairs, ours first."""
    print("peak RSS (KiB):")
    for mib in (16, 256, 1024):
        img = img256 if mib == 256 else make_image(work, "img%d" % mib, mib * MiB, key)
        for label, p in progs:
            print("  dry run %5d MiB image, %-12s %s"
                  % (mib, label + ":", peak_rss_kib(probe, [p["prog"], "-n", "-r", "/dev/mmcblk0p2", img])))
        print("  sha1sum of it (reference):          %s" % peak_rss_kib(probe, ["/usr/bin/sha1sum", img]))
        if mib != 256:
            os.remove(img)
    for mib in (16, 256, 1024):
        part, gz_len = make_part(work, mib * MiB)
        backing = os.path.join(work, "rss.backing")
        sh("truncate -s %d %s" % ((mib + 16) * MiB, backing))
        loop = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True, text=True,
                              check=True).stdout.strip()
        loops.append(loop)
        for kind, args in (("plain", [part]), ("gzip", [part + ".gz", "gz", str(gz_len)])):
            for label, p in progs:
                print("  block writer %4d MiB %-5s %-8s %s"
                      % (mib, kind, label + ":", peak_rss_kib(probe, [p["writer"], loop] + args)))
        subprocess.run(["losetup", "-d", loop])
        loops.remove(loop)
        for f in (part, part + ".gz", backing):
            os.remove(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--baseline", help="another build (or its imgupdater binary) to measure side by side")
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=BUILD",
                    help="a further build to measure side by side under LABEL")
    ap.add_argument("--rss-only", action="store_true", help="only the peak resident set figures")
    args = ap.parse_args()

    def build_dir(path):
        path = os.path.abspath(path)
        # A binary: the build tree it lies in (<build>/exec/imgupdater/imgupdater).
        return os.path.dirname(os.path.dirname(os.path.dirname(path))) if os.path.isfile(path) else path

    build = os.path.abspath(args.build)
    progs = [("this build", build_programs(build))]
    if args.baseline:
        progs.append(("baseline", build_programs(build_dir(args.baseline))))
    for c in args.compare:
        label, _, path = c.partition("=")
        if not path:
            sys.exit("--compare wants LABEL=BUILD")
        progs.append((label, build_programs(build_dir(path))))
    prog = progs[0][1]["prog"]
    writer = progs[0][1]["writer"]
    probe = os.path.join(build, "bench/imgupdater/imgupdater_peak_rss")
    key = os.path.join(build, "imgupdater-keys/duzivazod.key.pem")
    for p in [probe, key] + [f for _, d in progs for f in d.values()]:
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
    disk_files = []
    try:
        img256 = make_image(work, "img256", 256 * MiB, key)
        if args.rss_only:
            peak_rss(work, key, img256, progs, probe, loops)
            return
        size = os.path.getsize(img256)
        # The image where a phone keeps it, in the page cache of a disk file
        # system (the build tree's), and in the tmpfs work area, whose read
        # path is slower.
        on_disk = os.path.join(build, "bench-imgupdater-img256.img")
        shutil.copyfile(img256, on_disk)
        disk_files.append(on_disk)
        for medium, img in (("disk fs", on_disk), ("tmpfs", img256)):
            for label, p in progs:
                dry = [p["prog"], "-n", "-r", "/dev/mmcblk0p2", img]
                rc = subprocess.run(dry, stdout=subprocess.DEVNULL).returncode
                t_dry = timed(dry, reps=5)
                # The SHA-1 figures right after each dry run: the machine is
                # shared, and its load drifts.
                speed = openssl_speed_sha1(False)
                speed_evp = openssl_speed_sha1(True)
                t_sha = timed(["sha1sum", img])
                print("dry run 256 MiB (%s), %s: %.0f MB/s (exit status %d); openssl speed sha1 16 KiB %.0f MB/s, "
                      "ratio %.2f (goal 0.90); -evp sha1 %.0f MB/s, ratio %.2f; sha1sum %.0f MB/s, ratio %.2f"
                      % (medium, label, size / t_dry / 1e6, rc, speed / 1e6, size / t_dry / speed,
                         speed_evp / 1e6, size / t_dry / speed_evp, size / t_sha / 1e6, t_sha / t_dry))
        os.remove(on_disk)
        disk_files.remove(on_disk)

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

        subprocess.run(["losetup", "-d", loop])
        loops.remove(loop)
        for f in (part + ".gz", backing):
            os.remove(f)
        peak_rss(work, key, img256, progs, probe, loops)
    finally:
        for l in loops:
            subprocess.run(["losetup", "-d", l])
        for f in disk_files:
            os.remove(f)
        subprocess.run(["umount", "-l", work])


if __name__ == "__main__":
    main()
