#!/usr/bin/env python3
"""Counts a capture against a rules list with tshark's reading of the frames,
independently of ferlux: one line "rule N BYTES" per rule.

tshark (without reassembly) gives the fields of every frame; the rules are
read here from the list (the subset the test lists use: networks in prefix
form or with a mask, port lists, CALCHDR, comments, calc and deny) and
walked in order for each frame, as the service is documented to: a rule
counts a packet of its own family whose addresses lie in its networks and
whose ports fit its lists (a fragment with a non-zero offset has no ports;
ICMP lines take ICMPv6 in IPv6 rules, the code as source port and the type
as destination port), the frame length with CALCHDR and the IP length
(IPv4 total length, 40 plus the IPv6 payload length) without, and the first
deny rule that counts ends the walk. A frame counts only when tshark found
its transport header (or it is a later fragment) behind at most two VLAN
tags.

Usage: tools/mixed_sums.py RULES CAPTURE > SUMS
"""
import ipaddress
import subprocess
import sys

FIELDS = [
    "frame.len", "vlan.id", "ieee8021ad.id", "ip.src", "ip.dst", "ip.len", "ip.proto", "ip.frag_offset",
    "ipv6.src", "ipv6.dst", "ipv6.plen", "ipv6.fraghdr.offset", "ipv6.fraghdr.nxt", "tcp.srcport",
    "tcp.dstport", "udp.srcport", "udp.dstport", "icmp.type", "icmp.code", "icmpv6.type",
    "icmpv6.code",
]


def port_items(text):
    items = []
    for item in text.replace(".", ",").split(","):
        item = item.strip()
        if item == "*":
            items.append((0, 65535))
        elif "-" in item:
            first, last = item.split("-")
            items.append((int(first or 0), int(last)))
        else:
            items.append((int(item or 0), int(item or 0)))
    return items


def read_rules(path):
    rules, rule = [], None
    values = {"SRCADDR": None, "DSTADDR": None, "SRCMASK": None, "DSTMASK": None}
    for raw in open(path):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        keyword, _, value = line.partition(" ")
        keyword = keyword.upper()
        if keyword == "RULE":
            rule = {"calc": value.upper() == "CALC", "calchdr": False, "src": [], "dst": []}
        elif keyword in values:
            address, _, prefix = value.partition("/")
            if keyword.endswith("ADDR"):
                values[keyword] = address
                if prefix:
                    values[keyword[:3] + "MASK"] = "/" + prefix
            else:
                values[keyword] = value
        elif keyword in ("TCP", "UDP", "ICMP"):
            src, _, dst = value.partition(":")
            rule["src"] += [(keyword, a, b) for a, b in port_items(src)]
            if dst:
                rule["dst"] += [(keyword, a, b) for a, b in port_items(dst)]
        elif keyword == "CALCHDR":
            rule["calchdr"] = value[:1] in ("1", "Y", "y")
        elif keyword == "END":
            for side in ("SRC", "DST"):
                mask = values[side + "MASK"]
                mask = mask[1:] if mask.startswith("/") else mask
                rule[side.lower() + "_net"] = ipaddress.ip_network(
                    "%s/%s" % (values[side + "ADDR"], mask), strict=False)
            rules.append(rule)
    return rules


def fits(ports, protocol, port):
    if not ports:
        return True
    return any(p == protocol and first <= port <= last for p, first, last in ports)


def frames(capture):
    command = ["tshark", "-r", capture, "-o", "ip.defragment:FALSE", "-o",
               "ipv6.defragment:FALSE", "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a"]
    for field in FIELDS:
        command += ["-e", field]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        yield dict(zip(FIELDS, line.split("\t")))


def packet_of(f):
    """(family, src, dst, ip length, protocol name, source port, destination
    port) or None when the service does not decode the frame."""
    first = lambda name: f[name].split(",")[0]  # noqa: E731 (the outer header)
    tags = [t for t in f["vlan.id"].split(",") + f["ieee8021ad.id"].split(",") if t]
    if len(tags) > 2:
        return None
    if f["ipv6.src"]:
        family, src, dst = 6, first("ipv6.src"), first("ipv6.dst")
        length = 40 + int(first("ipv6.plen"))
        later = f["ipv6.fraghdr.offset"] not in ("", "0")
        icmp_type, icmp_code = f["icmpv6.type"], f["icmpv6.code"]
    elif f["ip.src"]:
        family, src, dst = 4, first("ip.src"), first("ip.dst")
        length = int(first("ip.len"))
        later = first("ip.frag_offset") not in ("", "0")
        icmp_type, icmp_code = f["icmp.type"], f["icmp.code"]
    else:
        return None
    if later:
        if family == 6:
            protocol = {"6": "TCP", "17": "UDP", "58": "ICMP"}.get(f["ipv6.fraghdr.nxt"], "")
        else:
            protocol = {"6": "TCP", "17": "UDP", "1": "ICMP"}.get(first("ip.proto"), "")
        return family, src, dst, length, protocol, 0, 0
    if f["tcp.srcport"]:
        return family, src, dst, length, "TCP", int(f["tcp.srcport"]), int(f["tcp.dstport"])
    if f["udp.srcport"]:
        return family, src, dst, length, "UDP", int(f["udp.srcport"]), int(f["udp.dstport"])
    if icmp_type:
        return family, src, dst, length, "ICMP", int(icmp_code.split(",")[0]), int(
            icmp_type.split(",")[0])
    return None


def main():
    rules = read_rules(sys.argv[1])
    sums = [0] * len(rules)
    for f in frames(sys.argv[2]):
        packet = packet_of(f)
        if packet is None:
            continue
        family, src, dst, length, protocol, sport, dport = packet
        for n, rule in enumerate(rules):
            if rule["src_net"].version != family:
                continue
            if ipaddress.ip_address(src) not in rule["src_net"]:
                continue
            if ipaddress.ip_address(dst) not in rule["dst_net"]:
                continue
            if not fits(rule["src"], protocol, sport) or not fits(rule["dst"], protocol, dport):
                continue
            sums[n] += int(f["frame.len"]) if rule["calchdr"] else length
            if not rule["calc"]:
                break
    for n, total in enumerate(sums):
        print("rule %d %d" % (n, total))


if __name__ == "__main__":
    main()
