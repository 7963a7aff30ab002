#!/usr/bin/env python3
"""Host side of the lab: boots the guest kernel under QEMU (TCG) with the
lab initramfs, runs check groups in it and collects their results.

  lab.py run --work DIR --kernel BZIMAGE --initrd CPIO [--group DIR]...
      One boot for all groups; results in DIR/results.txt. A guest that
      stops making progress is killed; its console is dumped, the group
      that hung fails and the remaining groups get a fresh boot.
  lab.py verdict --work DIR --group NAME
      Prints one group's results; exit 0 only when the group finished and
      reported at least one check and no failure (77: lab skipped).

Each group directory holds guest scripts (*.sh, run in order inside the
guest) and optionally lab.conf with lines:
  timeout SECONDS       the group's own limit inside the boot (default 60)
  uart NAME             an extra 16550 UART (ttyS1..ttyS3) whose host end is
                        the unix socket $LAB_WORK/NAME.sock
  vport NAME            a virtio-serial port, guest /dev/virtio-ports/NAME,
                        host end $LAB_WORK/NAME.sock
  host CMD...           a host program run while the VM runs (sh -c), with
                        LAB_WORK, LAB_GROUP_DIR, LAB_SOCK_<NAME> set; lines it
                        prints as "@@LAB GROUP PASS|FAIL ..." count as results
  modules NAME...       kernel package modules the group needs (build time)
  cmdline ARG...        kernel command-line words the group needs (the boot
                        carries those of every group in it)
  arch NAME...          the guests the group runs in: x86 (the default) and/or
                        arm (the boards' architecture, `lab.py run --arch arm`)
Guest side: /lab/ports maps NAME to the guest device.
"""
import argparse, os, random, re, select, shlex, signal, subprocess, sys, time

LINE = re.compile(r'^@@LAB (\S+) (PASS|FAIL|BEGIN|END|BOOT|DONE)\b ?(.*)$')

def parse_conf(gdir):
    conf = {'timeout': 60, 'uart': [], 'vport': [], 'host': [], 'modules': [], 'cmdline': [],
            'arch': []}
    p = os.path.join(gdir, 'lab.conf')
    if os.path.exists(p):
        for line in open(p):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            k, _, v = line.partition(' ')
            if k == 'timeout':
                conf['timeout'] = float(v)
            elif k in ('uart', 'vport', 'modules', 'cmdline', 'arch'):
                conf[k] += v.split()
            elif k == 'host':
                conf['host'].append(v)
            else:
                raise SystemExit(f'{p}: unknown key {k}')
    conf['arch'] = conf['arch'] or ['x86']
    return conf

# The guest machines: QEMU command, console, whether the extra UARTs are
# 16550s on PCI. arm: the boards' ARMv7 on QEMU's generic board. Its own
# UART (a PL011) is the console; the extra lines are PCI 16550s, which the
# 8250 driver numbers in bus order from ttyS0, so an unconnected one comes
# first and the lines are ttyS1..ttyS3 as on x86. Its PCIe host makes the
# virtio devices the same as on x86.
MACHINES = {
    'x86': (['qemu-system-x86_64', '-M', 'pc'], 'ttyS0', False),
    'arm': (['qemu-system-arm', '-M', 'virt,highmem=off', '-cpu', 'cortex-a15'], 'ttyAMA0', True),
}

