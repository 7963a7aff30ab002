#!/usr/bin/env python3
"""Assembles the lab's initramfs: an uncompressed newc cpio (the kernel
unpacks it in a fraction of a second under TCG, where decompression would
cost more than loading the bytes).

  mkinitramfs.py --out FILE --kver KVER [--module NAME]... [--ko FILE]...
                 [--bin HOSTPATH[=GUESTPATH]]... [--tree HOSTDIR=GUESTDIR]...
                 [--file HOSTPATH=GUESTPATH]...

--module  a module of the kernel package, with everything modules.dep says
          it needs; --ko an out-of-tree module (lands in extra/);
--bin     a host program with the shared libraries ldd names and the loader;
--tree    a directory copied as it is; --file one file;
--disk-tree HOSTDIR=DIR  copied into the disk at DIR (/lab/disk/DIR in the guest)
--disk    with it, the programs of --bin and their libraries go into this
          ext2 image instead (the guest mounts it read-only at /lab/disk;
          the initramfs holds symbolic links to it). Under TCG the kernel
          unpacks an initramfs at a few MB per second, while the disk is
          read only as far as the checks use it.
For another architecture's guest: --sysroot DIR takes the kernel package's
modules and busybox from DIR (an unpacked package tree), --libdir DIR[:DIR...]
the shared libraries the programs name (found from their ELF headers, copied
to /lib), --emulator CMD runs the guest's busybox to list its applets.
busybox-static provides /bin/sh and the applets; depmod writes the guest's
modules.dep for what was copied, so busybox modprobe resolves it.
"""
import argparse, os, re, shutil, stat, subprocess, sys, tempfile

def copy_file(src, root, dst=None):
    dst = os.path.join(root, (dst or src).lstrip('/'))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if os.path.lexists(dst):
        os.unlink(dst)
    shutil.copy2(src, dst, follow_symlinks=True)
    return dst

