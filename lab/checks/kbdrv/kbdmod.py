#!/usr/bin/env python3
"""Keyboard modules on the host end of the guest's serial lines.

Each line is a UART of the VM whose host end is a unix socket: "kbmain"
carries the main keyboard (address 1), "kbext" a chain of extension modules
(addresses 2..4). The modules answer the driver as the real ones do: a
reset reboots them (sync acknowledge after 50 ms), the setup makes every
module announce itself, the handshake questions get their answers, LED,
power and sensor requests are recorded, and the boot loader takes a
firmware download and boots the image's version.

The guest steers the modules and asks what they saw over the control port
"kbctl", one command line in, one reply line out ("OK ..." or "ERR ..."):
  ping
  frames LINE [PREFIX]        frames received from the driver (hex, blank separated)
  count LINE [PREFIX]         how many of them start with PREFIX
  gap LINE PREFIX1 PREFIX2    seconds from the first PREFIX1 frame to the next PREFIX2 frame
  clear LINE                  forget the frames received so far
  wait LINE PREFIX N MS       reply once N frames with PREFIX arrived (or ERR after MS)
  send LINE HEX...            the frames, back to back in one write
  noise LINE SEED BYTES       seeded garbage in bursts with pauses, in the background
  flood LINE PAIRS            key press/release pairs (first module) in quick batches at the line's rate
  answer LINE 0|1             a dead line, or a live one again
  modules LINE                each module's address, firmware version, boot-loader state
  download LINE               bytes of the last complete download: size and sha256
  busy                        OK when no background job runs, ERR otherwise
Frames and prefixes are hex without separators (e.g. 02070101).
"""
import collections, hashlib, heapq, os, random, select, socket, sys, time

BOOT_DELAY = 0.05
REPLY_DELAY = 0.001
# The guest sets its lines to 115200 Bd, 8N1: ten bit times a byte. QEMU's
# UART hands on whatever the socket holds as fast as the guest takes it, so
# traffic that must look like a real line is metered out at this rate here.
LINE_BYTE_TIME = 10 / 115200


def log(*a):
    print('kbdmod:', *a, file=sys.stderr, flush=True)


class Module:
    def __init__(self, addr, hw_type):
        self.addr = addr
        self.hw_type = hw_type
        self.fw = bytes([1, 2, ord('a'), 7])
        self.bl = bytes([0, 9, ord('b'), 3])
        self.hw_rev = 3
        self.prox = bytes([0x45, 0x01, 0x02])
        self.serial = ('SN-LAB-%019d' % addr).encode()
        self.power = 1


