#!/usr/bin/env python3
"""Writes examples/sample.pcap: a small Ethernet capture of a LAN gateway.

The LAN is 192.168.1.0/24 (router 192.168.1.1, hosts .10 and .20); the
outside hosts are a web server 198.51.100.7 and a name server 203.0.113.53.
Every packet has its own IP identification, except one TCP packet that the
capture holds twice (as a mirror port shows it), so the second copy is
skipped. Prints the packets of every flow with their byte totals.

Usage: tools/make_sample_pcap.py [output]   (default: examples/sample.pcap)
"""
import os
import socket
import struct
import sys

LAN_PC = "192.168.1.10"
LAN_LAPTOP = "192.168.1.20"
ROUTER = "192.168.1.1"
WEB = "198.51.100.7"
DNS = "203.0.113.53"

MAC_ROUTER = bytes.fromhex("020000000001")
MAC_PC = bytes.fromhex("02000000000a")
MAC_LAPTOP = bytes.fromhex("020000000014")
MAC_BROADCAST = b"\xff" * 6
MAC_OF = {LAN_PC: MAC_PC, LAN_LAPTOP: MAC_LAPTOP}

START_SECONDS = 1767603600  # 2026-01-05 09:00:00 UTC


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_packet(src, dst, protocol, transport, ident):
    total = 20 + len(transport)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, ident, 0x4000, 64, protocol, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + transport


def pseudo_header(src, dst, protocol, length):
    return socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, protocol, length)


def tcp(src, sport, dst, dport, flags, seq, ack, payload_length, ident):
    payload = bytes((i * 7) & 0xFF for i in range(payload_length))
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, 64240, 0, 0) + payload
    sum_ = checksum(pseudo_header(src, dst, 6, len(segment)) + segment)
    segment = segment[:16] + struct.pack("!H", sum_) + segment[18:]
    return ip_packet(src, dst, 6, segment, ident)


def udp(src, sport, dst, dport, payload_length, ident):
    payload = bytes((i * 3) & 0xFF for i in range(payload_length))
    datagram = struct.pack("!HHHH", sport, dport, 8 + payload_length, 0) + payload
    sum_ = checksum(pseudo_header(src, dst, 17, len(datagram)) + datagram) or 0xFFFF
    datagram = datagram[:6] + struct.pack("!H", sum_) + datagram[8:]
    return ip_packet(src, dst, 17, datagram, ident)


def icmp_echo(src, dst, icmp_type, echo_id, sequence, ident):
    body = struct.pack("!BBHHH", icmp_type, 0, 0, echo_id, sequence) + bytes(range(56))
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    return ip_packet(src, dst, 1, body, ident)


def ethernet(dst_mac, src_mac, ether_type, payload):
    return dst_mac + src_mac + struct.pack("!H", ether_type) + payload


def arp(operation, sender_mac, sender_ip, target_mac, target_ip):
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, operation, sender_mac,
                       socket.inet_aton(sender_ip), target_mac, socket.inet_aton(target_ip))
    return ethernet(MAC_BROADCAST if operation == 1 else target_mac, sender_mac, 0x0806, body)


class Capture:
    def __init__(self):
        self.frames = []
        self.next_id = 0x1001
        self.flows = {}

    def ip(self, flow, packet):
        src = socket.inet_ntoa(packet[12:16])
        dst = socket.inet_ntoa(packet[16:20])
        outgoing = src in MAC_OF
        frame = (ethernet(MAC_ROUTER, MAC_OF[src], 0x0800, packet) if outgoing
                 else ethernet(MAC_OF[dst], MAC_ROUTER, 0x0800, packet))
        self.frames.append(frame)
        counts = self.flows.setdefault(flow, [0, 0, 0])
        counts[0] += 1
        counts[1] += len(packet)
        counts[2] += len(frame)
        return frame

    def ident(self):
        ident = self.next_id
        self.next_id += 1
        return ident


