"""An independent LAN data-plane server for the client's tests.

It speaks TLS on loopback with a certificate of its own, reads each request
the way the data plane's reader does (request line, target and query,
"content-length" and "connection" headers, a length-delimited body) and
answers the routes under /api/localsend/v2 with their JSON error codes. It
checks what the client sends: the exact request head, the prepare-upload
body (hex, base64url, merkle root), the upload query and every sealed block
frame, opened with python3-cryptography under the per-file key and checked
against its block hash; a finished file is checked against its SHA-256.

A test can also make it misbehave: answer a path under /raw/ with canned
bytes, close a connection after each answer, or take an upload body whole
and then drop the connection without answering.
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

PREFIX = "/api/localsend/v2"
MAX_BLOCK = 4_194_304
EXPECTED_HEAD_LINES = ["Host: data", "Connection: keep-alive", "Content-Type: application/octet-stream"]
READ_TIMEOUT = 30


def make_cert(directory, kind="ec"):
    """A self-signed certificate and key; returns (cert path, key path, fingerprint hex of the DER)."""
    cert, key = os.path.join(directory, f"{kind}.crt"), os.path.join(directory, f"{kind}.key")
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if kind == "ec" else ["-newkey", "rsa:2048"]
    subprocess.run(
        ["openssl", "req", "-x509", *newkey, "-nodes", "-subj", "/CN=pellun-test", "-days", "2",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True,
    )
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"], check=True, capture_output=True).stdout
    return cert, key, hashlib.sha256(der).hexdigest()


def file_key(transfer_key, file_id):
    info = b"pellun/file/v1" + file_id
    return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=info).derive(transfer_key)


def merkle_root(block_hashes):
    if not block_hashes:
        return bytes(32)
    level = [hashlib.sha256(b"\x00" + h).digest() for h in block_hashes]
    while len(level) > 1:
        nxt = []
        for i in range(0, len(level), 2):
            if i + 1 < len(level):
                nxt.append(hashlib.sha256(b"\x01" + level[i] + level[i + 1]).digest())
            else:
                nxt.append(level[i])
        level = nxt
    return level[0]


class Refusal(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status, self.code = status, code


class FileState:
    def __init__(self, desc, file_id, session_id, key):
        self.desc = desc
        self.file_id = file_id
        self.session_id = session_id
        self.key = key
        self.hashes = [bytes.fromhex(h) for h in desc["block_hashes"]]
        self.size = desc["size"]
        self.block_size = desc["block_size"] or MAX_BLOCK
        self.token = os.urandom(16).hex()
        self.wire_sizes = []
        self.plain_bytes = 0
        self.digest = hashlib.sha256()
        self.finalized = False
        self.stream_in_flight = False

    @property
    def committed(self):
        return len(self.wire_sizes)

    @property
    def wire_offset(self):
        return sum(self.wire_sizes)

    def start_block(self, offset):
        if offset != 0 and offset != self.wire_offset:
            raise Refusal(400, "non-boundary-offset")
        return 0 if offset == 0 else self.committed

    def ingest(self, index, sealed):
        """One frame's sealed bytes for block `index`."""
        if index < self.committed:
            return
        if index >= len(self.hashes):
            raise Refusal(500, "ingest-io")
        last = index == len(self.hashes) - 1
        plain_len = len(sealed) - 16
        if plain_len < 0:
            raise Refusal(500, "verification-failed")
        nonce = b"\x00" * 4 + struct.pack(">Q", index)
        aad = self.session_id + self.file_id + struct.pack(">Q", index) + bytes([1 if last else 0]) + struct.pack(
            ">I", plain_len)
        try:
            plain = ChaCha20Poly1305(self.key).decrypt(nonce, sealed, aad)
        except Exception:
            raise Refusal(500, "verification-failed")
        if hashlib.sha256(plain).digest() != self.hashes[index]:
            raise Refusal(500, "verification-failed")
        self.digest.update(plain)
        self.plain_bytes += len(plain)
        self.wire_sizes.append(len(sealed) + 4)

    def maybe_finalize(self):
        if self.finalized or self.committed != len(self.hashes):
            return
        if self.plain_bytes != self.size or self.digest.digest().hex() != self.desc["sha256"]:
            raise Refusal(500, "verification-failed")
        self.finalized = True


class Session:
    def __init__(self, eph):
        self.eph = eph
        self.files = {}


