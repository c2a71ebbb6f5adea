"""A LocalSend v2 style peer written from the public protocol: the multicast
announce on 224.0.0.167 / UDP 53317, and the HTTPS routes under
/api/localsend/v2 with self-signed certificates pinned by the announced
fingerprint (the SHA-256 of the certificate). Run inside a test network
namespace, in one of two ways.

    localsend_peer.py '<json plan>'
Listens and announces. The plan: {"local": "<this host's address>",
"listen_s": <seconds>, "send": [{"json": <object>, "to": "multicast"|"<ip>",
"after_s": <seconds>}]}. Prints one JSON object: {"heard": [{"from": ip,
"to": ip, "raw": text, "device": {...}}]}.

    localsend_peer.py client '<json plan>'
A LocalSend v2 client that wants to send a file. The plan: {"local": ip,
"alias": text, "peer": ip, "wait_s": s, "max_s": s, "max_rounds": n,
"payload": the file's text}. It serves HTTPS on TCP 53317 (to take the
"/register" answers its announce may draw), announces itself every
second, and lists every announce it hears. Once an https announce from
`peer` is heard it prints {"event": "found", ...}. A "go" line on stdin
then starts rounds, one after another (at most max_rounds), of the
sender's requests to that peer's announced port, one TLS connection each,
the fingerprint checked before any byte is sent: GET /info, POST
/register, POST /prepare-upload (a LocalSend body), POST /upload (the
file's raw bytes, with made-up ids) and POST /cancel; each round prints
{"event": "round", "start", "end", "answers"}, each answer with its own
"start" and "end". A "stop" line, the end of
stdin or max_s ends it with {"event": "done", "heard": [...], "served":
[...]}, `served` being every connection its own server took."""

import datetime
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid

GROUP = "224.0.0.167"
PORT = 53317
PREFIX = "/api/localsend/v2"
IP_PKTINFO = 8  # Linux; the socket module does not name it everywhere
IO_S = 10
ROUND_GAP_S = 0.05


def open_socket(local):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(local)))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.settimeout(0.1)
    return s


def receive(s):
    """(bytes, source address, destination address) or None at the time-out.
    The destination tells a group datagram from one sent to this host."""
    try:
        data, anc, _flags, (src, _port) = s.recvmsg(65536, socket.CMSG_SPACE(12))
    except socket.timeout:
        return None
    dst = None
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
            dst = socket.inet_ntoa(value[8:12])
    return data, src, dst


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


def heard_entry(data, src, dst):
    text = data.decode("utf-8", "replace")
    try:
        obj = json.loads(text)
    except ValueError:
        obj = None
    return {"from": src, "to": dst, "at": time.monotonic(), "raw": text, "device": as_device(obj)}


def announce_mode(plan):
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
        got = receive(s)
        if got is None or got[1] == plan["local"]:
            continue
        heard.append(heard_entry(*got))
    print(json.dumps({"heard": heard}))


# --- the client ---------------------------------------------------------


def self_signed(directory):
    """A fresh self-signed certificate as LocalSend makes one: (cert path,
    key path, fingerprint = SHA-256 of the DER certificate in hex)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "LocalSend User")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path, hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def serve_https(local, cert_path, key_path, served, stop):
    """Our own HTTPS server on TCP 53317: records whoever connects and what
    they asked, and answers every request with our device info."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    lst = socket.create_server((local, PORT))
    lst.settimeout(0.1)
    while not stop.is_set():
        try:
            raw, (src, _port) = lst.accept()
        except socket.timeout:
            continue
        entry = {"from": src, "at": time.monotonic(), "request": None}
        served.append(entry)
        try:
            raw.settimeout(IO_S)
            with ctx.wrap_socket(raw, server_side=True) as conn:
                head = read_head(conn)
                entry["request"] = head.split(b"\r\n", 1)[0].decode("utf-8", "replace")
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (OSError, ValueError) as e:
            entry["error"] = str(e)
    lst.close()


