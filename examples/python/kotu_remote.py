#!/usr/bin/env python3
"""A KoTU remote in one page, written from docs/protocol.md alone.

    kotu_remote.py [--hub ADDRESS[:PORT]] [--send "90 3C 64"] [--count N] [--wait SECONDS]

Finds a hub (or takes the one named), joins it, sends the --send bytes as
one data packet, prints each data packet from the hub as a line of hex
bytes until --count have come or --wait seconds have passed, then leaves.
"""
import argparse, socket, sys, time

CONNECT, CONNECTED, DISCONNECT = b"\0CONNECT/KoTU", b"\0CONNECTED/HELOHOY", b"\0DISCONNECT/KoTU"
PING, PONG = b"PING/KoTU", b"PONG/KoTU:"

def udp(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("::", port))  # the hub answers at fixed ports: 1802 and 1812
    return s

def discover(seconds=1.0):
    s = udp(1812)
    targets = [("ff02::1", 0, 0, index) for index, name in socket.if_nameindex() if name != "lo"]
    targets += [("::ffff:255.255.255.255", 0, 0, 0), ("::1", 0, 0, 0), ("::ffff:127.0.0.1", 0, 0, 0)]
    for host, _, _, scope in targets:
        for port in range(1812, 1822):
            try:
                s.sendto(PING, (host, port, 0, scope))
            except OSError:
                pass  # an interface that cannot send is no way to a hub
    s.settimeout(seconds)
    try:
        while True:
            data, source = s.recvfrom(1500)
            digits = data[len(PONG):]
            if data.startswith(PONG) and 1 <= len(digits) <= 5 and digits.isdigit() and 0 < int(digits) < 65536:
                return (source[0], int(digits), 0, source[3])  # the answer's address, the port it names
    except socket.timeout:
        return None
    finally:
        s.close()

def answered(s, hub, named, seconds):
    """The hub's address as its CONNECTED came from, or None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, source = s.recvfrom(1500)
        except socket.timeout:
            continue
        # From the hub's server port; from its address too when a PONG gave
        # it, while a hub named by hand may answer from another of its own.
        if data == CONNECTED and source[1] == hub[1] and (named or source[0] == hub[0]):
            return source
    return None

def parse_hub(text):
    if text.startswith("["):
        host, _, port = text[1:].partition("]")
        port = port[1:] or "1802"
    elif text.count(":") == 1:
        host, port = text.split(":")
    else:
        host, port = text, "1802"
    if ":" not in host:
        host = "::ffff:" + host
    return socket.getaddrinfo(host, int(port), socket.AF_INET6, socket.SOCK_DGRAM)[0][4]

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub"), p.add_argument("--send"), p.add_argument("--count", type=int, default=0)
    p.add_argument("--wait", type=float, default=10.0)
    a = p.parse_args()
    if a.hub:
        hub = parse_hub(a.hub)
    else:
        hub = discover()
        if not hub:
            sys.exit("no hub answered")
    s = udp(1802)  # the hub sends everything to port 1802 of our address
    s.settimeout(0.25)
    for delay in (0.25, 0.5, 1, 2, 2, 2):  # resending CONNECT is always safe
        s.sendto(CONNECT, hub)
        answer = answered(s, hub, bool(a.hub), delay)
        if answer:
            hub = answer
            break
    else:
        sys.exit("the hub did not answer")
    print("connected to [%s]:%d" % hub[:2], flush=True)
    if a.send:
        s.sendto(bytes.fromhex(a.send), hub)
    got, end = 0, time.monotonic() + a.wait
    while time.monotonic() < end and (a.count == 0 or got < a.count):
        try:
            data, source = s.recvfrom(1500)
        except socket.timeout:
            continue
        if source[:2] != hub[:2] or not data:
            continue  # only the hub's address and server port count
        if data == DISCONNECT:
            print("the hub left", flush=True)
            return
        if data[0] != 0:
            print(" ".join("%02X" % b for b in data), flush=True)
            got += 1
    s.sendto(DISCONNECT, hub)

if __name__ == "__main__":
    main()
