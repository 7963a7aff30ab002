#!/usr/bin/env python3
"""Power cuts during firmware updates, in the lab's VM.

  powercut.py --work DIR --kernel BZIMAGE --initrd CPIO [--cuts N] [--seed S]

The flash is lab_pnand (lab/kmod): its cells are a host file that QEMU maps
into the guest, so it outlives the VM. A first boot makes the phone's UBI
volumes and installs image a; every further boot attaches UBI, judges what
the boot loader would boot now (guest script lab/powercut/10-cycle.sh) and
starts the next update, during which this program kills QEMU after a seeded
random delay between 0 and 1.1 times the time the last update took. A last boot
lets the update finish. Exit 0 when every boot reported only passes.
"""
import argparse, os, random, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab

BLOCKS, BLOCK = 256, 128 * 1024
SHM = 64 * 1024 * 1024          # ivshmem wants a power of two

def fresh_flash(path, bad):
    with open(path, 'wb') as f:
        f.write(b'\xff' * (BLOCKS * BLOCK))
        bbt = bytearray(b'\xff' * BLOCKS)
        for b in bad:
            bbt[b] = 0
        f.write(bbt)
        f.truncate(SHM)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--work', required=True)
    ap.add_argument('--kernel', required=True)
    ap.add_argument('--initrd', required=True)
    ap.add_argument('--cuts', type=int, default=int(os.environ.get('LAB_POWERCUTS', '6')))
    ap.add_argument('--seed', type=int, default=int(os.environ.get('LAB_SEED', '1')))
    ap.add_argument('--boot-timeout', type=float, default=90)
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    flash = os.path.join(work, 'flash.img')
    # factory bad blocks: the marker's own block (block 1 of mtd1) and one
    # in the UBI area
    fresh_flash(flash, [33, 100])
    rnd = random.Random(a.seed)
    extra = ['-object', f'memory-backend-file,id=pnand,share=on,mem-path={flash},size={SHM}',
             '-device', 'ivshmem-plain,memdev=pnand']
    results, pc, update_ms = [], 'fresh', None
    t0 = time.monotonic()
    for boot in range(a.cuts + 2):
        final = boot == a.cuts + 1
        arg = pc + (',final' if final and pc != 'fresh' else '')
        vm = lab.Vm(work, a.kernel, a.initrd, f'lab.run=powercut lab.pc={arg} lab.seed={a.seed} id=4',
                    extra=extra, tag=f'pc{boot}')
        deadline = time.monotonic() + a.boot_timeout
        ready = done = cut_at = None
        finished = False
        while vm.alive() and time.monotonic() < deadline:
            for line in vm.pump():
                f = line.split()
                if len(f) < 3 or f[0] != '@@LAB':
                    continue
                if f[2] in ('PASS', 'FAIL'):
                    check, _, detail = ' '.join(f[3:]).partition(': ')
                    results.append((f[2], check, detail))
                    print(f'lab: [{time.monotonic() - t0:6.1f}s] powercut boot {boot}: {f[2]} {check}'
                          + (f': {detail}' if detail else ''), flush=True)
                elif f[2] == 'UPDATE-TIME':
                    update_ms = int(f[3])
                elif f[2] == 'CUT-READY':
                    ready = f[3:6]
                    delay = rnd.uniform(0, 1.1 * (update_ms or 3000) / 1000)
                    cut_at = time.monotonic() + delay
                    print(f'lab: powercut boot {boot}: set {ready[0]} holds {ready[1]}, updating to '
                          f'{ready[2]}; cutting after {delay:.2f}s', flush=True)
                elif f[2] == 'UPDATE-DONE':
                    done = f[3]
                    update_ms = int(f[4])    # the next cut is drawn over this
                elif f[1] == '-' and f[2] == 'DONE':
                    finished = True
            if cut_at and time.monotonic() >= cut_at:
                break
        vm.kill()
        if cut_at and time.monotonic() >= cut_at:
            what = f'after the update had finished (exit {done})' if done else 'during the update'
            print(f'lab: powercut boot {boot}: power cut {what}', flush=True)
            pc = f'{boot},{ready[0]},{ready[1]},{ready[2]}'
        elif final and finished:
            pass
        else:
            lab.dump_console(vm, f'powercut boot {boot}: the guest stopped or hung before the cut')
            results.append(('FAIL', f'boot-{boot}', 'no cut point reached'))
            break
    fails = [r for r in results if r[0] == 'FAIL']
    passes = [r for r in results if r[0] == 'PASS']
    print(f'lab: powercut: {len(passes)} passed, {len(fails)} failed in {time.monotonic() - t0:.1f}s')
    return 0 if passes and not fails else 1

if __name__ == '__main__':
    sys.exit(main())
