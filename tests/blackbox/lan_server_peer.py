"""Drives `pnctl lan-serve` (the data-plane server) from the outside: starts it,
sends registry orders, collects its upload events; and speaks to it as an
independent uploader would, over plain Python TLS sockets with raw HTTP/1.1
bytes and block frames sealed with python3-cryptography."""

import base64
import hashlib
import json
import os
import queue
import socket
import ssl
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from lan_data_fixture import file_key, merkle_root

PREFIX = "/api/localsend/v2"
WAIT = 60


class Server:
    def __init__(self, pnctl_path, *args):
        self.proc = subprocess.Popen([pnctl_path, "lan-serve", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        first = self.proc.stdout.readline()
        if not first:
            raise AssertionError(f"lan-serve did not start: {self.proc.stderr.read().decode(errors='replace')}")
        info = json.loads(first)
        self.port, self.fingerprint, self.download_dir = info["port"], info["fingerprint"], info["download_dir"]
        self.events = queue.Queue()
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            (self.replies if "reply" in msg else self.events).put(msg)

    def order(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=WAIT)
        assert reply["reply"] != "error", reply
        return reply

    def wait_event(self, kind, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            msg = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            if msg["event"] == kind:
                return msg

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
        return self.proc.returncode


def tls_connect(port, **ctx_args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for k, v in ctx_args.items():
        setattr(ctx, k, v)
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    return ctx.wrap_socket(raw)


def read_response(sock):
    """(status, head text, body bytes), or None when the server closed first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        try:
            got = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, BrokenPipeError):
            got = b""
        if not got:
            return None
        buf += got
    head, body = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        got = sock.recv(65536)
        if not got:
            return None
        body += got
    return int(head.split(b" ")[1]), head.decode(), body[:length]


def closed_without_answer(sock):
    """True when the server closes the connection without sending anything."""
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError, BrokenPipeError):
        return True


def request(sock, method, path, body=b"", extra=""):
    sock.sendall(f"{method} {path} HTTP/1.1\r\nContent-Length: {len(body)}\r\n{extra}\r\n".encode() + body)
    return read_response(sock)


class Upload:
    """One session and its files, sealed as the system's sender seals them."""

    def __init__(self, transfer_key=None):
        self.session_id = os.urandom(16)
        self.transfer_key = transfer_key or os.urandom(32)
        self.eph = os.urandom(32)

    @property
    def sid(self):
        return self.session_id.hex()

    def describe(self, path, block_size):
        hashes, whole = [], hashlib.sha256()
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            while True:
                block = f.read(block_size)
                if not block:
                    break
                hashes.append(hashlib.sha256(block).digest())
                whole.update(block)
        return {
            "file_id": os.urandom(16).hex(), "file_name": os.path.basename(path), "size": size,
            "sha256": whole.hexdigest(), "merkle_root": merkle_root(hashes).hex(),
            "block_hashes": [h.hex() for h in hashes], "block_size": block_size,
        }

    def prepare_body(self, files):
        return json.dumps({
            "session_id": self.sid,
            "session_pub_key": base64.urlsafe_b64encode(self.eph).rstrip(b"=").decode(),
            "files": files,
        }).encode()

    def frame(self, desc, index, plain, key=None):
        fid = bytes.fromhex(desc["file_id"])
        last = index == len(desc["block_hashes"]) - 1
        nonce = b"\x00" * 4 + struct.pack(">Q", index)
        aad = self.session_id + fid + struct.pack(">Q", index) + bytes([1 if last else 0]) + struct.pack(">I", len(plain))
        sealed = ChaCha20Poly1305(file_key(key or self.transfer_key, fid)).encrypt(nonce, plain, aad)
        return struct.pack(">I", len(sealed)) + sealed

    def frames(self, desc, path, start=0, key=None):
        with open(path, "rb") as f:
            f.seek(start * desc["block_size"])
            index = start
            while True:
                block = f.read(desc["block_size"])
                if not block:
                    return
                yield self.frame(desc, index, block, key)
                index += 1

    def query(self, desc, token, offset=0):
        return f"sessionId={self.sid}&fileId={desc['file_id']}&token={token}&offset={offset}"

    def sealed_size(self, desc):
        n = len(desc["block_hashes"])
        return desc["size"] + 20 * n

    def stream_head(self, desc, token, length, offset=0):
        return (f"POST {PREFIX}/upload-stream?{self.query(desc, token, offset)} HTTP/1.1\r\n"
                f"Content-Length: {length}\r\n\r\n").encode()