class Vm:
    """One QEMU process. Console on its stdout (kept in console.log), results
    on a virtio port written straight into a file."""
    def __init__(self, work, kernel, initrd, append, uarts=(), vports=(),
                 smp=2, mem=768, extra=(), tag='boot', arch='x86'):
        self.work, self.tag = work, tag
        self.console_path = os.path.join(work, f'{tag}.console.log')
        self.results_path = os.path.join(work, f'{tag}.results.log')
        for p in (self.results_path,):
            if os.path.exists(p):
                os.unlink(p)
        machine, console, pci_uarts = MACHINES[arch]
        cmd = machine + ['-accel', 'tcg', '-smp', str(smp),
               '-m', str(mem), '-nodefaults', '-display', 'none', '-no-reboot',
               '-kernel', kernel, '-initrd', initrd,
               '-append', f'console={console} rdinit=/lab/init panic=-1 loglevel=4 {append}',
               '-chardev', 'stdio,id=con,signal=off', '-serial', 'chardev:con']
        self.socks = {}
        for i, n in enumerate(uarts):
            s = os.path.join(work, f'{n}.sock')
            self.socks[n] = s
            if pci_uarts and i == 0:
                cmd += ['-chardev', 'null,id=unone', '-device', 'pci-serial,chardev=unone']
            cmd += ['-chardev', f'socket,id=u{i},path={s},server=on,wait=off']
            cmd += ['-device', f'pci-serial,chardev=u{i}'] if pci_uarts else ['-serial', f'chardev:u{i}']
        # Files the guest leaves for the host (logs of a check): 9p share
        # mounted at /lab/out in the guest.
        self.out_dir = os.path.join(work, f'{tag}.out')
        os.makedirs(self.out_dir, exist_ok=True)
        cmd += ['-virtfs', f'local,path={self.out_dir},mount_tag=lab.out,security_model=none,id=out']
        cmd += ['-device', 'virtio-serial-pci,id=vs0',
                '-chardev', f'file,id=res,path={self.results_path}',
                '-device', 'virtserialport,bus=vs0.0,chardev=res,name=lab.results']
        for i, n in enumerate(vports):
            s = os.path.join(work, f'{n}.sock')
            self.socks[n] = s
            cmd += ['-chardev', f'socket,id=v{i},path={s},server=on,wait=off',
                    '-device', f'virtserialport,bus=vs0.0,chardev=v{i},name={n}']
        disk = os.path.join(os.path.dirname(initrd), 'disk.img')
        if os.path.exists(disk):
            cmd += ['-drive', f'file={disk},if=virtio,format=raw,readonly=on']
        cmd += list(extra)
        for s in self.socks.values():
            if os.path.exists(s):
                os.unlink(s)
        self.cmd = cmd
        self.console = open(self.console_path, 'wb')
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.res_off = 0
        self.res_buf = b''
        self.con_tail = []
        self.con_text = ''
        self.last_output = time.monotonic()

    def pump(self, wait=0.1):
        """Reads console output and new result lines; returns the lines."""
        r, _, _ = select.select([self.proc.stdout], [], [], wait)
        if r:
            data = self.proc.stdout.read() or b''
            if data:
                self.console.write(data); self.console.flush()
                self.last_output = time.monotonic()
                self._tail(data)
        lines = []
        try:
            with open(self.results_path, 'rb') as f:
                f.seek(self.res_off)
                chunk = f.read()
            self.res_off += len(chunk)
            self.res_buf += chunk
            *done, self.res_buf = self.res_buf.split(b'\n')
            lines = [d.decode(errors='replace').rstrip('\r') for d in done]
        except FileNotFoundError:
            pass
        if lines:
            self.last_output = time.monotonic()
        return lines

    def _tail(self, data):
        self.con_text = (self.con_text + data.decode(errors='replace'))[-20000:]
        self.con_tail = self.con_text.splitlines()[-200:]

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.drain()

    def drain(self):
        try:
            rest = self.proc.stdout.read() or b''
        except (ValueError, OSError):
            rest = b''
        if rest:
            self.console.write(rest)
            self._tail(rest)
        self.console.close() if not self.console.closed else None

    def wait_sockets(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.alive():
            if all(os.path.exists(s) for s in self.socks.values()):
                return True
            time.sleep(0.02)
        return False

def dump_console(vm, why, n=60):
    print(f'lab: {why}; last {n} console lines of {vm.console_path}:', flush=True)
    for l in vm.con_tail[-n:]:
        print('  | ' + l)
    sys.stdout.flush()

def start_hosts(groups, work, socks):
    procs = []
    for name, gdir, conf in groups:
        for cmd in conf['host']:
            env = dict(os.environ, LAB_WORK=work, LAB_GROUP_DIR=gdir, LAB_GROUP=name)
            for n, s in socks.items():
                env[f'LAB_SOCK_{n}'] = s
            log = open(os.path.join(work, f'host-{name}.log'), 'wb')
            p = subprocess.Popen(['sh', '-c', cmd], cwd=gdir, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=log, start_new_session=True)
            os.set_blocking(p.stdout.fileno(), False)
            procs.append([name, p, log, b''])
    return procs

def read_hosts(procs, final=False):
    lines = []
    for h in procs:
        try:
            data = h[1].stdout.read() or b''
        except (ValueError, OSError):
            data = b''
        h[2].write(data); h[2].flush()
        h[3] += data
        *done, h[3] = h[3].split(b'\n')
        if final and h[3]:
            done.append(h[3]); h[3] = b''
        lines += [d.decode(errors='replace') for d in done]
    return lines

def stop_hosts(procs):
    for h in procs:
        p = h[1]
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    end = time.monotonic() + 3
    lines = []
    for h in procs:
        p = h[1]
        try:
            p.wait(max(0.1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL); p.wait()
    lines = read_hosts(procs, final=True)
    for h in procs:
        h[2].close()
    return lines

def run(a):
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    summary = os.path.join(work, 'results.txt')
    if os.path.exists(summary):
        os.unlink(summary)
    groups = []
    for g in a.group:
        gdir = os.path.abspath(g)
        conf = parse_conf(gdir)
        if a.arch in conf['arch']:
            groups.append((os.path.basename(gdir.rstrip('/')), gdir, conf))
    results = []   # (group, status, check, detail)
    ended = set()
    todo = [g for g in groups]
    boot_n = 0
    t0 = time.monotonic()
    while todo:
        boot_n += 1
        uarts = [u for _, _, c in todo for u in c['uart']]
        vports = [v for _, _, c in todo for v in c['vport']]
        if len(uarts) > 3:
            raise SystemExit('lab: at most 3 extra UARTs per boot (ttyS1..ttyS3)')
        umap = ','.join(f'{u}:ttyS{i + 1}' for i, u in enumerate(uarts))
        append = f'lab.run={",".join(n for n, _, _ in todo)} lab.seed={a.seed}'
        if umap:
            append += f' lab.uarts={umap}'
        for c in dict.fromkeys(x for _, _, c in todo for x in c['cmdline']):
            append += f' {c}'
        vm = Vm(work, a.kernel, a.initrd, append, uarts, vports, smp=a.smp, mem=a.mem,
                tag=f'{a.tag}{boot_n}', arch=a.arch)
        if not vm.wait_sockets():
            vm.kill(); dump_console(vm, 'QEMU did not come up')
            for n, _, _ in todo:
                results.append((n, 'FAIL', 'boot', 'QEMU did not start'))
            break
        hosts = start_hosts(todo, work, vm.socks)
        current, deadline = None, time.monotonic() + a.boot_timeout
        conf_of = {n: c for n, _, c in todo}
        done = False
        hung = None
        def take(lines):
            nonlocal current, deadline, done
            for l in lines:
                m = LINE.match(l.strip())
                if not m:
                    continue
                g, kind, rest = m.groups()
                if kind == 'BOOT':
                    print(f'lab: [{time.monotonic() - t0:6.1f}s] guest up: {rest}', flush=True)
                elif kind == 'BEGIN':
                    current = g
                    deadline = time.monotonic() + conf_of.get(g, {'timeout': 60})['timeout']
                    print(f'lab: [{time.monotonic() - t0:6.1f}s] {g}: begin', flush=True)
                elif kind == 'END':
                    ended.add(g); current = None
                    deadline = time.monotonic() + 30
                elif kind == 'DONE':
                    done = True
                elif kind in ('PASS', 'FAIL'):
                    check, _, detail = rest.partition(': ') if kind == 'FAIL' else (rest, '', '')
                    results.append((g, kind, check.strip(), detail))
                    print(f'lab: [{time.monotonic() - t0:6.1f}s] {g}: {kind} {check.strip()}' + (f': {detail}' if detail else ''), flush=True)
        while True:
            take(vm.pump())
            take(read_hosts(hosts))
            if done or not vm.alive():
                break
            if time.monotonic() > deadline:
                hung = current or '(boot)'
                break
        if vm.alive() and done:
            try:
                vm.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        alive = vm.alive()
        vm.kill()
        take(vm.pump(0))
        take(stop_hosts(hosts))
        if hung:
            dump_console(vm, f'guest made no progress in time (in {hung}): killed')
        elif not done:
            dump_console(vm, f'guest stopped before finishing (QEMU exit {vm.proc.returncode})')
        if hung or not done:
            culprit = current or hung
            if culprit and culprit != '(boot)':
                results.append((culprit, 'FAIL', 'hang' if hung else 'guest-died',
                                f'boot {boot_n}: see {vm.console_path}'))
                ended.add(culprit)
            elif not any(n in ended for n, _, _ in todo):
                for n, _, _ in todo:
                    results.append((n, 'FAIL', 'boot', f'guest never reached the checks: {vm.console_path}'))
                    ended.add(n)
        todo = [g for g in todo if g[0] not in ended]
        if done:
            for n, _, _ in todo:
                results.append((n, 'FAIL', 'group', 'never started in the guest'))
            todo = []
    with open(summary + '.tmp', 'w') as f:
        for n in ended:
            f.write(f'{n} END - \n')
        for g, s, c, d in results:
            f.write(f'{g} {s} {c} {d}\n')
    os.replace(summary + '.tmp', summary)
    fails = sum(1 for r in results if r[1] == 'FAIL')
    print(f'lab: {len(results) - fails} passed, {fails} failed in {time.monotonic() - t0:.1f}s ({boot_n} boot(s))')
    return 0

def verdict(a):
    summary = os.path.join(a.work, 'results.txt')
    skip = os.path.join(a.work, 'SKIPPED')
    if os.path.exists(skip):
        print('lab skipped:', open(skip).read().strip()); return 77
    if not os.path.exists(summary):
        print(f'lab: no results in {a.work} (did the lab boot run?)'); return 1
    rows = [l.rstrip('\n').split(' ', 3) for l in open(summary)]
    mine = [r for r in rows if r[0] == a.group]
    ended = any(r[1] == 'END' for r in mine)
    checks = [r for r in mine if r[1] in ('PASS', 'FAIL')]
    for r in checks:
        print(f'{r[1]} {a.group}.{r[2]}' + (f': {r[3]}' if len(r) > 3 and r[3] else ''))
    fails = [r for r in checks if r[1] == 'FAIL']
    real = [r for r in checks if r[1] == 'PASS' and r[2] != 'kernel-log']
    if not ended:
        print(f'{a.group}: the group did not finish'); return 1
    if not real and not fails:
        print(f'{a.group}: the group reported no check'); return 1
    return 1 if fails else 0

def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='cmd', required=True)
    r = sub.add_parser('run')
    r.add_argument('--work', required=True)
    r.add_argument('--kernel', required=True)
    r.add_argument('--initrd', required=True)
    r.add_argument('--group', action='append', default=[])
    r.add_argument('--seed', type=int, default=int(os.environ.get('LAB_SEED', '1')))
    r.add_argument('--smp', type=int, default=2)
    r.add_argument('--mem', type=int, default=768)
    r.add_argument('--boot-timeout', type=float, default=60)
    r.add_argument('--arch', choices=sorted(MACHINES), default='x86')
    r.add_argument('--tag', default='boot', help='file name stem of the boot logs in WORK')
    v = sub.add_parser('verdict')
    v.add_argument('--work', required=True)
    v.add_argument('--group', required=True)
    a = ap.parse_args()
    sys.exit(run(a) if a.cmd == 'run' else verdict(a))

if __name__ == '__main__':
    main()