class Line:
    def __init__(self, loop, name, path, modules):
        self.loop, self.name, self.path, self.modules = loop, name, path, modules
        self.sock = None
        self.rx = b''
        self.frames = []           # (time, bytes) received from the driver
        self.answer = True
        self.fresh = False
        self.set_up = False
        self.in_bl = False
        self.downloading = False
        self.image = bytearray()
        self.next_chunk = 0
        self.bad = ''
        self.last_download = None  # (size, sha256)
        self.download_errors = []
        self.paced = collections.deque()  # frames waiting for the line
        self.txq = bytearray()            # bytes the socket did not take yet
        self.pacing = False

    def connect(self):
        end = time.monotonic() + 20
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                s.setblocking(False)
                self.sock = s
                return
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    # ---- to the driver
    def write(self, data):
        """Never waits: a line whose guest end is closed stops taking bytes
        (QEMU reads the socket only as the UART empties, and a unix socket
        counts every small send at its full buffer cost), and one stuck
        line must not stop the other or the control port."""
        if not self.sock:
            return
        self.txq += data
        self.flush()

    def flush(self):
        try:
            n = self.sock.send(self.txq)
        except BlockingIOError:
            return
        except OSError as e:
            log(self.name, 'write failed:', e)
            self.txq = bytearray()
            return
        del self.txq[:n]

    def write_paced(self, frames):
        """Frames back to back, none before the line could have carried the
        one ahead of it. A late timer never catches up with a burst: the
        next frame is due one frame time after the last one went out."""
        self.paced.extend(frames)
        if not self.pacing:
            self.pace()

    def pace(self):
        if not self.paced:
            self.pacing = False
            return
        self.pacing = True
        f = self.paced.popleft()
        self.write(f)
        self.loop.at(time.monotonic() + len(f) * LINE_BYTE_TIME, self.pace)

    def send_later(self, delay, frame):
        self.loop.at(time.monotonic() + delay, lambda: self.write(bytes(frame)))

    def boot(self):
        self.fresh = True
        self.set_up = False
        if self.answer:
            self.send_later(BOOT_DELAY, [0x01, 0x03, 0x81])

    # ---- from the driver
    def on_bytes(self, data):
        self.rx += data
        while len(self.rx) >= 2:
            n = self.rx[1] if self.rx[0] == 0x83 else self.rx[1] & 0x7f
            n = max(n, 2)
            if len(self.rx) < n:
                return
            f, self.rx = self.rx[:n], self.rx[n:]
            self.frames.append((time.monotonic(), f))
            self.loop.frame_seen(self)
            if self.answer:
                self.on_frame(f)

    def find(self, a):
        for m in self.modules:
            if m.addr == a:
                return m
        return None

    def on_frame(self, f):
        if self.in_bl:
            return self.bootloader_frame(f)
        if f[0] != 0x01 or len(f) < 4:
            return
        sub, a = f[2], f[3]
        m = self.find(a)
        if sub == 0x09:
            self.boot()
        elif sub == 0x02:
            if self.fresh and not self.set_up:
                self.send_later(REPLY_DELAY, [0x01, 0x03, 0x81])
        elif sub == 0x01:
            self.set_up, self.fresh = True, False
            for i, mod in enumerate(self.modules):
                self.send_later(REPLY_DELAY * (i + 1), [0x01, 0x04, 0x02, mod.addr])
        elif sub == 0x03 and m:
            self.send_later(REPLY_DELAY, [0x01, 0x08, 0x03, a] + list(m.fw))
        elif sub == 0x04 and m:
            self.send_later(REPLY_DELAY, [0x01, 0x06, 0x04, a, m.hw_rev, m.hw_type])
        elif sub == 0x17 and m:
            self.send_later(REPLY_DELAY, [0x01, 0x07, 0x17, a] + list(m.prox))
        elif sub == 0x08 and m:
            self.send_later(REPLY_DELAY, [0x01, 0x08, 0x08, a] + list(m.bl))
        elif sub == 0x0a and m:
            self.send_later(REPLY_DELAY, [0x01, 0x1e, 0x0a, a] + list(m.serial))
        elif sub == 0x0c and m:
            self.send_later(REPLY_DELAY, [0x01, 0x05, 0x0c, a, m.power])
        elif sub == 0xff and a == 0xff:
            self.in_bl, self.downloading = True, False
            for i in range(len(self.modules)):
                self.send_later(REPLY_DELAY * (i + 1), [0xff])

    def bootloader_frame(self, f):
        if len(f) == 4 and f[0] == 0x01 and f[2] == 0xff and f[3] == 0xff:
            self.downloading = False
            for i in range(len(self.modules)):
                self.send_later(REPLY_DELAY * (i + 1), [0xff])
        elif f[0] == 0x81 and len(f) == 4:
            want = self.modules[0].hw_type
            self.downloading, self.image, self.next_chunk = True, bytearray(), 0
            self.bad = '' if f[2] == want else 'start for module type 0x%02x' % f[2]
        elif f[0] == 0x83 and self.downloading:
            if f[2] != self.next_chunk & 0xff and not self.bad:
                self.bad = 'chunk %d where %d was due' % (f[2], self.next_chunk & 0xff)
            if not 0 < len(f) - 3 <= 128 and not self.bad:
                self.bad = 'chunk of %d bytes' % (len(f) - 3)
            self.image += f[3:]
            self.next_chunk += 1
        elif f[0] == 0x82 and len(f) == 2:
            if not self.downloading:
                self.download_errors.append('stop without a download')
                return
            self.downloading = False
            if self.bad or len(self.image) < 148:
                self.download_errors.append(self.bad or 'image of %d bytes' % len(self.image))
                return  # stays in the boot loader
            self.last_download = (len(self.image), hashlib.sha256(self.image).hexdigest())
            for m in self.modules:
                m.fw = bytes(self.image[144:148])
            self.in_bl = False
            self.boot()


