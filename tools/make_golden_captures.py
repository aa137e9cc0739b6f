#!/usr/bin/env python3
"""Writes the captures of the golden cases into tests/golden/captures/.

One small capture per link type the decoders know, each holding the same
handful of packets (TCP web traffic both ways, a DNS question and answer over
UDP, an ICMP echo request and reply) behind that link type's header; the
Ethernet capture adds what only it can show (a frame that is not IP, a short
frame, padding, a packet the capture holds twice). Two captures for two
interfaces hold different packets, so their result does not depend on which
interface is read first.

Usage: tools/make_golden_captures.py [directory]
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sample_pcap import icmp_echo, tcp, udp  # noqa: E402

LAN = "192.168.1.10"
LAPTOP = "192.168.1.20"
WEB = "198.51.100.7"
DNS = "203.0.113.53"
START_SECONDS = 1798102800  # 2026-12-24 09:00:00 UTC

MAC_ROUTER = bytes.fromhex("020000000001")
MAC_HOST = bytes.fromhex("02000000000a")


def packets(base_id):
    """The common packets, each with its own identification."""
    ids = iter(range(base_id, base_id + 100))
    return [
        tcp(LAN, 50000, WEB, 443, 0x02, 1000, 0, 0, next(ids)),
        tcp(WEB, 443, LAN, 50000, 0x12, 5000, 1001, 0, next(ids)),
        tcp(LAN, 50000, WEB, 443, 0x18, 1001, 5001, 300, next(ids)),
        tcp(WEB, 443, LAN, 50000, 0x10, 5001, 1301, 1200, next(ids)),
        tcp(LAPTOP, 50010, WEB, 80, 0x18, 2001, 7001, 200, next(ids)),
        udp(LAN, 53000, DNS, 53, 40, next(ids)),
        udp(DNS, 53, LAN, 53000, 120, next(ids)),
        icmp_echo(LAPTOP, DNS, 8, 0x4242, 1, next(ids)),
        icmp_echo(DNS, LAPTOP, 0, 0x4242, 1, next(ids)),
    ]


def ethernet(packet, ether_type=0x0800):
    return MAC_ROUTER + MAC_HOST + struct.pack("!H", ether_type) + packet


def link_frames(dlt, ip_packets):
    if dlt == 1:  # Ethernet
        return [ethernet(p) for p in ip_packets]
    if dlt in (101, 228):  # raw IP, IPv4
        return list(ip_packets)
    if dlt == 9:  # PPP with address and control
        return [b"\xff\x03\x00\x21" + p for p in ip_packets]
    if dlt == 50:  # PPP in HDLC-like framing, protocol compressed
        return [b"\x21" + p for p in ip_packets]
    if dlt == 6:  # token ring: access, frame control, addresses, LLC/SNAP
        header = b"\x10\x40" + MAC_ROUTER + MAC_HOST + b"\xaa\xaa\x03\x00\x00\x00\x08\x00"
        return [header + p for p in ip_packets]
    if dlt == 8:  # SLIP: the END byte in front
        return [b"\xc0" + p for p in ip_packets]
    if dlt == 113:  # Linux cooked v1: packet type, ARPHRD, address, protocol
        header = struct.pack("!HHH8sH", 0, 1, 6, MAC_HOST + b"\0\0", 0x0800)
        return [header + p for p in ip_packets]
    if dlt == 276:  # Linux cooked v2: protocol, reserved, ifindex, ARPHRD, type, address
        header = struct.pack("!HHIHBB8s", 0x0800, 0, 2, 1, 0, 6, MAC_HOST + b"\0\0")
        return [header + p for p in ip_packets]
    if dlt == 0:  # BSD loopback, host byte order (little-endian here)
        return [struct.pack("<I", 2) + p for p in ip_packets]
    if dlt == 108:  # OpenBSD loopback, network byte order
        return [struct.pack("!I", 2) + p for p in ip_packets]
    raise ValueError(dlt)


def write_pcap(path, dlt, records, delay_us=0):
    """records: (frame, wire length) pairs, 10 ms apart, delay_us after the start;
    or (frame, wire length, microseconds after the start) triples."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, dlt))
        for n, record in enumerate(records):
            frame, wire = record[:2]
            stamp = record[2] if len(record) > 2 else n * 10000 + delay_us
            seconds, micros = START_SECONDS + stamp // 1000000, stamp % 1000000
            out.write(struct.pack("<IIII", seconds, micros, len(frame), wire))
            out.write(frame)


def routed(packet):
    """The copy a router forwards: TTL one less, the checksum mended."""
    header = bytearray(packet[:20])
    header[8] -= 1
    header[10:12] = b"\0\0"
    total = sum(struct.unpack("!10H", bytes(header)))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    header[10:12] = struct.pack("!H", ~total & 0xFFFF)
    return bytes(header) + packet[20:]


def ethernet_mix():
    """Ethernet only: ARP, a runt, a padded short packet, a packet twice, a cut frame."""
    common = packets(0x2001)
    arp = bytes.fromhex("ffffffffffff") + MAC_HOST + b"\x08\x06" + bytes(28)
    ack = tcp(LAN, 50000, WEB, 443, 0x10, 1301, 6201, 0, 0x2100)  # 40 bytes, padded to 60
    runt = ethernet(common[0][:20])  # the IP header alone: too short for matching
    records = [(arp, len(arp))]
    records += [(ethernet(p), len(p) + 14) for p in common]
    records.append((ethernet(common[2]), len(common[2]) + 14))  # the mirror shows it twice
    padded = ethernet(ack) + bytes(60 - 14 - len(ack))
    records.append((padded, len(padded)))
    records.append((runt, len(runt)))
    cut = ethernet(common[3])[:96]  # snapped at 96 bytes, 1254 on the wire
    records.append((cut, len(common[3]) + 14))
    return records


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "golden",
                                                                  "captures")
    os.makedirs(directory, exist_ok=True)
    names = {1: "ethernet", 101: "raw", 228: "ipv4", 9: "ppp", 50: "ppp_serial", 6: "token_ring",
             8: "slip", 113: "linux_sll", 276: "linux_sll2", 0: "null", 108: "loop"}
    for dlt, name in names.items():
        frames = link_frames(dlt, packets(0x1001))
        write_pcap(os.path.join(directory, name + ".pcap"), dlt,
                   [(f, len(f)) for f in frames])
    write_pcap(os.path.join(directory, "ethernet_mix.pcap"), 1, ethernet_mix())
    # Two interfaces of one gateway: the office side and the uplink, no packet on both.
    lan = packets(0x3001)[:5]
    wan = packets(0x4001)[5:]
    write_pcap(os.path.join(directory, "lan.pcap"), 1, [(ethernet(p), len(p) + 14) for p in lan])
    write_pcap(os.path.join(directory, "wan.pcap"), 1, [(ethernet(p), len(p) + 14) for p in wan])
    # A router between them: every packet seen on lan0 and 200 us later, as
    # forwarded, on wan0; the uplink also has a packet of its own.
    through = packets(0x5001)[:6]
    write_pcap(os.path.join(directory, "routed_lan.pcap"), 1,
               [(ethernet(p), len(p) + 14) for p in through])
    wan_only = packets(0x6001)[7]
    write_pcap(os.path.join(directory, "routed_wan.pcap"), 1,
               [(ethernet(routed(p)), len(p) + 14) for p in through] +
               [(ethernet(wan_only), len(wan_only) + 14)], delay_us=200)
    print("wrote %d captures to %s" % (len(names) + 5, os.path.normpath(directory)))


if __name__ == "__main__":
    main()
