#!/usr/bin/env python3
"""Seeds for the netlink dispatch fuzzer: real datagrams of a namespace's
link, address and route dumps and notifications, plus crafted edge cases.

    unshare --user --map-root-user --net python3 make_corpus.py corpus/
"""
import os
import socket
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
count = 0


def save(data, tag):
    global count
    count += 1
    with open(os.path.join(out, f"{tag}-{count:03d}"), "wb") as f:
        f.write(data)


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


sh("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
   " && ip link add ifb0 type ifb && ip link add vx0 type vxlan id 42 dstport 4789 local 127.0.0.1"
   " && ip link add link v0 name mv0 type macvlan"
   " && ip addr add 192.168.7.2/24 dev v0 && ip addr add 10.0.0.1 peer 10.0.0.2 dev ifb0"
   " && ip addr add fd12::2/64 dev v0 nodad && ip addr add 192.168.8.2/24 dev v0 label v0:x"
   " && ip route add default via 192.168.7.1 && ip route add 10.1.0.0/16 via 192.168.7.1 metric 30"
   " && ip route add 10.2.0.0/16 via 192.168.7.1 table 100 && ip -6 route add 2001:db8::/48 via fd12::1")

RTMGRP = 0x553
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, socket.NETLINK_ROUTE)
s.bind((0, RTMGRP))
seq = 0
for msgtype in (18, 22, 26):  # RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE
    seq += 1
    s.send(struct.pack("=IHHIIBxxx", 20, msgtype, 0x305, seq, 0, 0))
    while True:
        data = s.recv(32768)
        save(data, "dump")
        if struct.unpack_from("=H", data, 4)[0] == 3:  # NLMSG_DONE
            break

# Notifications of a few changes.
sh("ip link set ifb0 up; ip addr add 10.9.0.1/24 dev ifb0; ip route add 10.10.0.0/16 via 10.9.0.2;"
   " ip route del 10.9.0.0/24 dev ifb0; ip addr del 10.9.0.1/24 dev ifb0; ip link del mv0; ip link del ifb0")
s.settimeout(0.3)
try:
    while True:
        save(s.recv(32768), "notify")
except socket.timeout:
    pass


def msg(mtype, body, flags=0, seq=0, length=None):
    n = 16 + len(body) if length is None else length
    return struct.pack("=IHHII", n, mtype, flags, seq, 0) + body


def attr(atype, payload, length=None):
    n = 4 + len(payload) if length is None else length
    raw = struct.pack("=HH", n, atype) + payload
    return raw + b"\0" * (-len(raw) % 4)


ifi = struct.pack("=BxHiII", 0, 1, 2, 0x1043, 0)
ifa4 = struct.pack("=BBBBI", socket.AF_INET, 24, 0, 0, 2)
rtm4 = struct.pack("=BBBBBBBBI", socket.AF_INET, 24, 0, 0, 254, 3, 0, 1, 0)
crafted = {
    "truncated-header": msg(16, ifi)[:10],
    "len-past-end": msg(16, ifi + attr(3, b"eth0\0"), length=200),
    "len-below-header": msg(16, ifi, length=8) + msg(16, ifi),
    "short-body": msg(20, ifa4[:5]),
    "rta-len-below-4": msg(16, ifi + attr(3, b"eth0\0") + struct.pack("=HH", 2, 1) + b"xxxx"),
    "rta-len-past-end": msg(16, ifi + attr(3, b"eth0\0", length=64)),
    "name-unterminated": msg(16, ifi + attr(3, b"x" * 40)),
    "type-at-bound": msg(20, ifa4 + attr(7, b"\0" * 16) + attr(2, bytes([10, 0, 0, 1]))),
    "type-above-bound": msg(16, ifi + attr(0x8000 | 40, b"\0" * 4) + attr(3, b"eth9\0")),
    "trailing-bytes": msg(24, rtm4 + attr(1, bytes([10, 0, 0, 0])) + attr(4, struct.pack("=I", 2))) + b"\1\2\3",
    "short-address": msg(20, ifa4 + attr(2, b"\x0a\x00")),
    "vlan-nest": msg(16, ifi + attr(3, b"vl0\0") + attr(18, attr(1, b"vlan\0") + attr(2, attr(1, struct.pack("=H", 20))))),
    "vlan-short-id": msg(16, ifi + attr(3, b"vl0\0") + attr(18, attr(1, b"vlan\0") + attr(2, attr(1, b"\x14")))),
    "error-short": msg(2, struct.pack("=i", -1)),
    "error-eexist": msg(2, struct.pack("=i", -17) + msg(20, b"", seq=5)[:16]),
    "done-unknown-seq": msg(3, struct.pack("=i", 0), seq=99),
    "dump-intr": msg(16, ifi + attr(3, b"eth0\0"), flags=0x12),
    "route-prefix-255": msg(24, struct.pack("=BBBBBBBBI", socket.AF_INET, 255, 0, 0, 254, 3, 0, 1, 0)
                            + attr(5, bytes([10, 0, 0, 1])) + attr(4, struct.pack("=I", 2))),
}
for name, data in crafted.items():
    with open(os.path.join(out, "crafted-" + name), "wb") as f:
        f.write(data)
print(f"{count} recorded, {len(crafted)} crafted datagrams in {out}")