class Loop:
    def __init__(self):
        self.timers = []
        self.seq = 0
        self.lines = {}
        self.waiters = []   # (line, prefix, n, deadline, reply)
        self.jobs = 0

    def at(self, when, fn):
        self.seq += 1
        heapq.heappush(self.timers, (when, self.seq, fn))

    def frame_seen(self, line):
        self.check_waiters()

    def check_waiters(self):
        now = time.monotonic()
        keep = []
        for w in self.waiters:
            line, prefix, n, deadline, reply = w
            c = sum(1 for _, f in line.frames if f.startswith(prefix))
            if c >= n:
                reply('OK %d' % c)
            elif now > deadline:
                reply('ERR timeout: %d of %d frames %s' % (c, n, prefix.hex()))
            else:
                keep.append(w)
        self.waiters = keep

    # ---- background traffic
    def noise(self, line, seed, total):
        rng = random.Random(seed)
        self.jobs += 1
        state = {'left': total}

        def burst():
            n = min(state['left'], rng.randint(1, 64))
            line.write(bytes(rng.randrange(256) for _ in range(n)))
            state['left'] -= n
            if state['left'] > 0:
                # Pauses around the 30 ms frame gap, on both sides of it.
                self.at(time.monotonic() + rng.choice([0.0, 0.005, 0.02, 0.04]), burst)
            else:
                self.jobs -= 1
        burst()

    def flood(self, line, pairs):
        self.jobs += 1
        state = {'left': pairs}
        a = line.modules[0].addr

        # Five pairs (20 events with their reports) per 10 ms, each batch
        # back to back at the line's rate (5.2 ms of the 10): a burst the
        # driver must keep in order, as fast as a real module can send.
        def batch():
            n = min(state['left'], 5)
            frames = []
            for i in range(n):
                k = 0x81 + (state['left'] - i) % 15
                frames += [bytes([0x03, 0x06, 0x01, a, 0x81, k]), bytes([0x03, 0x06, 0x01, a, 0x01, k])]
            line.write_paced(frames)
            state['left'] -= n
            if state['left'] > 0:
                self.at(time.monotonic() + 0.01, batch)
            else:
                self.jobs -= 1
        batch()

    # ---- control port
    def command(self, text, reply):
        w = text.split()
        if not w:
            return reply('ERR empty')
        c, args = w[0], w[1:]
        try:
            if c == 'ping':
                return reply('OK')
            if c == 'busy':
                queued = sum(len(l.paced) for l in self.lines.values())
                if self.jobs or queued:
                    return reply('ERR %d jobs, %d frames queued' % (self.jobs, queued))
                return reply('OK')
            line = self.lines[args[0]]
            if c == 'frames':
                p = bytes.fromhex(args[1]) if len(args) > 1 else b''
                return reply('OK ' + ' '.join(f.hex() for _, f in line.frames if f.startswith(p)))
            if c == 'count':
                p = bytes.fromhex(args[1]) if len(args) > 1 else b''
                return reply('OK %d' % sum(1 for _, f in line.frames if f.startswith(p)))
            if c == 'gap':
                # Seconds from the first frame with one prefix to the first
                # frame with the other after it.
                p1, p2 = bytes.fromhex(args[1]), bytes.fromhex(args[2])
                t1 = next((t for t, f in line.frames if f.startswith(p1)), None)
                t2 = next((t for t, f in line.frames if t1 is not None and t > t1 and f.startswith(p2)), None)
                return reply('OK %.3f' % (t2 - t1) if t2 is not None else 'ERR no such frames')
            if c == 'clear':
                line.frames = []
                return reply('OK')
            if c == 'wait':
                self.waiters.append((line, bytes.fromhex(args[1]), int(args[2]),
                                     time.monotonic() + int(args[3]) / 1000, reply))
                return self.check_waiters()
            if c == 'send':
                line.write(b''.join(bytes.fromhex(h) for h in args[1:]))
                return reply('OK')
            if c == 'noise':
                self.noise(line, int(args[1]), int(args[2]))
                return reply('OK')
            if c == 'flood':
                self.flood(line, int(args[1]))
                return reply('OK')
            if c == 'answer':
                line.answer = args[1] == '1'
                return reply('OK')
            if c == 'modules':
                return reply('OK ' + ' '.join('%d:%s:%s' % (m.addr, m.fw.hex(), 'bl' if line.in_bl else 'fw')
                                              for m in line.modules))
            if c == 'download':
                d = line.last_download
                errs = ';'.join(line.download_errors)
                return reply('OK %s %s %s' % (d[0], d[1], errs or '-') if d else 'ERR none ' + (errs or '-'))
        except (KeyError, IndexError, ValueError) as e:
            return reply('ERR bad command %r: %s' % (text, e))
        reply('ERR unknown command ' + c)


def main():
    work = os.environ['LAB_WORK']
    loop = Loop()
    specs = [('kbmain', [Module(1, 0x80)]),
             ('kbext', [Module(a, 0x81) for a in (2, 3, 4)])]
    for name, mods in specs:
        line = Line(loop, name, os.environ.get('LAB_SOCK_' + name, os.path.join(work, name + '.sock')), mods)
        line.connect()
        loop.lines[name] = line
    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ctl_path = os.environ.get('LAB_SOCK_kbctl', os.path.join(work, 'kbctl.sock'))
    end = time.monotonic() + 20
    while True:
        try:
            ctl.connect(ctl_path)
            break
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)
    ctl_buf = b''

    def reply(text):
        ctl.sendall((text + '\n').encode())

    log('lines connected')
    while True:
        timeout = 0.5
        if loop.timers:
            timeout = max(0.0, min(timeout, loop.timers[0][0] - time.monotonic()))
        if loop.waiters:
            timeout = min(timeout, 0.05)
        socks = [l.sock for l in loop.lines.values()] + [ctl]
        blocked = [l.sock for l in loop.lines.values() if l.txq]
        r, w, _ = select.select(socks, blocked, [], timeout)
        for line in loop.lines.values():
            if line.sock in w:
                line.flush()
        for s in r:
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                log('a socket closed: the guest is gone')
                return 0
            if s is ctl:
                ctl_buf += data
                while b'\n' in ctl_buf:
                    l, ctl_buf = ctl_buf.split(b'\n', 1)
                    loop.command(l.decode(errors='replace').strip(), reply)
            else:
                for line in loop.lines.values():
                    if line.sock is s:
                        line.on_bytes(data)
        now = time.monotonic()
        while loop.timers and loop.timers[0][0] <= now:
            _, _, fn = heapq.heappop(loop.timers)
            fn()
        loop.check_waiters()


if __name__ == '__main__':
    sys.exit(main())
