#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.
# Reader seeds hold a main file and, after one 0xFF byte, the file "inc" that
# the main file may INCLUDE. Run again after changing a seed; the files are
# small and kept in the repository.
set -euo pipefail
cd "$(dirname "$0")"

# seed TARGET NAME TEXT: TEXT is printf %b text (\n, \r, \xHH escapes).
seed() {
  mkdir -p "corpus/$1"
  printf '%b' "$3" > "corpus/$1/$2"
}
FF='\xff'

# --- configuration -------------------------------------------------------
seed config example '# example\nINTERFACE lo\nRULES rules.lst\nSTATFILE ferlux.stat\nSAVESTATFREQ 3600\nSTATHISTORYCOUNT 3\nRESET 010000\nPORT 5151\nMAXCLIENTS 15\n'
seed config include_args "INTERFACE lan0\nINCLUDE inc wan0 7\nPORT \$50\n${FF}INTERFACE %0 %1\nINTERFACE ppp0   %2\nRESET 12010000\n"
seed config include_quoted "INCLUDE \"inc\" \"a b\" c\r\nMAXCLIENTS -2\r\n${FF}RULES %0\r\nSTATFILE %1\r\n"
seed config include_self 'INTERFACE lan0\nINCLUDE main\n'
seed config include_self_twice 'INCLUDE main\nPORT 1\nINCLUDE main\n'
seed config include_missing_name 'PORT 80\n  INCLUDE ""\n'
seed config errors "INTERFACE lan00 99\nRESET 9a30\n${FF}PORT 80x\n"
seed config nested_failure "INCLUDE inc\nPORT 1\n${FF}INCLUDE\nSAVESTATFREQ +\$7fffffff\n"
seed config metrics 'METRICS 127.0.0.1:9469\nBIND 127.0.0.1\nMETRICS [::1]:9469\nBIND 10.1\nMETRICS :0\n'
seed config many_interfaces "$(for i in $(seq 10 26); do printf 'INTERFACE e%s\\n' "$i"; done)"
seed config ctrl_z 'PORT 81\r\n\x1aPORT x\n'
seed config long_line "PORT 1$(printf '%0300d' 0)\nRESET\n"

# --- rules list ------------------------------------------------------------
seed rules example '# rules\nRULE CALC\n  COMMENT all traffic\n  SRCADDR 0.0.0.0\n  SRCMASK 0.0.0.0\n  DSTADDR 0.0.0.0\n  DSTMASK 0.0.0.0\nEND\nRULE CALC\n  COMMENT web traffic of the office\n  INTERFACE lan0\n  SRCADDR 192.168.1.0\n  SRCMASK 255.255.255.0\n  TCP *:80,443\n  CALCHDR Y\nEND\nRULE DENY\n  COMMENT name service\n  INTERFACE WAN0\n  INTERFACE ppp0\n  UDP *:53\n  ICMP 0:8\nEND\n'
seed rules include_split "RULE calc\n  COMMENT starts here\nINCLUDE inc tcp 10.1.2.3\nrule deny\nend\n${FF}  %0 1000-2000x81\n  DSTADDR %1\n  DSTMASK 255.255.0.0\nEND\n"
seed rules ports 'RULE CALC\n  TCP -80\n  TCP 70000\n  TCP :80\n  UDP 53:1024-65535\n  TCP 80.81,82:*\nEND\n'
seed rules include_self 'RULE CALC\nEND\nINCLUDE main\n'
seed rules include_each_other "RULE CALC\nINCLUDE inc\nEND\nINCLUDE inc\n${FF}INCLUDE main\nINCLUDE inc\n"
seed rules errors "RULE CALC\n  TCP 80-80\nEND\n${FF}RULE 1 CALC\n"
seed rules bad_interface "RULE CALC\n  INTERFACE lan0\n  INTERFACE LAN0\nEND\nINCLUDE inc\n${FF}RULE CALC\n  INTERFACE eth7\nEND\n"
seed rules carried_address 'RULE CALC\n  SRCADDR 10.1.2.3\n  SRCMASK 255.255.0.0\nEND\nRULE DENY\n  COMMENT %1 kept\n  SRCMASK 255.255.255.255\n  DSTADDR 255.255.255.255\nEND\nRULE CALC\n'
seed rules comments "RULE CALC\n  COMMENT  leading space\n  COMMENT #hash %0\nEND\nINCLUDE \"inc\" \"two words\"\n${FF}RULE calc\n  comment %0\n  calchdr yes\nend\n"