def libs_of(path):
    out = subprocess.run(['ldd', path], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if '=>' in parts:
            i = parts.index('=>')
            if i + 1 < len(parts) and parts[i + 1].startswith('/'):
                libs.append(parts[i + 1])
        elif parts and parts[0].startswith('/'):
            libs.append(parts[0])          # the loader
    return libs

def elf_libs(path, libdirs):
    """The interpreter and the NEEDED libraries, recursively, from the first
    of libdirs (colon-separated) that has each."""
    found, todo = [], [path]
    while todo:
        out = subprocess.run(['readelf', '-d', '-l', '-W', todo.pop()], capture_output=True,
                             text=True, check=True).stdout
        names = re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', out)
        names += [os.path.basename(i) for i in re.findall(r'Requesting program interpreter: ([^\]]+)\]', out)]
        for n in names:
            lib = next((os.path.join(d, n) for d in libdirs.split(':')
                        if os.path.exists(os.path.join(d, n))), None)
            if not lib:
                sys.exit(f'mkinitramfs: {path} needs {n}, not in {libdirs}')
            if lib in found:
                continue
            found.append(lib)
            todo.append(lib)
    return found

def module_closure(kver, names, sysroot='/'):
    base = os.path.join(sysroot, f'lib/modules/{kver}')
    deps = {}
    with open(f'{base}/modules.dep') as f:
        for line in f:
            mod, _, rest = line.partition(':')
            deps[mod] = rest.split()
    by_name = {}
    for mod in deps:
        n = os.path.basename(mod).split('.ko')[0]
        by_name[n] = mod
        by_name[n.replace('-', '_')] = mod
    want, todo = set(), []
    for n in names:
        m = by_name.get(n) or by_name.get(n.replace('-', '_'))
        if not m:
            builtin = open(f'{base}/modules.builtin').read()
            if f'/{n}.ko' in builtin or f'/{n.replace("_", "-")}.ko' in builtin:
                continue               # built into the kernel
            sys.exit(f'mkinitramfs: no module {n} in {base}')
        todo.append(m)
    while todo:
        m = todo.pop()
        if m in want:
            continue
        want.add(m)
        todo.extend(deps.get(m, []))
    return [(f'{base}/{m}', f'/lib/modules/{kver}/{m}') for m in sorted(want)]

def write_cpio(root, out):
    ino = [1]
    def hdr(name, mode, size, nlink=1, rdev=(0, 0)):
        ino[0] += 1
        fields = [ino[0], mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        h = b'070701' + b''.join(b'%08X' % v for v in fields) + name.encode() + b'\0'
        return h + b'\0' * (-len(h) % 4)
    with open(out, 'wb') as f:
        for d, dirs, files in os.walk(root):
            dirs.sort(); files.sort()
            for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                if n == d and d != root:
                    continue       # directories are written by their parent
                rel = os.path.relpath(n, root)
                if rel == '.':
                    continue
                st = os.lstat(n)
                if stat.S_ISLNK(st.st_mode):
                    data = os.readlink(n).encode()
                elif stat.S_ISREG(st.st_mode):
                    data = open(n, 'rb').read()
                else:
                    data = b''
                f.write(hdr(rel, st.st_mode, len(data), 2 if stat.S_ISDIR(st.st_mode) else 1))
                f.write(data + b'\0' * (-len(data) % 4))
        # /dev/console must exist before init runs, or it gets no stdio
        f.write(hdr('dev/console', stat.S_IFCHR | 0o600, 0, rdev=(5, 1)))
        f.write(hdr('TRAILER!!!', 0, 0))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--kver', required=True)
    ap.add_argument('--module', action='append', default=[])
    ap.add_argument('--ko', action='append', default=[])
    ap.add_argument('--bin', action='append', default=[])
    ap.add_argument('--tree', action='append', default=[])
    ap.add_argument('--file', action='append', default=[])
    ap.add_argument('--sysroot', default='/')
    ap.add_argument('--libdir')
    ap.add_argument('--emulator', default='')
    ap.add_argument('--disk')
    ap.add_argument('--disk-tree', action='append', default=[])
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix='lab-initramfs.')
    disk = tempfile.mkdtemp(prefix='lab-disk.') if a.disk else None
    def place(src, dst=None):
        """A program or library: into the disk image, linked from the root."""
        dst = dst or src
        if not disk:
            return copy_file(src, root, dst)
        copy_file(src, disk, dst)
        p = os.path.join(root, dst.lstrip('/'))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if os.path.lexists(p):
            os.unlink(p)
        os.symlink('/lab/disk/' + dst.lstrip('/'), p)
    try:
        for d in ('bin', 'sbin', 'usr/bin', 'usr/sbin', 'dev', 'proc', 'sys', 'tmp', 'run', 'etc', 'root', 'var'):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        bb = copy_file(os.path.join(a.sysroot, 'bin/busybox'), root, '/bin/busybox')
        applets = subprocess.run(a.emulator.split() + [bb, '--list-full'], capture_output=True, text=True, check=True).stdout.split()
        for ap_path in applets:
            p = os.path.join(root, ap_path)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if not os.path.lexists(p):
                os.symlink('/bin/busybox', p)
        for item in a.bin:
            src, _, dst = item.partition('=')
            dst = dst or src
            p = os.path.join(root, dst.lstrip('/'))
            if os.path.lexists(p):
                os.unlink(p)       # a real program replaces the busybox applet
            place(src, dst)
            if a.libdir:
                for lib in elf_libs(src, a.libdir):
                    ldst = '/lib/' + os.path.basename(lib)
                    if not os.path.lexists(os.path.join(root, ldst.lstrip('/'))):
                        place(lib, ldst)
                continue
            for lib in libs_of(src):
                if not os.path.lexists(os.path.join(root, lib.lstrip('/'))):
                    place(lib)
        for item in a.tree:
            src, _, dst = item.partition('=')
            shutil.copytree(src, os.path.join(root, dst.lstrip('/')), symlinks=True, dirs_exist_ok=True)
        for item in a.file:
            src, _, dst = item.partition('=')
            copy_file(src, root, dst)
        mods = module_closure(a.kver, a.module, a.sysroot)
        for src, dst in mods:
            copy_file(src, root, dst)
        for ko in a.ko:
            copy_file(ko, root, f'/lib/modules/{a.kver}/extra/{os.path.basename(ko)}')
        for meta in ('modules.order', 'modules.builtin', 'modules.builtin.modinfo'):
            src = os.path.join(a.sysroot, f'lib/modules/{a.kver}/{meta}')
            if os.path.exists(src):
                copy_file(src, root, f'/lib/modules/{a.kver}/{meta}')
        subprocess.run(['depmod', '-b', root, a.kver], check=True)
        tmp = a.out + '.tmp'
        write_cpio(root, tmp)
        os.replace(tmp, a.out)
        if disk:
            for item in a.disk_tree:
                src, _, dst = item.partition('=')
                shutil.copytree(src, os.path.join(disk, dst.lstrip('/')), dirs_exist_ok=True)
            size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(disk) for f in fs)
            kib = size * 5 // 4 // 1024 + 4096
            if os.path.exists(a.disk + '.tmp'):
                os.unlink(a.disk + '.tmp')
            subprocess.run(['mke2fs', '-q', '-F', '-t', 'ext2', '-m', '0', '-L', 'lab', '-d', disk,
                            a.disk + '.tmp', f'{kib}k'], check=True)
            os.replace(a.disk + '.tmp', a.disk)
    finally:
        shutil.rmtree(root)
        if disk:
            shutil.rmtree(disk)

if __name__ == '__main__':
    main()
