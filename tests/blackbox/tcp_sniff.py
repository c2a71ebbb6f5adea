"""Captures, from inside a segment's hub namespace, the first TCP stream one
host opens to another's port, and prints its lines once one holds MARKER
(or the time is up): one JSON object {"lines": [...]}. A test host's tool
only: what a hostile host on a shared segment could see.

usage: tcp_sniff.py SRC DST DPORT SECONDS MARKER"""

import json
import socket
import struct
import sys
import time


def main():
    src, dst, dport, seconds, marker = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.settimeout(0.2)
    src_b, dst_b = socket.inet_aton(src), socket.inet_aton(dst)
    stream_port = None
    segments = {}  # seq -> payload
    end = time.monotonic() + seconds
    print("sniffing", flush=True)
    while time.monotonic() < end:
        try:
            frame = s.recv(65536)
        except socket.timeout:
            continue
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 6 or ip[12:16] != src_b or ip[16:20] != dst_b:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, port, seq = struct.unpack("!HHI", tcp[:8])
        if port != dport:
            continue
        payload = tcp[(tcp[12] >> 4) * 4:]
        if not payload:
            continue
        if stream_port is None:
            stream_port = sport
        if sport != stream_port:
            continue
        segments[seq] = payload
        data = b"".join(segments[k] for k in sorted(segments))
        at = data.find(marker.encode())
        if at >= 0 and data.find(b"\n", at) >= 0:
            break
    data = b"".join(segments[k] for k in sorted(segments))
    lines = [line.decode(errors="replace") for line in data.split(b"\n") if line]
    print(json.dumps({"lines": lines}), flush=True)


if __name__ == "__main__":
    main()