# --- the check of the files: configuration, 0xFF, rules list[, 0xFF, statistics]
seed check clean "INTERFACE lan0\nINTERFACE wan0 7\nPORT 5151\n${FF}RULE CALC\n  COMMENT office\n  INTERFACE lan0\n  SRCADDR 192.168.1.0/24\n  TCP *:80,443\nEND\nRULE DENY\n  DSTMASK /0\nEND\n"
seed check three_errors "INTERFACE lan0\nINTERFAC wan0\nPORT 65536\n${FF}RULE CALC\n  SRCMASK banana\nEND\nRULE DENY\n"
seed check shadowed "INTERFACE lan0\n${FF}RULE DENY\n  COMMENT all from office\n  SRCADDR 192.168.1.0/24\nEND\nRULE CALC\n  SRCADDR 192.168.1.7/32\n  TCP *:22\nEND\nRULE CALC\n  TCP 80:\n  UDP :53\nEND\n"
seed check statistics "INTERFACE lan0\n${FF}RULE CALC\n  COMMENT a\nEND\n${FF}Period: 01/01/2024 00:00:00 - 02/01/2024 00:00:00\n\nrule 0 calc\n  Comment b\n  Bytes 12x\nend rule\n"
seed check includes "INCLUDE main\nINCLUDE /dev/zero\nINCLUDE missing\nINTERFACE\tlan0\n${FF}RULE CALC\nINCLUDE inc\nEND\n"

# --- statistics (for the fixed rules list of the fuzz targets) -------------
stat_block() {  # n kind comment bytes
  printf 'rule %s %s\\r\\n' "$1" "$2"
  [ -n "$3" ] && printf '  Comment %s\\r\\n' "$3"
  printf '  SrcAddr 0.0.0.0\\r\\n  SrcMask 0.0.0.0\\r\\n  DstAddr 0.0.0.0\\r\\n  DstMask 0.0.0.0\\r\\n'
  printf '  SrcPorts: TCP(0-65535)\\r\\n  DstPorts: TCP(80) TCP(443)\\r\\n  Bytes %s\\r\\nend rule\\r\\n' "$4"
}
period='Period: 01/03/2002 00:00:00 - 02/03/2002 00:00:00\r\n\r\n'
seed statistics complete "${period}$(stat_block 0 calc 'all traffic' 18446744073709551615)$(stat_block 1 calc 'web traffic of the office' 734003)$(stat_block 2 calc 'ping requests' 0)$(stat_block 3 deny 'name service' 12)$(stat_block 4 calc '' 5)$(stat_block 5 deny 'everything else' 99)"
seed statistics include_blocks "DATE 01/03/2002 00:00:00 - now\r\n$(stat_block 0 calc 'all traffic' 1)INCLUDE inc\r\n${FF}$(stat_block 1 calc 'other comment' 2)"
seed statistics invalid_value "${period}$(stat_block 0 calc 'all traffic' 12x)"
seed statistics fewer_blocks "${period}$(stat_block 7 calc 'all traffic' 18446744073709551616)"
seed statistics no_header 'rule 0 calc\r\n  Comment all traffic\r\n'
seed statistics include_self "${period}INCLUDE main\r\n"
seed statistics include_self_twice "${period}INCLUDE main\r\n$(stat_block 0 calc 'all traffic' 3)INCLUDE main\r\n"