def read_head(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            raise ValueError("closed before the end of the head")
        buf += chunk
        if len(buf) > 65536:
            raise ValueError("head too large")
    return buf


def exchange(peer, port, fingerprint, method, target, body=b""):
    """One request on its own TLS connection to a self-signed peer pinned by
    `fingerprint`: {"status", "head", "body", "cert_fp"}; no request is
    sent when the certificate does not match the announce."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # self-signed: the fingerprint is the check
    with socket.create_connection((peer, port), timeout=IO_S) as raw:
        with ctx.wrap_socket(raw) as conn:
            cert_fp = hashlib.sha256(conn.getpeercert(binary_form=True)).hexdigest()
            if cert_fp != fingerprint.lower():
                return {"status": None, "head": None, "body": None, "cert_fp": cert_fp}
            conn.sendall((f"{method} {target} HTTP/1.1\r\nHost: {peer}:{port}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                          "Connection: close\r\n\r\n").encode() + body)
            buf = read_head(conn)
            head, _, rest = buf.partition(b"\r\n\r\n")
            head = head.decode("utf-8", "replace")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(rest) < length:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                rest += chunk
            return {"status": int(head.split(" ")[1]), "head": head,
                    "body": rest[:length].decode("utf-8", "replace"), "cert_fp": cert_fp}


def one_round(peer, device, me, payload):
    """The requests a LocalSend v2 sender makes, in order, each recorded
    under its name."""
    port, fp = device["port"], device["fingerprint"]
    info = {"alias": me["alias"], "version": "2.0", "deviceModel": "Linux", "deviceType": "desktop",
            "fingerprint": me["fingerprint"], "port": PORT, "protocol": "https", "download": False}
    file_id = "f1"
    prepare = {"info": info, "files": {file_id: {
        "id": file_id, "fileName": "hello.txt", "size": len(payload), "fileType": "text/plain",
        "sha256": hashlib.sha256(payload).hexdigest(), "preview": None}}}
    session, token = str(uuid.uuid4()), os.urandom(16).hex()
    steps = [
        ("info", "GET", f"{PREFIX}/info?fingerprint={me['fingerprint']}", b""),
        ("register", "POST", f"{PREFIX}/register", json.dumps(info).encode()),
        ("prepare-upload", "POST", f"{PREFIX}/prepare-upload", json.dumps(prepare).encode()),
        ("upload", "POST", f"{PREFIX}/upload?sessionId={session}&fileId={file_id}&token={token}", payload),
        ("cancel", "POST", f"{PREFIX}/cancel?sessionId={session}", b""),
    ]
    out = {"start": time.monotonic(), "answers": {}}
    for name, method, target, body in steps:
        began = time.monotonic()
        try:
            answer = exchange(peer, port, fp, method, target, body)
        except (OSError, ValueError) as e:
            answer = {"error": str(e)}
        out["answers"][name] = {**answer, "start": began, "end": time.monotonic()}
    out["end"] = time.monotonic()
    return out


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def client_mode(plan):
    local, peer = plan["local"], plan["peer"]
    workdir = tempfile.mkdtemp(prefix="localsend-peer-")
    cert_path, key_path, fingerprint = self_signed(workdir)
    me = {"alias": plan.get("alias", "LocalSend client"), "fingerprint": fingerprint}
    announce = json.dumps({"alias": me["alias"], "version": "2.0", "deviceModel": "Linux", "deviceType": "desktop",
                           "fingerprint": fingerprint, "port": PORT, "protocol": "https", "download": False,
                           "announce": True}, separators=(",", ":")).encode()
    stop = threading.Event()
    served, heard, lines = [], [], []
    server = threading.Thread(target=serve_https, args=(local, cert_path, key_path, served, stop), daemon=True)
    server.start()

    def read_stdin():
        for line in sys.stdin:
            lines.append(line.strip())
        lines.append("stop")

    threading.Thread(target=read_stdin, daemon=True).start()
    s = open_socket(local)
    start = time.monotonic()
    end = start + float(plan.get("max_s", 60))
    wait_until = start + float(plan.get("wait_s", 10))
    next_announce = start
    found = None
    going, rounds, max_rounds = False, 0, int(plan.get("max_rounds", 100))
    payload = plan.get("payload", "hello\n").encode()
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_announce:
            s.sendto(announce, (GROUP, PORT))
            next_announce = now + 1.0
        got = receive(s)
        if got is not None and got[1] != local:
            entry = heard_entry(*got)
            heard.append(entry)
            dev = entry["device"]
            if found is None and entry["from"] == peer and dev and dev["protocol"] == "https":
                found = dev
                emit({"event": "found", "device": dev, "raw": entry["raw"], "own_fingerprint": fingerprint})
        if found is None and time.monotonic() >= wait_until:
            emit({"event": "not-found"})
            break
        while lines:
            order = lines.pop(0)
            if order == "go" and found is not None:
                going = True
            elif order == "stop":
                end = 0
        if going and rounds < max_rounds and time.monotonic() < end:
            rounds += 1
            emit({"event": "round", **one_round(peer, found, me, payload)})
            time.sleep(ROUND_GAP_S)
    stop.set()
    server.join(timeout=IO_S)
    emit({"event": "done", "heard": heard, "served": served})


def main():
    if sys.argv[1] == "client":
        client_mode(json.loads(sys.argv[2]))
    else:
        announce_mode(json.loads(sys.argv[1]))


if __name__ == "__main__":
    main()
