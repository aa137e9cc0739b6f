#!/usr/bin/env python3
"""Writes the captures of mixed IPv4 and IPv6 traffic into tests/golden/captures/.

mixed.pcap (Ethernet) holds the office's traffic of both families: TCP, UDP
and ICMPv6 over IPv6 with every extension header (hop-by-hop, routing,
fragment, destination options, authentication), the fragments of one IPv6
and one IPv4 datagram whose later fragments begin with bytes that look like
ports, frames with one VLAN tag and with two (802.1ad and 0x9100), and two
frames that are not decoded: an IPv6 packet whose extension header runs past
its end, and one with three VLAN tags.

mixed_raw, mixed_sll, mixed_sll2, mixed_null, mixed_loop and mixed_ppp hold
the plain IPv6 and IPv4 packets of mixed.pcap behind the other link headers
that carry IPv6. routed6_lan.pcap and routed6_wan.pcap are the two sides of a
router: each IPv6 packet crosses it once (a hop lower on the uplink), and
besides that two distinct packets with the same addresses and length go
out.

Usage: tools/make_mixed_pcap.py [directory]
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_golden_captures import ethernet, write_pcap  # noqa: E402
from make_sample_pcap import checksum, icmp_echo, tcp, udp  # noqa: E402

OFFICE = "2001:db8:10::20"
OFFICE2 = "2001:db8:10:1::5"
WEB = "2001:db8:99::7"
DNS = "2001:db8:53::53"
LAN4 = "192.168.1.10"
WEB4 = "198.51.100.7"
DNS4 = "203.0.113.53"

HOP_BY_HOP, ROUTING, FRAGMENT, AUTHENTICATION, DESTINATION = 0, 43, 44, 51, 60
TCP, UDP, ICMPV6 = 6, 17, 58


def pseudo6(src, dst, next_header, length):
    return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            struct.pack("!IxxxB", length, next_header))


def tcp6(src, sport, dst, dport, payload_length, seq=1):
    payload = bytes((i * 5) & 0xFF for i in range(payload_length))
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, 1, 0x50, 0x18, 64240, 0, 0) + payload
    sum_ = checksum(pseudo6(src, dst, TCP, len(segment)) + segment)
    return segment[:16] + struct.pack("!H", sum_) + segment[18:]


def udp6(src, sport, dst, dport, payload_length):
    payload = bytes((i * 3 + 1) & 0xFF for i in range(payload_length))
    datagram = struct.pack("!HHHH", sport, dport, 8 + payload_length, 0) + payload
    sum_ = checksum(pseudo6(src, dst, UDP, len(datagram)) + datagram) or 0xFFFF
    return datagram[:6] + struct.pack("!H", sum_) + datagram[8:]


def icmp6_echo(src, dst, icmp_type, sequence):
    body = struct.pack("!BBHHH", icmp_type, 0, 0, 0x6666, sequence) + bytes(range(32))
    sum_ = checksum(pseudo6(src, dst, ICMPV6, len(body)) + body)
    return body[:2] + struct.pack("!H", sum_) + body[4:]


def ipv6(src, dst, next_header, payload, hop_limit=64, flow=0x12345, traffic_class=0):
    first = 6 << 28 | traffic_class << 20 | flow
    return (struct.pack("!IHBB", first, len(payload), next_header, hop_limit) +
            socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            payload)


def options_header(next_header, units=0):
    """Hop-by-hop or destination options: PadN filling 8 + 8 * units bytes."""
    pad = 8 + 8 * units - 2
    return struct.pack("!BB", next_header, units) + struct.pack("!BB", 1, pad - 2) + bytes(pad - 2)


def routing_header(next_header):
    """Type 0 routing header with one address (24 bytes)."""
    return (struct.pack("!BBBBI", next_header, 2, 0, 1, 0) +
            socket.inet_pton(socket.AF_INET6, "2001:db8:ffff::1"))


def auth_header(next_header):
    """Authentication header with a 12-byte check value (24 bytes)."""
    return struct.pack("!BBHII", next_header, 4, 0, 0x100, 7) + bytes(12)


def fragment_header(next_header, offset, more, ident):
    return struct.pack("!BBHI", next_header, 0, offset << 3 | int(more), ident)


def ipv4_fragment(src, dst, protocol, data, ident, offset, more):
    total = 20 + len(data)
    flags = (0x2000 if more else 0) | offset
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, ident, flags, 64, protocol, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + data


def vlan(tags, ether_type, packet):
    mac = bytes.fromhex("020000000001") + bytes.fromhex("02000000000a")
    tagged = b"".join(struct.pack("!HH", tpid, vid) for tpid, vid in tags)
    return mac + tagged + struct.pack("!H", ether_type) + packet


def plain_ipv6():
    """IPv6 packets without extension headers."""
    return [
        ipv6(OFFICE, WEB, TCP, tcp6(OFFICE, 50612, WEB, 443, 300)),
        ipv6(WEB, OFFICE, TCP, tcp6(WEB, 443, OFFICE, 50612, 1200), flow=0x54321),
        ipv6(OFFICE2, WEB, TCP, tcp6(OFFICE2, 50700, WEB, 80, 100)),
        ipv6(OFFICE, DNS, UDP, udp6(OFFICE, 53000, DNS, 53, 40)),
        ipv6(DNS, OFFICE, UDP, udp6(DNS, 53, OFFICE, 53000, 160)),
        ipv6(OFFICE2, DNS, ICMPV6, icmp6_echo(OFFICE2, DNS, 128, 1)),
        ipv6(DNS, OFFICE2, ICMPV6, icmp6_echo(DNS, OFFICE2, 129, 1)),
    ]


def plain_ipv4():
    return [
        tcp(LAN4, 50000, WEB4, 443, 0x18, 1001, 5001, 300, 0x5001),
        tcp(WEB4, 443, LAN4, 50000, 0x10, 5001, 1301, 1200, 0x5002),
        udp(LAN4, 53000, DNS4, 53, 40, 0x5003),
        icmp_echo(LAN4, DNS4, 8, 0x4242, 1, 0x5004),
    ]


def with_extensions():
    """IPv6 packets behind each extension header, and all of them at once."""
    return [
        ipv6(OFFICE, DNS, HOP_BY_HOP,
             options_header(UDP) + udp6(OFFICE, 53001, DNS, 53, 30)),
        ipv6(OFFICE, WEB, ROUTING, routing_header(TCP) + tcp6(OFFICE, 50613, WEB, 443, 64)),
        ipv6(WEB, OFFICE, DESTINATION,
             options_header(TCP, 1) + tcp6(WEB, 443, OFFICE, 50613, 500)),
        ipv6(OFFICE2, DNS, AUTHENTICATION, auth_header(UDP) + udp6(OFFICE2, 53002, DNS, 53, 20)),
        ipv6(OFFICE, WEB, HOP_BY_HOP,
             options_header(ROUTING) + routing_header(DESTINATION) + options_header(TCP) +
             tcp6(OFFICE, 50614, WEB, 443, 10)),
    ]


def fragments():
    """One IPv6 and one IPv4 datagram to port 53 in two fragments each; the
    later fragments begin with 0x0035 0x0035, which a decoder that read ports
    there would take for port 53."""
    datagram = udp6(OFFICE, 53003, DNS, 53, 1600)
    later = struct.pack("!HH", 53, 53) + datagram[1232 + 4:]
    first6 = ipv6(OFFICE, DNS, FRAGMENT,
                  fragment_header(UDP, 0, True, 0xCAFE0001) + datagram[:1232])
    later6 = ipv6(OFFICE, DNS, FRAGMENT, fragment_header(UDP, 154, False, 0xCAFE0001) + later)
    datagram4 = udp(LAN4, 53004, DNS4, 53, 1600, 0x6001)[20:]
    first4 = ipv4_fragment(LAN4, DNS4, UDP, datagram4[:1480], 0x6001, 0, True)
    later4 = ipv4_fragment(LAN4, DNS4, UDP, struct.pack("!HH", 53, 53) + datagram4[1484:],
                           0x6001, 185, False)
    return [first6, later6, first4, later4]


def mixed_records():
    frames = [ethernet(p, 0x86DD) for p in plain_ipv6()]
    frames += [ethernet(p) for p in plain_ipv4()]
    frames += [ethernet(p, 0x86DD) for p in with_extensions()]
    frames += [ethernet(p, 0x86DD if p[0] >> 4 == 6 else 0x0800) for p in fragments()]
    frames.append(vlan([(0x8100, 5)], 0x0800, plain_ipv4()[0]))
    frames.append(vlan([(0x8100, 6)], 0x86DD, plain_ipv6()[0]))
    frames.append(vlan([(0x88A8, 100), (0x8100, 5)], 0x86DD, plain_ipv6()[3]))
    frames.append(vlan([(0x9100, 100), (0x8100, 5)], 0x0800, plain_ipv4()[2]))
    # Not decoded: three tags, and a destination options header longer than
    # the packet.
    frames.append(vlan([(0x88A8, 1), (0x8100, 2), (0x8100, 3)], 0x0800, plain_ipv4()[1]))
    frames.append(ethernet(ipv6(OFFICE, WEB, DESTINATION, struct.pack("!BB", TCP, 8) + bytes(14)),
                           0x86DD))
    return [(f, len(f)) for f in frames]


def link_frames(dlt, packets):
    version = lambda p: p[0] >> 4  # noqa: E731
    if dlt == 101:  # raw IP
        return list(packets)
    if dlt == 113:  # Linux cooked v1
        return [struct.pack("!HHH8sH", 0, 1, 6, bytes(8), 0x86DD if version(p) == 6 else 0x0800)
                + p for p in packets]
    if dlt == 276:  # Linux cooked v2
        return [struct.pack("!HHIHBB8s", 0x86DD if version(p) == 6 else 0x0800, 0, 2, 1, 0, 6,
                            bytes(8)) + p for p in packets]
    if dlt == 0:  # BSD loopback, host byte order: AF_INET6 of Linux (10) and of FreeBSD (28)
        return [struct.pack("<I", (10, 28)[n % 2] if version(p) == 6 else 2) + p
                for n, p in enumerate(packets)]
    if dlt == 108:  # OpenBSD loopback, network byte order: AF_INET6 24, and Darwin's 30
        return [struct.pack("!I", (24, 30)[n % 2] if version(p) == 6 else 2) + p
                for n, p in enumerate(packets)]
    if dlt == 9:  # PPP with address and control; IPv6 is 0x0057
        return [(b"\xff\x03\x00\x57" if version(p) == 6 else b"\xff\x03\x00\x21") + p
                for p in packets]
    raise ValueError(dlt)


def routed():
    """Both sides of a router: the IPv6 packets seen on the office side, then
    on the uplink with the hop limit one lower and another traffic class;
    and two packets that share addresses, length and flow label but not
    their payload."""
    lan, wan = [], []
    for packet in plain_ipv6()[:5]:
        lan.append(packet)
        wan.append(packet[:1] + bytes([packet[1] | 0xA0]) + packet[2:7] + bytes([packet[7] - 1]) +
                   packet[8:])
    lan.append(ipv6(OFFICE, DNS, UDP, udp6(OFFICE, 53010, DNS, 53, 40)))
    lan.append(ipv6(OFFICE, DNS, UDP, udp6(OFFICE, 53011, DNS, 53, 40)))
    return lan, wan


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "golden",
                                                                  "captures")
    os.makedirs(directory, exist_ok=True)
    write_pcap(os.path.join(directory, "mixed.pcap"), 1, mixed_records())
    packets = plain_ipv6() + plain_ipv4()
    names = {101: "mixed_raw", 113: "mixed_sll", 276: "mixed_sll2", 0: "mixed_null",
             108: "mixed_loop", 9: "mixed_ppp"}
    for dlt, name in names.items():
        write_pcap(os.path.join(directory, name + ".pcap"), dlt,
                   [(f, len(f)) for f in link_frames(dlt, packets)])
    lan, wan = routed()
    # The uplink copy a little later than the original.
    write_pcap(os.path.join(directory, "routed6_lan.pcap"), 1,
               [(ethernet(p, 0x86DD), len(p) + 14) for p in lan])
    write_pcap(os.path.join(directory, "routed6_wan.pcap"), 1,
               [(ethernet(p, 0x86DD), len(p) + 14) for p in wan], delay_us=300)
    print("wrote %d captures to %s" % (len(names) + 3, os.path.normpath(directory)))


if __name__ == "__main__":
    main()