# --- frames: link selector, interface, wire length (2 bytes), frame ---------
ip_tcp='\x45\x00\x00\x28\x12\x34\x40\x00\x40\x06\x00\x00\xc0\xa8\x01\x05\x0a\x01\x02\x03\x04\x00\x00\x50\x00\x00\x00\x00\x00\x00\x00\x00\x50\x02\x20\x00\x00\x00\x00\x00'
ip_udp='\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x11\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02\x80\x00\x00\x35\x00\x08\x00\x00'
ip_icmp='\x45\x00\x00\x1c\xab\xcd\x00\x00\x40\x01\x00\x00\x0a\x00\x00\x01\x0a\x00\x00\x02\x08\x00\x00\x00\x00\x01\x00\x01'
ether='\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00'
seed frame raw_tcp "\x00\x00\x00\x28${ip_tcp}"
seed frame raw_short "\x00\x01\x00\x17${ip_udp:0:92}"
seed frame ethernet_udp "\x01\x01\x00\x2a${ether}${ip_udp}"
seed frame ethernet_not_ip "\x01\x02\x00\x2a\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x86\xdd${ip_udp}"
seed frame token_ring_snap "\x02\x00\x00\x40\x10\x40\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xaa\xaa\x03\x00\x00\x00\x08\x00${ip_icmp}"
seed frame ppp_plain "\x03\x02\x00\x1d\x21${ip_icmp}"
seed frame ppp_address_control "\x04\x00\x00\x20\x7e\xff\x03\x00\x21${ip_tcp}"
seed frame ppp_escaped "\x03\x01\x00\x20\xff\x7d\x23\x00\x21${ip_udp}"
seed frame slip "\x05\x02\x00\x1d\xc0${ip_tcp}"
seed frame unknown_link "\x07\x00\x00\x28${ip_tcp}"
# IPv6 from the office 2001:db8:10::20 to 2001:db8::ff: TCP behind a
# hop-by-hop header, and a later fragment.
ip6_addresses='\x20\x01\x0d\xb8\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff'
ip6_tcp="\x60\x01\x23\x45\x00\x1c\x00\x40${ip6_addresses}\x06\x00\x01\x04\x00\x00\x00\x00\xc5\xb4\x01\xbb\x00\x00\x00\x01\x00\x00\x00\x00\x50\x02\x20\x00\x00\x00\x00\x00"
ip6_fragment="\x60\x00\x00\x00\x00\x10\x2c\x40${ip6_addresses}\x11\x00\x05\xc8\xca\xfe\x00\x01\x00\x35\x00\x35\x00\x00\x00\x00"
seed frame raw_ipv6_hop_by_hop "\x00\x00\x00\x44${ip6_tcp}"
seed frame ethernet_ipv6_fragment "\x01\x01\x00\x46\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x86\xdd${ip6_fragment}"
seed frame vlan_qinq_ipv6 "\x01\x00\x00\x4a\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x88\xa8\x00\x64\x81\x00\x00\x05\x86\xdd${ip6_tcp}"
seed frame ppp_ipv6 "\x03\x02\x00\x48\xff\x03\x00\x57${ip6_tcp}"

# --- metrics web configuration: YAML, 0xFF, a file it names ------------------
seed web_config empty ''
seed web_config users 'basic_auth_users:\n  prometheus: $2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n  "other": '"'"'$2b$04$abcdefghijklmnopqrstuuPmwPtG4.O38q16.6pKijY2q7.1K/7xu'"'"'\n'
seed web_config flow '{tls_server_config: {cert_file: inc, key_file: inc, min_version: TLS12, max_version: TLS13}, basic_auth_users: {a: b}}\n'
seed web_config faults "tls_server_config:\n  cert_file: inc\n  key_file: [x]\n  client_ca_file: ca\nbasic_auth_users:\n  - a\n${FF}-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
seed web_config anchors 'a: &x {cert_file: inc}\ntls_server_config: *x\nbasic_auth_users: !!map {? u : v}\n'
# A real certificate and its key in one file: openssl makes a new pair on
# every run, which only changes the seed's bytes.
pair="$(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout - \
  -subj /CN=localhost -days 1 2>/dev/null)"
seed web_config tls_pair "tls_server_config:\n  cert_file: inc\n  key_file: ./inc\n  min_version: TLS13\n${FF}${pair}\n"

# --- server command lines ----------------------------------------------------
seed command all_commands 'RULES\r\nCOMMENTS\r\nSTAT\r\nSTATE\r\nQUIT\r\n'
seed command filters 'rules comment *OFFICE*\r\nc number 0 - 3 , 5\r\nS NUMBER 1,2-4\r\nstat comment ?ing*\r\n\r\n'
seed command bad_filter 'STAT NUMBER 1-\r\n'
seed command bad_keyword 'RULES COLOR red\r\n'
seed command unknown 'HELLO\r\n'
seed command masks 'RULES COMMENT **\r\nRULES COMMENT *E*E*\r\nCOMMENTS COMMENT ????\r\nSTAT NUMBER 2147483647-4294967295\r\n'

# --- line assembly: (receive size, bytes)... ---------------------------------
seed line_assembler two_lines '\x07RULES\r\n\x06STAT\r\n'
seed line_assembler split_crlf '\x05RULES\r\x01\nSTATE\x02\r\n'
seed line_assembler quit '\x0cSTAT\r\nQUIT\r\n\x06RULES\r\n'
seed line_assembler lone_cr_lf '\x0aA\rB\nC\r\r\n\x01\n'
seed line_assembler overflow "$(for i in 1 2 3 4 5; do printf '\\x3f'; printf 'x%.0s' $(seq 63); done)"
