"""Captures, from inside a segment's hub namespace, the TCP streams one host
opens to another's port until a line "stop" comes on stdin (or the time is
up), and prints the lines of each: one JSON object {"streams": [[...], ...]}
in the order they opened. A test host's tool only: what a hostile host on a
shared segment could see.

usage: tcp_sniff.py SRC DST DPORT SECONDS"""

import json
import select
import socket
import struct
import sys
import time


def main():
    src, dst, dport, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    src_b, dst_b = socket.inet_aton(src), socket.inet_aton(dst)
    streams = {}  # source port -> {seq: payload}, in the order they opened
    end = time.monotonic() + seconds
    print("sniffing", flush=True)
    while time.monotonic() < end:
        ready, _, _ = select.select([s, sys.stdin], [], [], 0.2)
        if sys.stdin in ready and sys.stdin.readline().strip() in ("stop", ""):
            break
        if s not in ready:
            continue
        frame = s.recv(65536)
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 6 or ip[12:16] != src_b or ip[16:20] != dst_b:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, port, seq = struct.unpack("!HHI", tcp[:8])
        payload = tcp[(tcp[12] >> 4) * 4:]
        if port == dport and payload:
            streams.setdefault(sport, {})[seq] = payload
    out = []
    for segments in streams.values():
        data = b"".join(segments[k] for k in sorted(segments))
        out.append([line.decode(errors="replace") for line in data.split(b"\n") if line])
    print(json.dumps({"streams": out}), flush=True)


if __name__ == "__main__":
    main()