def _strict_object(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def _hex(text, n, code):
    try:
        raw = bytes.fromhex(text)
    except (ValueError, TypeError):
        raise Refusal(400, code)
    if len(raw) != n or len(text) != 2 * n:
        raise Refusal(400, code)
    return raw


class DataPlaneFixture:
    def __init__(self, directory, transfer_key, cert_kind="ec"):
        self.cert, self.keyfile, self.fingerprint = make_cert(directory, cert_kind)
        self.transfer_key = transfer_key
        self.lock = threading.Lock()
        self.sessions = {}
        self.heads = []  # every request head as received
        self.head_faults = []  # what differed from the client's fixed head
        self.answers = []  # (path, status, code)
        self.connections = 0
        self.raw = {}  # name -> bytes answered to a request for PREFIX/raw/<name>
        self.close_after_answer = False
        # upload request number (from 1) -> frames to take before dropping the
        # connection without an answer (None: the whole body)
        self.drop_uploads = {}
        self.uploads = 0
        self.prepare_raw = None  # a canned prepare-upload answer
        self.upload_raw = None  # a canned answer to every upload
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.cert, self.keyfile)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.side = socket.socket()
        self.side.bind(("127.0.0.1", 0))
        self.side.listen(4)
        self.side_port = self.side.getsockname()[1]
        self.stopping = False
        self.threads = [threading.Thread(target=self._accept, daemon=True),
                        threading.Thread(target=self._side, daemon=True)]
        for t in self.threads:
            t.start()

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def close(self):
        self.stopping = True
        for s in (self.sock, self.side):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    # ---- committed offsets, as the receiver would answer a progress query ----

    def _side(self):
        while not self.stopping:
            try:
                conn, _ = self.side.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(READ_TIMEOUT)
                line = b""
                while not line.endswith(b"\n"):
                    chunk = conn.recv(256)
                    if not chunk:
                        break
                    line += chunk
                sid, fid = line.decode().split()
                with self.lock:
                    f = self.sessions[sid].files[fid]
                    conn.sendall(f"{f.wire_offset}\n".encode())

    # ---- connections ----

    def _accept(self):
        while not self.stopping:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(READ_TIMEOUT)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                    if len(buf) > 65536:
                        return
                head, buf = buf.split(b"\r\n\r\n", 1)
                keep = self._request(conn, head.decode(), buf)
                buf = b"" if keep is None else keep
                if keep is None or self.close_after_answer:
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_exact(self, conn, have, n):
        """`have` holds the start of the body; returns (n bytes, rest)."""
        while len(have) < n:
            chunk = conn.recv(min(262144, n - len(have)))
            if not chunk:
                raise EOFError("short body")
            have += chunk
        return have[:n], have[n:]

    def _answer(self, conn, path, status, body=b"", code=None):
        reasons = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
                   500: "Internal Server Error"}
        head = (f"HTTP/1.1 {status} {reasons.get(status, 'Status')}\r\nContent-Length: {len(body)}\r\n"
                "Content-Type: application/json\r\nConnection: keep-alive\r\n\r\n").encode()
        conn.sendall(head + body)
        with self.lock:
            self.answers.append((path, status, code))

    def _error(self, conn, path, status, code):
        self._answer(conn, path, status, json.dumps({"error": code}, separators=(",", ":")).encode(), code)

    def _request(self, conn, head, early):
        """Serves one request; returns the bytes left after it, or None to close."""
        lines = head.split("\r\n")
        method, target = lines[0].split()[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        with self.lock:
            self.heads.append(head)
            expected = [f"{method} {target} HTTP/1.1", "Host: data", f"Content-Length: {length}"] + EXPECTED_HEAD_LINES[1:]
            if lines != expected:
                self.head_faults.append(head)
        path, _, query_text = target.partition("?")
        query = {}
        for piece in query_text.split("&"):
            if piece:
                k, _, v = piece.partition("=")
                query[k] = urllib.parse.unquote(v)

        if path.startswith(PREFIX + "/raw/"):
            conn.sendall(self.raw[path[len(PREFIX + "/raw/"):]])
            return None

        if path == PREFIX + "/upload-stream" and method == "POST":
            return self._upload_stream(conn, path, query, length, early)

        body, rest = self._read_exact(conn, early, length)
        if path == PREFIX + "/info":
            self._error(conn, path, 403, "info-disabled")
        elif method != "POST":
            self._error(conn, path, 404, "not-found")
        elif path == PREFIX + "/prepare-upload" and self.prepare_raw is not None:
            self._prepare(body)
            conn.sendall(self.prepare_raw)
        elif path == PREFIX + "/upload" and self.upload_raw is not None:
            conn.sendall(self.upload_raw)
        elif path == PREFIX + "/prepare-upload":
            try:
                answer = self._prepare(body)
                self._answer(conn, path, 200, json.dumps(answer).encode())
            except Refusal as r:
                self._error(conn, path, r.status, r.code)
        elif path == PREFIX + "/upload":
            with self.lock:
                self.uploads += 1
                number = self.uploads
            try:
                f, start = self._checked_file(query)
                if number in self.drop_uploads:
                    self._ingest_body(f, start, body, self.drop_uploads[number])
                    with self.lock:
                        self.answers.append((path, None, "dropped"))
                    return None
                self._ingest_body(f, start, body)
                self._answer(conn, path, 200)
            except Refusal as r:
                self._error(conn, path, r.status, r.code)
        else:
            self._error(conn, path, 404, "not-found")
        return rest

    def _prepare(self, body):
        try:
            req = json.loads(body, object_pairs_hook=_strict_object)
            sid_text, eph_text, files = req["session_id"], req["session_pub_key"], req["files"]
            assert isinstance(files, list)
        except Exception:
            raise Refusal(400, "bad-body")
        sid = _hex(sid_text, 16, "bad-session-id")
        if "=" in eph_text:
            raise Refusal(400, "bad-eph")
        try:
            eph = base64.urlsafe_b64decode(eph_text + "=" * (-len(eph_text) % 4))
        except Exception:
            raise Refusal(400, "bad-eph")
        if len(eph) != 32 or len(eph_text) != 43:
            raise Refusal(400, "bad-eph")
        canonical = sid.hex()
        with self.lock:
            session = self.sessions.get(canonical)
            if session and session.eph != eph:
                raise Refusal(403, "eph-mismatch")
            session = session or Session(eph)
            tokens = {}
            for desc in files:
                fid_text = desc["file_id"]
                if fid_text in session.files:
                    continue
                fid = _hex(fid_text, 16, "bad-file-id")
                hashes_ = [_hex(h, 32, "bad-block-hash") for h in desc["block_hashes"]]
                root = _hex(desc["merkle_root"], 32, "bad-merkle")
                if merkle_root(hashes_) != root:
                    raise Refusal(400, "merkle-mismatch")
                if desc["block_size"] > MAX_BLOCK:
                    raise Refusal(400, "block-size")
                _hex(desc["sha256"], 32, "bad-sha256")
                if not hashes_:
                    raise Refusal(400, "engine")
                state = FileState(desc, fid, sid, file_key(self.transfer_key, fid))
                session.files[fid_text] = state
                tokens[fid_text] = state.token
            self.sessions[canonical] = session
        return {"session_id": canonical, "tokens": tokens, "upload_stream": True}

    def _checked_file(self, query):
        sid, fid = query.get("sessionId", ""), query.get("fileId", "")
        if not sid or not fid:
            raise Refusal(400, "missing-params")
        with self.lock:
            session = self.sessions.get(sid)
            if session is None:
                raise Refusal(403, "unknown-session")
            f = session.files.get(fid)
            if f is None:
                raise Refusal(403, "unknown-file")
            if query.get("token") != f.token:
                raise Refusal(403, "invalid-token")
            offset = int(query.get("offset") or 0)
            return f, f.start_block(offset)

    def _ingest_body(self, f, start, body, limit=None):
        pos, index = 0, start
        with self.lock:
            while pos < len(body) and (limit is None or index - start < limit):
                if len(body) - pos < 4:
                    raise Refusal(400, "truncated-frame-header")
                (n,) = struct.unpack(">I", body[pos:pos + 4])
                if pos + 4 + n > len(body):
                    raise Refusal(400, "truncated-frame-body")
                f.ingest(index, body[pos + 4:pos + 4 + n])
                pos += 4 + n
                index += 1
            f.maybe_finalize()

    def _upload_stream(self, conn, path, query, length, early):
        try:
            f, index = self._checked_file(query)
            with self.lock:
                if f.stream_in_flight:
                    raise Refusal(409, "stream-in-flight")
                f.stream_in_flight = True
        except Refusal as r:
            self._error(conn, path, r.status, r.code)
            return None
        try:
            remaining, have = length, early[:length]
            while remaining > 0:
                if remaining < 4:
                    raise Refusal(400, "truncated-frame-header")
                header, have = self._read_exact(conn, have, 4)
                (n,) = struct.unpack(">I", header)
                remaining -= 4
                if n == 0 or n > f.block_size + 16 or n > remaining:
                    raise Refusal(400, "truncated-frame-header")
                sealed, have = self._read_exact(conn, have, n)
                remaining -= n
                with self.lock:
                    f.ingest(index, sealed)
                index += 1
            with self.lock:
                f.maybe_finalize()
            self._answer(conn, path, 200)
            return b""
        except Refusal as r:
            self._error(conn, path, r.status, r.code)
            return None
        except EOFError:
            return None
        finally:
            with self.lock:
                f.stream_in_flight = False

    def file(self, session_hex, file_hex):
        with self.lock:
            return self.sessions[session_hex].files[file_hex]
