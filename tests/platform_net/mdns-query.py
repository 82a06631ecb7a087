#!/usr/bin/env python3
"""Asks the link for DNS-SD instances of one service type, as a host on the
other end of the link would, and prints what it learns: one line per instance,
    instance NAME port PORT txt KEY=VALUE...
The query is a legacy unicast one (RFC 6762 section 6.7): sent from an
ephemeral port to the mDNS group, answered straight back to that port.

usage: mdns-query.py LOCAL_ADDRESS SERVICE_TYPE [SECONDS]
"""
import socket
import struct
import sys
import time

GROUP = ("224.0.0.251", 5353)
PTR, TXT, SRV = 12, 16, 33


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(qtype, name, ident):
    header = struct.pack("!HHHHHH", ident, 0, 1, 0, 0, 0)
    return header + encode_name(name) + struct.pack("!HH", qtype, 1)


def read_name(packet, offset):
    labels, jumped, end = [], False, offset
    for _ in range(128):
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            pointer = struct.unpack_from("!H", packet, offset)[0] & 0x3FFF
            if not jumped:
                end = offset + 2
            jumped, offset = True, pointer
            continue
        if length == 0:
            if not jumped:
                end = offset + 1
            return ".".join(labels), end
        labels.append(packet[offset + 1:offset + 1 + length].decode("utf-8", "replace"))
        offset += 1 + length
    raise ValueError("name too long")


def records(packet):
    _, _, qd, an, ns, ar = struct.unpack_from("!HHHHHH", packet, 0)
    offset = 12
    for _ in range(qd):
        _, offset = read_name(packet, offset)
        offset += 4
    for _ in range(an + ns + ar):
        name, offset = read_name(packet, offset)
        rtype, _, _, length = struct.unpack_from("!HHIH", packet, offset)
        offset += 10
        yield name, rtype, packet, offset, length
        offset += length


def txt_pairs(data):
    pairs, i = [], 0
    while i < len(data):
        length = data[i]
        entry = data[i + 1:i + 1 + length]
        i += 1 + length
        if entry:
            pairs.append(entry.decode("utf-8", "replace"))
    return pairs


def ask(sock, qtype, name, seconds):
    ident = int(time.time() * 1000) & 0xFFFF
    sock.sendto(query(qtype, name, ident), GROUP)
    deadline = time.time() + seconds
    found = []
    while time.time() < deadline:
        sock.settimeout(max(0.05, deadline - time.time()))
        try:
            packet, _ = sock.recvfrom(9000)
        except socket.timeout:
            break
        try:
            found.extend(records(packet))
        except (ValueError, IndexError, struct.error):
            continue
    return found


def main():
    local, service = sys.argv[1], sys.argv[2].rstrip(".") + ".local"
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((local, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)

    instances = set()
    for name, rtype, packet, offset, _ in ask(sock, PTR, service, seconds):
        if rtype == PTR and name.lower() == service.lower():
            instances.add(read_name(packet, offset)[0])
    for instance in sorted(instances):
        port, pairs = None, []
        for name, rtype, packet, offset, length in ask(sock, SRV, instance, seconds / 2):
            if rtype == SRV and name.lower() == instance.lower():
                port = struct.unpack_from("!HHH", packet, offset)[2]
        for name, rtype, packet, offset, length in ask(sock, TXT, instance, seconds / 2):
            if rtype == TXT and name.lower() == instance.lower():
                pairs = txt_pairs(packet[offset:offset + length])
        label = instance[: -len(service) - 1]
        print("instance %s port %s txt %s" % (label, port, " ".join(pairs)), flush=True)


if __name__ == "__main__":
    main()
