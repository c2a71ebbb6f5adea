"""Share links made by the session's own creation through pnctl: a
recipient's view in python (the server's sealed members and blobs, the
password, the verifier, the unwrapped content key, every chunk opened)
gives back each file byte for byte; progress comes at the start, every 8
chunks of a file and after each blob; a file that shrinks mid-upload fails
the share with the read's own reason and leaves nothing on the server nor
in the store; unsharing deletes it and flags the record."""

import base64
import hashlib
import json
import os
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device

MIB = 1048576
SEALED_CHUNK = MIB + 16


def fetch(server, path):
    with urllib.request.urlopen(server.base_url + path, timeout=30) as r:
        return r.read()


def gone(server, share_id):
    try:
        fetch(server, "/api/share/" + share_id)
    except urllib.error.HTTPError as e:
        return e.code == 404
    return False


def blob_size(n):
    return n + 16 * -(-n // MIB)


def unlock(meta, password):
    """The content key, or None when the verifier refuses the password."""
    key = PBKDF2HMAC(hashes.SHA256(), 64, base64.b64decode(meta["salt"]), 600_000).derive(password.encode())
    if hashlib.sha256(key[:32]).digest() != base64.b64decode(meta["verifier"]):
        return None
    return AESGCM(key[32:]).decrypt(bytes(12), base64.b64decode(meta["wrapped_k"]), None)


def open_share(server, share_id, password):
    """The recipient's side: every file's name and plaintext, in blob order."""
    meta = json.loads(fetch(server, "/api/share/" + share_id))
    assert meta["complete"]
    content_key = unlock(meta, password)
    sealed = base64.b64decode(meta["sealed_manifest"])
    text = AESGCM(content_key).decrypt(sealed[:12], sealed[12:], None)
    manifest = json.loads(text)
    assert text == json.dumps(manifest, separators=(",", ":"), sort_keys=True).encode()
    assert manifest["app_min_version"] == "1" and meta["chunk_size"] == SEALED_CHUNK
    out = []
    for i, f in enumerate(manifest["files"]):
        assert (f["blob_id"], f["mime"], f["chunks"]) == (str(i), "application/octet-stream", -(-f["size"] // MIB))
        blob = fetch(server, "/api/share/%s/blob/%d" % (share_id, i))
        assert len(blob) == blob_size(f["size"]) == meta["blob_sizes"][i]
        file_key = HKDF(hashes.SHA256(), 32, None, b"pellun/share-file/v1" + str(i).encode()).derive(content_key)
        plain = b"".join(
            AESGCM(file_key).decrypt(bytes(4) + k.to_bytes(8, "big"), blob[at:at + SEALED_CHUNK], None)
            for k, at in enumerate(range(0, len(blob), SEALED_CHUNK)))
        out.append((f["name"], plain))
    return out


def test_a_share_opens_in_python_and_a_shrinking_file_takes_the_share_down(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, _ = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    try:
        folder = tmp_path / "files"
        folder.mkdir()
        files = {"five.txt": os.urandom(5), "one.bin": os.urandom(MIB), "one-plus.bin": os.urandom(MIB + 1),
                 "twenty.bin": os.urandom(20 * MIB)}
        for name, data in files.items():
            (folder / name).write_bytes(data)

        made = a.step(op="create_share_link", paths=[str(folder / n) for n in files])
        assert made["ok"], made
        share = made["share_id"]
        assert made["link"] == server.base_url + "/s/" + share and len(made["password"]) == 8
        assert (made["names"], made["sizes"]) == (list(files), [len(d) for d in files.values()])
        sizes = [blob_size(len(d)) for d in files.values()]
        total = sum(sizes)
        before_last = total - sizes[-1]
        assert [(p["share_id"], p["total"]) for p in made["progress"]] == [(share, total)] * 7
        assert [p["sent"] for p in made["progress"]] == [
            0, sizes[0], sizes[0] + sizes[1], before_last, before_last + 8 * SEALED_CHUNK,
            before_last + 16 * SEALED_CHUNK, total]
        assert open_share(server, share, made["password"]) == list(files.items())
        assert unlock(json.loads(fetch(server, "/api/share/" + share)), made["password"][:-1] + ("A" if made["password"][-1] != "A" else "B")) is None
        [stored] = a.step(op="share_store")["shares"]
        assert (stored["share_id"], stored["names"], stored["revoked"]) == (share, list(files), False)

        # The 20 MiB file loses bytes after its eighth chunk went out.
        shrinking = folder / "twenty.bin"
        a.proc.stdin.write(json.dumps({"op": "create_share_link", "paths": [str(shrinking)], "hold_at": 2}) + "\n")
        a.proc.stdin.flush()
        held = json.loads(a.proc.stdout.readline())
        assert held["held"]["sent"] == 8 * SEALED_CHUNK, held
        with open(shrinking, "r+b") as f:
            f.truncate(8 * MIB + 1000)
        a.proc.stdin.write("go\n")
        a.proc.stdin.flush()
        failed = json.loads(a.proc.stdout.readline())
        assert (failed["ok"], failed["kind"]) == (False, "Io"), failed
        assert failed["error"] == "twenty.bin changed while being shared (read 1000 of 1048576 bytes)"
        second = failed["progress"][0]["share_id"]
        assert second != share and gone(server, second)
        assert [e["status"] for e in server.requests()
                if e["method"] == "DELETE" and e["path"] == "/api/share/" + second] == [204]
        assert [s["share_id"] for s in a.step(op="share_store")["shares"]] == [share]

        assert a.step(op="revoke_share_link", share_id=share) == {"ok": True}
        assert gone(server, share)
        [stored] = a.step(op="share_store")["shares"]
        assert (stored["share_id"], stored["revoked"]) == (share, True)
        on_disk = json.loads((tmp_path / "ann" / "data" / "shares.json").read_text())
        assert [(s["share_id"], s["revoked"]) for s in on_disk["shares"]] == [(share, True)]
    finally:
        a.close()
