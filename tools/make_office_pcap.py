#!/usr/bin/env python3
"""Writes the captures of the README's worked example: both interfaces of an
office gateway, lan0 (the office, 192.168.1.0/24 and 2001:db8:10::/48) and
wan0 (the uplink, the gateway's address 203.0.113.2 and 2001:db8:ff::2).

Every packet the gateway forwards is on both captures, as a router shows it:
a request from the office first on lan0 and 0.2 ms later on wan0, an answer
from the Internet first on wan0 and 0.2 ms later on lan0, the later copy a
hop lower. Besides the office's traffic the gateway exchanges time packets of
its own on wan0. Two kinds of gateway:

  nat     IPv4 is masqueraded: on wan0 the office's IPv4 packets carry the
          gateway's address (and checksums to match); IPv6 is routed as it is.
          This pair is the example, examples/office-lan0.pcap and
          examples/office-wan0.pcap.
  routed  both families routed without NAT: the golden pair
          tests/golden/captures/office_routed_lan0.pcap and ..._wan0.pcap.

Prints what each rule of examples/office.lst counts: the same on both kinds.

Usage: tools/make_office_pcap.py [examples-directory [golden-captures-directory]]
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_golden_captures import routed, write_pcap  # noqa: E402
from make_mixed_pcap import icmp6_echo, ipv6, tcp6, udp6  # noqa: E402
from make_sample_pcap import icmp_echo, tcp, udp  # noqa: E402

# (IPv4, IPv6) of each host.
PC = ("192.168.1.10", "2001:db8:10::10")
LAPTOP = ("192.168.1.20", "2001:db8:10::20")
GATEWAY = ("203.0.113.2", "2001:db8:ff::2")
WEB = ("198.51.100.7", "2001:db8:99::7")
DNS = ("203.0.113.53", "2001:db8:53::53")
TIME = ("198.51.100.123", "2001:db8:99::123")
OFFICE = (PC, LAPTOP)

MAC_PC = bytes.fromhex("02000000000a")
MAC_LAPTOP = bytes.fromhex("020000000014")
MAC_GATEWAY_LAN = bytes.fromhex("020000000001")
MAC_GATEWAY_WAN = bytes.fromhex("020000000101")
MAC_UPSTREAM = bytes.fromhex("020000000201")

COPY_DELAY_US = 200
RULES = ("web traffic of the office: requests", "web traffic of the office: answers",
         "everything else of the office: sent", "everything else of the office: received",
         "web traffic of the office v6: requests", "web traffic of the office v6: answers",
         "everything else of the office v6: sent", "everything else of the office v6: received")


class Packet:
    """One packet of a conversation: family 0 (IPv4) or 1 (IPv6), from src
    to dst (host pairs), made by make(src address, dst address, ident)."""

    def __init__(self, family, src, dst, web, make):
        self.family, self.src, self.dst, self.web, self.make = family, src, dst, web, make

    def outgoing(self):
        return self.src in OFFICE

    def forwarded(self):
        return self.src in OFFICE or self.dst in OFFICE

    def rule(self):
        """The rule of examples/office.lst that counts it (None: none)."""
        if not self.forwarded():
            return None
        return 4 * self.family + (0 if self.outgoing() else 1) + (0 if self.web else 2)


def tcp_packet(family, src, sport, dst, dport, flags, payload):
    web = 80 in (sport, dport) or 443 in (sport, dport)
    if family == 0:
        return Packet(0, src, dst, web,
                      lambda s, d, i: tcp(s, sport, d, dport, flags, 1000, 2000, payload, i))
    return Packet(1, src, dst, web, lambda s, d, i: ipv6(s, d, 6, tcp6(s, sport, d, dport, payload)))


def udp_packet(family, src, sport, dst, dport, payload):
    if family == 0:
        return Packet(0, src, dst, False, lambda s, d, i: udp(s, sport, d, dport, payload, i))
    return Packet(1, src, dst, False, lambda s, d, i: ipv6(s, d, 17, udp6(s, sport, d, dport, payload)))


def echo(family, src, dst, request, sequence):
    if family == 0:
        return Packet(0, src, dst, False,
                      lambda s, d, i: icmp_echo(s, d, 8 if request else 0, 0x4242, sequence, i))
    return Packet(1, src, dst, False,
                  lambda s, d, i: ipv6(s, d, 58, icmp6_echo(s, d, 128 if request else 129, sequence)))


def conversation(family):
    """The office's web page, name lookups and pings, and the gateway's time."""
    f = family
    packets = [tcp_packet(f, PC, 50000, WEB, 443, 0x02, 0), tcp_packet(f, WEB, 443, PC, 50000, 0x12, 0),
               tcp_packet(f, PC, 50000, WEB, 443, 0x10, 0), tcp_packet(f, PC, 50000, WEB, 443, 0x18, 300)]
    packets += [tcp_packet(f, WEB, 443, PC, 50000, 0x10, 1400) for _ in range(3)]
    packets += [tcp_packet(f, PC, 50000, WEB, 443, 0x10, 0),
                tcp_packet(f, LAPTOP, 50010, WEB, 80, 0x18, 200),
                tcp_packet(f, WEB, 80, LAPTOP, 50010, 0x18, 960)]
    for _ in range(2):
        packets += [udp_packet(f, PC, 53000, DNS, 53, 40), udp_packet(f, DNS, 53, PC, 53000, 120)]
    for sequence in (1, 2):
        packets += [echo(f, LAPTOP, DNS, True, sequence), echo(f, DNS, LAPTOP, False, sequence)]
    packets += [udp_packet(f, GATEWAY, 123, TIME, 123, 48), udp_packet(f, TIME, 123, GATEWAY, 123, 48)]
    return packets


def hop_lower(packet):
    if packet[0] >> 4 == 4:
        return routed(packet)
    return packet[:7] + bytes([packet[7] - 1]) + packet[8:]


def ethernet(dst_mac, src_mac, packet):
    ether_type = 0x0800 if packet[0] >> 4 == 4 else 0x86DD
    return dst_mac + src_mac + struct.pack("!H", ether_type) + packet


def captures(nat):
    """The (lan0, wan0) records of one kind of gateway."""
    lan, wan = [], []
    packets = conversation(0) + conversation(1)
    for n, p in enumerate(packets):
        stamp = n * 10000
        ident = 0x3001 + n
        fam = p.family
        original = p.make(p.src[fam], p.dst[fam], ident)
        if not p.forwarded():
            frame = (ethernet(MAC_UPSTREAM, MAC_GATEWAY_WAN, original) if p.src == GATEWAY
                     else ethernet(MAC_GATEWAY_WAN, MAC_UPSTREAM, original))
            wan.append((frame, len(frame), stamp))
            continue
        host = p.src if p.outgoing() else p.dst
        host_mac = MAC_PC if host == PC else MAC_LAPTOP
        # The uplink side of the packet: masqueraded behind the gateway's
        # IPv4 address, or as it is.
        if nat and fam == 0:
            src = GATEWAY[0] if p.outgoing() else p.src[0]
            dst = p.dst[0] if p.outgoing() else GATEWAY[0]
            uplink = p.make(src, dst, ident)
        else:
            uplink = original
        if p.outgoing():
            lan_frame = ethernet(MAC_GATEWAY_LAN, host_mac, original)
            wan_frame = ethernet(MAC_UPSTREAM, MAC_GATEWAY_WAN, hop_lower(uplink))
            lan.append((lan_frame, len(lan_frame), stamp))
            wan.append((wan_frame, len(wan_frame), stamp + COPY_DELAY_US))
        else:
            wan_frame = ethernet(MAC_GATEWAY_WAN, MAC_UPSTREAM, uplink)
            lan_frame = ethernet(host_mac, MAC_GATEWAY_LAN, hop_lower(original))
            wan.append((wan_frame, len(wan_frame), stamp))
            lan.append((lan_frame, len(lan_frame), stamp + COPY_DELAY_US))
    lan.sort(key=lambda r: r[2])
    wan.sort(key=lambda r: r[2])
    return lan, wan


def expected_counts():
    counts = [0] * 8
    for p in conversation(0) + conversation(1):
        if p.rule() is not None:
            counts[p.rule()] += len(p.make(p.src[p.family], p.dst[p.family], 0))
    return counts


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    examples = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "examples")
    golden = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "tests", "golden",
                                                                 "captures")
    for directory, prefix, nat in ((examples, "office-", True), (golden, "office_routed_", False)):
        lan, wan = captures(nat)
        write_pcap(os.path.join(directory, prefix + "lan0.pcap"), 1, lan)
        write_pcap(os.path.join(directory, prefix + "wan0.pcap"), 1, wan)
        print("%s: %slan0.pcap %d frames, %swan0.pcap %d frames" %
              (os.path.normpath(directory), prefix, len(lan), prefix, len(wan)))
    for n, count in enumerate(expected_counts()):
        print("rule %d %-42s %6d bytes" % (n, RULES[n], count))


if __name__ == "__main__":
    main()
