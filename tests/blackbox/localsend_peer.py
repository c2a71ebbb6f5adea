"""A LocalSend v2 style peer written from the public protocol's multicast
announce: it joins 224.0.0.167 on UDP 53317, lists every announce it hears
as a device (alias, fingerprint, port, protocol, deviceType), and sends
announces of its own. Run inside a test network namespace:
    localsend_peer.py '<json plan>'
The plan: {"local": "<this host's address>", "listen_s": <seconds>,
"send": [{"json": <object>, "to": "multicast"|"<ip>", "after_s": <seconds>}]}.
Prints one JSON object: {"heard": [{"from": ip, "raw": text, "device": {...}}]}."""

import json
import socket
import struct
import sys
import time

GROUP = "224.0.0.167"
PORT = 53317


def open_socket(local):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(local)))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.settimeout(0.1)
    return s


def as_device(obj):
    """A LocalSend v2 client's view of an announce: the members it needs."""
    if not isinstance(obj, dict):
        return None
    try:
        return {
            "alias": str(obj["alias"]),
            "fingerprint": str(obj["fingerprint"]),
            "port": int(obj["port"]),
            "protocol": str(obj["protocol"]),
            "deviceType": obj.get("deviceType"),
            "announce": bool(obj.get("announce", False)),
        }
    except (KeyError, ValueError, TypeError):
        return None


def main():
    plan = json.loads(sys.argv[1])
    s = open_socket(plan["local"])
    start = time.monotonic()
    pending = sorted(plan.get("send", []), key=lambda x: x.get("after_s", 0))
    heard = []
    end = start + float(plan.get("listen_s", 0))
    while time.monotonic() < end or pending:
        now = time.monotonic() - start
        while pending and pending[0].get("after_s", 0) <= now:
            step = pending.pop(0)
            data = json.dumps(step["json"], separators=(",", ":")).encode()
            to = GROUP if step["to"] == "multicast" else step["to"]
            s.sendto(data, (to, PORT))
        if time.monotonic() >= end and not pending:
            break
        try:
            data, (src, _port) = s.recvfrom(65536)
        except socket.timeout:
            continue
        if src == plan["local"]:
            continue
        text = data.decode("utf-8", "replace")
        try:
            obj = json.loads(text)
        except ValueError:
            obj = None
        heard.append({"from": src, "raw": text, "device": as_device(obj)})
    print(json.dumps({"heard": heard}))


if __name__ == "__main__":
    main()
