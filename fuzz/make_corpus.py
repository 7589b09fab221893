#!/usr/bin/env python3
"""Writes the seed corpus of the two fuzz targets: the protocol's own packets
and their near misses, in the input format each target reads (see the
comments at the top of server_datagram_fuzz.cpp, discovery_probe_fuzz.cpp
and fuzz_support.h). Run from the repository root; it rewrites the files
named seed-* and leaves every other corpus file (inputs found by fuzzing)
alone."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Table sources (fuzz_support.cpp): 0 ::ffff:169.254.0.16, 1 2001:db8::16,
# 2 fe80::16 (scope 2), 3 ::ffff:169.254.0.17, 4 2001:db8::17, 5 fe80::17,
# 6 ::ffff:192.168.1.20, 7 2001:db8:1::20, 8 fe80::16 through scope 3,
# 9 ::, 10 ::1, 11 ::ffff:0.0.0.0, 12 ::ffff:255.255.255.255,
# 13 2001:db8::1 (this machine's own), 14 ::ffff:127.0.0.1,
# 15 fe80::1 (this machine's own, scope 0xffffffff).
# Ports by index: 1802, 555, 0, 65535, 1803, 1812, 40000, 1.


def dgram(payload, source=0, port=0):
    return bytes([(port << 4) | source]) + struct.pack(">H", len(payload)) + payload


def raw(payload, address, port=1802, scope=0, flow=0):
    return bytes([0x80]) + address + struct.pack(">HII", port, scope, flow) + struct.pack(">H", len(payload)) + payload


def ctl(text):
    return b"\x00" + text


CONNECT, DISCONNECT, CONNECTED = b"CONNECT/KoTU", b"DISCONNECT/KoTU", b"CONNECTED/HELOHOY"


def near_misses(text):
    """Every prefix, the text with one byte more, a terminator, each byte
    changed, each byte replaced by a zero, and the text in other case."""
    out = [text[:i] for i in range(len(text))]
    out += [text + b"\x00", text + b"X", text + b"\n", text.lower(), text.upper()]
    for i in range(len(text)):
        out.append(text[:i] + bytes([text[i] ^ 0x01]) + text[i + 1 :])
        out.append(text[:i] + b"\x00" + text[i + 1 :])
    return out


def server_seeds():
    s = {}
    s["connect-v4"] = b"\x00" + dgram(ctl(CONNECT), 0)
    s["connect-every-source"] = b"\x00" + b"".join(dgram(ctl(CONNECT), i, i % 8) for i in range(16))
    s["session"] = b"\x00" + b"".join(
        [
            dgram(ctl(CONNECT), 0),
            dgram(ctl(CONNECT), 1, 1),
            dgram(ctl(CONNECT), 2),
            dgram(bytes.fromhex("903c64"), 0),
            dgram(bytes.fromhex("903c64803c00"), 1),
            dgram(ctl(DISCONNECT), 1, 1),
            dgram(bytes.fromhex("e10040"), 2),
            dgram(ctl(DISCONNECT), 0),
            dgram(ctl(DISCONNECT), 2),
        ]
    )
    s["reconnect-other-port"] = b"\x01" + dgram(ctl(CONNECT), 0, 1)
    s["link-local-two-interfaces"] = b"\x00" + dgram(ctl(CONNECT), 2) + dgram(ctl(CONNECT), 8) + dgram(b"\x90\x3c\x64", 8)
    s["every-status-byte"] = b"\x07" + b"".join(dgram(bytes([b, 0x3C, 0x64]), 0) for b in range(1, 256))
    s["short-messages"] = b"\x03" + b"".join(
        dgram(bytes([b]) + tail, 1) for b in (0x80, 0x90, 0xB0, 0xC0, 0xE0, 0xF8) for tail in (b"", b"\x3c")
    )
    s["control-near-misses-registered"] = b"\x01" + b"".join(
        dgram(ctl(t), 0) for t in near_misses(CONNECT) + near_misses(DISCONNECT) + [CONNECTED]
    )
    s["control-near-misses-unregistered"] = b"\x01" + b"".join(
        dgram(ctl(t), 1) for t in near_misses(CONNECT) + near_misses(DISCONNECT) + [CONNECTED]
    )
    s["unregistered-data-and-goodbye"] = b"\x00" + dgram(b"\x90\x3c\x64", 3) + dgram(ctl(DISCONNECT), 3) + dgram(CONNECT, 3)
    s["control-every-byte"] = b"\x01" + dgram(b"\x00" + bytes(range(1, 256)), 0) + dgram(b"\x00" + bytes(range(1, 256)), 4)
    s["sizes"] = b"\x03" + b"".join(dgram(bytes([0x90]) + b"\x3c" * (n - 1), 0) for n in (1, 2, 3, 12, 13, 14, 17, 18, 1499, 1500))
    s["control-1500"] = b"\x01" + dgram(b"\x00" + b"\xff" * 1499, 0) + dgram(b"\x00" * 1500, 1)
    s["raw-sources"] = b"\x00" + b"".join(
        [
            raw(ctl(CONNECT), bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1]), 555),
            raw(ctl(CONNECT), bytes.fromhex("00000000ffff00010002000300040005"), 1802, 7, 0x12345),
            raw(ctl(CONNECT), bytes.fromhex("20010db8000000000000000000000099"), 0, 0xFFFFFFFF, 0xFFFFFFFF),
            raw(b"\x90\x3c\x64", bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1]), 1),
            raw(ctl(DISCONNECT), bytes.fromhex("00000000ffff00010002000300040005")),
        ]
    )
    s["own-addresses-then-data"] = b"\x03" + b"".join(dgram(ctl(CONNECT), i) for i in (9, 10, 11, 13, 14, 15)) + b"".join(
        [
            raw(ctl(CONNECT), bytes(10) + b"\xff\xff" + bytes([169, 254, 0, 1]), 1802),
            raw(ctl(CONNECT), bytes(10) + b"\xff\xff" + bytes([127, 9, 9, 9]), 555),
            dgram(bytes.fromhex("903c64"), 0),
        ]
    )
    s["length-field-wraps"] = b"\x01" + bytes([0x00, 0xFF, 0xFF]) + b"\x90" * 40
    return s


def discovery_seeds():
    ping = b"PING/KoTU"
    port = lambda p: struct.pack(">H", p)
    s = {}
    s["ping-v4-v6-link-local"] = port(1802) + dgram(ping, 0, 1) + dgram(ping, 1) + dgram(ping, 2) + dgram(ping, 15)
    s["ping-server-not-bound"] = port(0) + dgram(ping, 0)
    s["ping-port-65535"] = port(65535) + dgram(ping, 4, 3)
    s["ping-near-misses"] = port(1802) + b"".join(dgram(t, 1) for t in near_misses(ping))
    s["own-reply-looped"] = port(1802) + dgram(b"PONG/KoTU:1802", 10) + dgram(b"PONG/KoTU:1802", 14)
    s["every-byte"] = port(1803) + dgram(bytes(range(1, 256)), 0) + dgram(b"\x1b]0;owned\x07", 1)
    s["control-form"] = port(1802) + dgram(b"\x00" + ping, 0)
    s["sizes"] = port(1802) + b"".join(dgram(b"P" * n, 1) for n in (1, 8, 9, 10, 1499, 1500))
    s["raw-sources"] = port(1811) + raw(ping, bytes(10) + b"\xff\xff" + bytes([192, 168, 1, 20]), 777) + raw(
        ping, bytes.fromhex("fe800000000000000000000000000001"), 1812, 3, 5
    )
    return s


for target, seeds in (("server_datagram", server_seeds()), ("discovery_probe", discovery_seeds())):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        if name.startswith("seed-"):
            os.remove(os.path.join(directory, name))
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as f:
            f.write(data)
    print(f"{target}: {len(seeds)} seeds")