def build():
    cap = Capture()
    arp_frames = [arp(1, MAC_PC, LAN_PC, b"\0" * 6, ROUTER), arp(2, MAC_ROUTER, ROUTER, MAC_PC, LAN_PC)]
    cap.frames.extend(arp_frames)

    # HTTPS: 192.168.1.10:50000 -> 198.51.100.7:443
    out, back = "tcp 192.168.1.10:50000 -> 198.51.100.7:443", "tcp 198.51.100.7:443 -> 192.168.1.10:50000"
    cap.ip(out, tcp(LAN_PC, 50000, WEB, 443, 0x02, 1000, 0, 0, cap.ident()))
    cap.ip(back, tcp(WEB, 443, LAN_PC, 50000, 0x12, 5000, 1001, 0, cap.ident()))
    cap.ip(out, tcp(LAN_PC, 50000, WEB, 443, 0x10, 1001, 5001, 0, cap.ident()))
    duplicate = cap.ip(out, tcp(LAN_PC, 50000, WEB, 443, 0x18, 1001, 5001, 300, cap.ident()))
    cap.frames.append(duplicate)  # the mirror shows this one twice
    for n in range(3):
        cap.ip(back, tcp(WEB, 443, LAN_PC, 50000, 0x10, 5001 + n * 1400, 1301, 1400, cap.ident()))
    cap.ip(out, tcp(LAN_PC, 50000, WEB, 443, 0x10, 1301, 9201, 0, cap.ident()))

    # HTTP: 192.168.1.20:50010 -> 198.51.100.7:80
    out, back = "tcp 192.168.1.20:50010 -> 198.51.100.7:80", "tcp 198.51.100.7:80 -> 192.168.1.20:50010"
    cap.ip(out, tcp(LAN_LAPTOP, 50010, WEB, 80, 0x02, 2000, 0, 0, cap.ident()))
    cap.ip(back, tcp(WEB, 80, LAN_LAPTOP, 50010, 0x12, 7000, 2001, 0, cap.ident()))
    cap.ip(out, tcp(LAN_LAPTOP, 50010, WEB, 80, 0x18, 2001, 7001, 200, cap.ident()))
    cap.ip(back, tcp(WEB, 80, LAN_LAPTOP, 50010, 0x18, 7001, 2201, 960, cap.ident()))

    # DNS: 192.168.1.10:53000 -> 203.0.113.53:53, two questions
    out, back = "udp 192.168.1.10:53000 -> 203.0.113.53:53", "udp 203.0.113.53:53 -> 192.168.1.10:53000"
    for _ in range(2):
        cap.ip(out, udp(LAN_PC, 53000, DNS, 53, 40, cap.ident()))
        cap.ip(back, udp(DNS, 53, LAN_PC, 53000, 120, cap.ident()))

    # ping 192.168.1.20 -> 203.0.113.53, three echo requests and replies
    out, back = "icmp 192.168.1.20 -> 203.0.113.53 echo request (type 8)", \
        "icmp 203.0.113.53 -> 192.168.1.20 echo reply (type 0)"
    for sequence in range(1, 4):
        cap.ip(out, icmp_echo(LAN_LAPTOP, DNS, 8, 0x4242, sequence, cap.ident()))
        cap.ip(back, icmp_echo(DNS, LAN_LAPTOP, 0, 0x4242, sequence, cap.ident()))
    return cap, duplicate


def write_pcap(path, frames):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, frame in enumerate(frames):
            seconds, micros = START_SECONDS + n // 100, (n % 100) * 10000
            out.write(struct.pack("<IIII", seconds, micros, len(frame), len(frame)))
            out.write(frame)


def main():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample.pcap")
    path = sys.argv[1] if len(sys.argv) > 1 else default
    cap, duplicate = build()
    write_pcap(path, cap.frames)
    print("%s: %d frames (%d ARP, one TCP packet twice)" % (os.path.normpath(path), len(cap.frames), 2))
    print("%-58s %7s %9s %11s" % ("flow", "packets", "IP bytes", "frame bytes"))
    for flow, (packets, ip_bytes, frame_bytes) in cap.flows.items():
        print("%-58s %7d %9d %11d" % (flow, packets, ip_bytes, frame_bytes))
    print("duplicate (second copy, skipped): %d IP bytes, %d frame bytes" % (len(duplicate) - 14, len(duplicate)))


if __name__ == "__main__":
    main()
