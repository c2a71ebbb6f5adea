"""Prints the first datagram that reaches UDP 53320 on the discovery group
(224.0.0.167) as hex, or nothing after the given seconds. Run inside a test
namespace: `python3 quick_beacon_listen.py <seconds>`."""

import socket
import struct
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 53320))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("224.0.0.167"),
                                                                         socket.inet_aton("0.0.0.0")))
sock.settimeout(float(sys.argv[1]))
try:
    data, _ = sock.recvfrom(2048)
    print(data.hex(), flush=True)
except socket.timeout:
    pass
