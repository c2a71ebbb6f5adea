"""The in-band block frame and its ingest, against frames sealed here with
python3-cryptography (HKDF-Expand per file, ChaCha20-Poly1305, the frame's
nonce and associated data), fed through pnctl into partial files."""

import hashlib
import json
import os
import stat
import struct

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from merkle_ref import merkle_root

BLOCK = 65536
MiB = 1024 * 1024


def file_key(transfer_key, file_id):
    return HKDFExpand(hashes.SHA256(), 32, b"pellun/file/v1" + file_id).derive(transfer_key)


def seal_frame(transfer_key, session, file_id, index, last, plaintext, override=None):
    """One frame; `override` replaces one associated-data input (not the nonce)."""
    override = override or {}
    aad_session = override.get("session", session)
    aad_file = override.get("file_id", file_id)
    aad_index = override.get("index", index)
    aad_last = override.get("last", last)
    aad_len = override.get("length", len(plaintext))
    nonce = b"\x00" * 4 + struct.pack(">Q", index)
    aad = aad_session + aad_file + struct.pack(">Q", aad_index) + bytes([1 if aad_last else 0]) + struct.pack(">I", aad_len)
    assert len(aad) == 45
    body = ChaCha20Poly1305(file_key(transfer_key, file_id)).encrypt(nonce, plaintext, aad)
    return struct.pack(">I", len(body)) + body


class Source:
    def __init__(self, size, block=BLOCK, name="photo.jpg"):
        self.data = os.urandom(size)
        self.block = block
        self.file_id = os.urandom(16)
        self.name = name
        self.blocks = [self.data[i : i + block] for i in range(0, size, block)] or [b""]
        self.hashes = [hashlib.sha256(b).digest() for b in self.blocks]

    def desc(self, file_id_text=None):
        return {
            "file_id": file_id_text or self.file_id.hex(),
            "file_name": self.name,
            "size": len(self.data),
            "sha256": hashlib.sha256(self.data).hexdigest(),
            "merkle_root": merkle_root(self.hashes).hex(),
            "block_hashes": [h.hex() for h in self.hashes],
            "block_size": self.block,
            "kind": "file",
        }

    def frames(self, key, session, first=0, stop=None, override=None):
        stop = len(self.blocks) if stop is None else stop
        return b"".join(
            seal_frame(key, session, self.file_id, i, i == len(self.blocks) - 1, self.blocks[i], override)
            for i in range(first, stop)
        )


@pytest.fixture
def session(tmp_path, pnctl):
    """Runs a list of ops through one inband-run engine; frames go through files."""
    key = os.urandom(32)
    sid = os.urandom(16)
    partial = tmp_path / "partial"
    counter = [0]

    def frames_file(data):
        counter[0] += 1
        p = tmp_path / f"frames-{counter[0]}"
        p.write_bytes(data)
        return str(p)

    def run(ops):
        lines = []
        for op in ops:
            if "data" in op:
                op = dict(op)
                op["frames"] = frames_file(op.pop("data"))
            lines.append(json.dumps(op))
        out = pnctl("inband-run", str(partial), sid.hex(), key.hex(), input="\n".join(lines).encode() + b"\n")
        return [json.loads(line) for line in out.stdout.decode().splitlines()]

    run.key, run.sid, run.partial = key, sid, partial
    return run


def prepare(src, session_id, desc=None):
    return {"op": "prepare", "body": {"session_id": session_id.hex(), "session_pub_key": "A" * 43, "files": [desc or src.desc()]}}


def test_file_key_matches_hkdf_expand(pnctl):
    key, fid = os.urandom(32), os.urandom(16)
    out = pnctl("inband-file-key", key.hex(), fid.hex()).stdout.decode().strip()
    assert out == file_key(key, fid).hex()


def test_sealed_frames_fill_a_partial_file_equal_to_the_source(session):
    src = Source(3 * BLOCK + 1234)
    fid = src.file_id.hex()
    answers = session(
        [
            prepare(src, session.sid),
            {"op": "upload", "file_id": fid, "offset": 0, "data": src.frames(session.key, session.sid, 0, 2)},
            # Resume exactly at the receiver's wire counter, then finish.
            {"op": "upload", "file_id": fid, "offset": 2 * (BLOCK + 20), "data": src.frames(session.key, session.sid, 2)},
            # A sender that starts over at 0 re-sends committed blocks harmlessly.
            {"op": "upload", "file_id": fid, "offset": 0, "data": src.frames(session.key, session.sid)},
            {"op": "progress", "file_id": fid},
            {"op": "finalize", "file_id": fid},
        ]
    )
    prep, up1, up2, again, progress, final = answers
    assert prep["ok"] and len(prep["tokens"][fid]) == 32
    assert up1 == {"op": "upload", "ok": True, "progress": [
        {"written": BLOCK, "wire": BLOCK + 20, "committed": 1, "block_size": BLOCK},
        {"written": 2 * BLOCK, "wire": 2 * (BLOCK + 20), "committed": 2, "block_size": BLOCK},
    ]}
    assert up2["ok"] and [p["committed"] for p in up2["progress"]] == [3, 4]
    assert again == {"op": "upload", "ok": True, "progress": []}
    assert progress["progress"] == {"written": len(src.data), "wire": len(src.data) + 4 * 20, "committed": 4, "block_size": BLOCK}
    assert final["ok"], final
    part = final["path"]
    assert os.path.basename(part) == f"{session.sid.hex()}.{fid}.part"
    with open(part, "rb") as f:
        assert hashlib.sha256(f.read()).digest() == hashlib.sha256(src.data).digest()
    assert stat.S_IMODE(os.stat(part).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(session.partial).st_mode) == 0o700


@pytest.mark.parametrize(
    "override",
    [
        {"session": b"\x01" * 16},
        {"file_id": b"\x02" * 16},
        {"index": 7},
        {"last": True},
        {"length": 1},
    ],
    ids=["session", "file-id", "block-index", "last-flag", "length"],
)
def test_any_other_associated_data_input_fails_the_tag(session, override):
    src = Source(2 * BLOCK)
    fid = src.file_id.hex()
    prep, up, progress = session(
        [
            prepare(src, session.sid),
            {"op": "upload", "file_id": fid, "offset": 0, "data": src.frames(session.key, session.sid, 0, 1, override)},
            {"op": "progress", "file_id": fid},
        ]
    )
    assert prep["ok"]
    assert up == {"op": "upload", "ok": False, "error": "AEAD tag verification failed", "progress": []}
    assert progress["progress"]["committed"] == 0


def test_upload_answers_of_the_engine(session):
    src = Source(3 * BLOCK)
    fid = src.file_id.hex()
    frames = src.frames(session.key, session.sid)
    whole = src.frames(session.key, session.sid, 0, 2)
    answers = session(
        [
            prepare(src, session.sid, src.desc(file_id_text=fid.upper())),
            {"op": "upload", "file_id": fid, "offset": 0, "data": whole},
            # A boundary that is not the wire counter, and one that is no boundary at all.
            {"op": "upload", "file_id": fid, "offset": BLOCK + 20, "data": frames},
            {"op": "upload", "file_id": fid, "offset": 5, "data": frames},
            {"op": "upload", "file_id": fid, "offset": 2 * (BLOCK + 20), "data": frames[-(BLOCK + 20) :][:2]},
            {"op": "upload", "file_id": fid, "offset": 2 * (BLOCK + 20), "data": frames[-(BLOCK + 20) :][:100]},
            {"op": "upload", "file_id": "00" * 16, "offset": 0, "data": b""},
            {"op": "stream-begin", "file_id": fid, "offset": 0},
            {"op": "finalize", "file_id": fid},
            prepare(src, session.sid, src.desc(file_id_text=fid.upper())),
        ]
    )
    prep, ok, not_counter, not_boundary, cut_header, cut_body, unknown, stream, early, again = answers
    # Offered in upper case, found in lower case; the answer keeps the text as sent.
    assert list(prep["tokens"]) == [fid.upper()]
    assert ok["ok"]
    assert not_counter["error"] == f"non-boundary-offset {BLOCK + 20}"
    assert not_boundary["error"] == "non-boundary-offset 5"
    assert cut_header["error"] == "truncated-frame-header"
    assert cut_body["error"] == "truncated-frame-body"
    assert unknown["error"] == "unknown file " + "00" * 16
    assert stream["error"] == "stream-unsupported"
    assert early == {"op": "finalize", "ok": False, "error": "finalize before all blocks committed (2/3)"}
    assert again["tokens"] == prep["tokens"]


def test_prepare_refusals(session):
    src = Source(BLOCK)
    other = Source(BLOCK)
    wrong_root = dict(src.desc(), merkle_root=merkle_root(other.hashes).hex())
    bad_hash = dict(src.desc(), block_hashes=["zz" * 32])
    long_name = dict(src.desc(), file_name="n" * 256)
    answers = session([prepare(src, session.sid, d) for d in (wrong_root, bad_hash, long_name)])
    assert [a["error"] for a in answers] == ["merkle-mismatch", "bad-block-hash", "prepare: file name too long"]
    assert not session.partial.exists() or list(session.partial.iterdir()) == []


def ingest(pnctl, tmp_path, src, key, sid, ops, committed=0, partial=None):
    partial = partial or tmp_path / "file.part"
    setup = {
        "partial": str(partial),
        "session": sid.hex(),
        "file_id": src.file_id.hex(),
        "key": key.hex(),
        "sha256": hashlib.sha256(src.data).hexdigest(),
        "block_hashes": [h.hex() for h in src.hashes],
        "committed": committed,
        "block_size": src.block,
    }
    lines = [json.dumps(setup)]
    for i, op in enumerate(ops):
        op = dict(op)
        if "data" in op:
            p = tmp_path / f"op-{i}"
            p.write_bytes(op.pop("data"))
            op["frames"] = str(p)
        lines.append(json.dumps(op))
    out = pnctl("block-ingest", input="\n".join(lines).encode() + b"\n")
    return [json.loads(line) for line in out.stdout.decode().splitlines()]


def test_out_of_order_and_out_of_range_blocks_are_protocol_errors(pnctl, tmp_path):
    key, sid = os.urandom(32), os.urandom(16)
    src = Source(2 * BLOCK + 10)
    f = [src.frames(key, sid, i, i + 1) for i in range(3)]
    answers = ingest(
        pnctl,
        tmp_path,
        src,
        key,
        sid,
        [
            {"op": "block", "index": 1, "data": f[1]},
            {"op": "block", "index": 0, "data": f[0]},
            {"op": "block", "index": 0, "data": f[0]},  # committed before: ignored
            {"op": "block", "index": 1, "data": f[1]},
            {"op": "block", "index": 2, "data": f[2], "last": True},
            {"op": "block", "index": 3, "data": f[2], "last": True},
            {"op": "block", "index": 5, "data": f[2]},
            {"op": "finalize"},
        ],
    )
    assert answers[0]["kind"] == "Protocol" and answers[0]["error"] == "out-of-order block: got 1, expected 0"
    assert [a["ok"] for a in answers[1:5]] == [True] * 4
    assert answers[5]["kind"] == "Protocol" and answers[5]["error"] == "block index 3 out of range (total 3)"
    assert answers[6]["kind"] == "Protocol" and answers[6]["error"] == "out-of-order block: got 5, expected 3"
    assert answers[7]["ok"]


def test_frame_checks_and_buffer_cuts(pnctl, tmp_path):
    key, sid = os.urandom(32), os.urandom(16)
    src = Source(2 * BLOCK)
    f0 = src.frames(key, sid, 0, 1)
    f1 = src.frames(key, sid, 1, 2)
    tampered = bytearray(f0)
    tampered[10] ^= 1
    answers = ingest(
        pnctl,
        tmp_path,
        src,
        key,
        sid,
        [
            {"op": "block", "index": 0, "data": f0[:3]},
            {"op": "block", "index": 0, "data": f0[:-1]},
            {"op": "block", "index": 0, "data": struct.pack(">I", 15) + b"\x00" * 15},
            {"op": "block", "index": 0, "data": bytes(tampered)},
            {"op": "blocks", "index": 0, "data": f0 + f1[:2]},
            {"op": "blocks", "index": 0, "data": f0 + f1[:-5]},
            {"op": "blocks", "index": 0, "data": f0 + f1},
        ],
    )
    assert answers[0]["error"] == "wire frame shorter than 4-byte length header"
    assert answers[1]["error"] == f"frame length mismatch: header says {BLOCK + 16}, body is {BLOCK + 15}"
    assert answers[2]["error"] == "sealed block shorter than AEAD tag"
    assert answers[3]["error"] == "AEAD tag verification failed"
    assert all(a["kind"] == "VerificationFailed" for a in answers[:4])
    assert answers[4]["outcome"] == "truncated-header" and len(answers[4]["progress"]) == 1
    assert answers[5]["outcome"] == "truncated-body" and answers[5]["progress"] == []
    assert answers[6]["outcome"] == "done" and [p["committed"] for p in answers[6]["progress"]] == [2]


@pytest.mark.parametrize("running_hash", [False, True], ids=["re-read", "running-hash"])
def test_stale_tail_bytes_are_cut_at_finalize(pnctl, tmp_path, running_hash):
    key, sid = os.urandom(32), os.urandom(16)
    src = Source(BLOCK + 100)
    part = tmp_path / "stale.part"
    part.write_bytes(os.urandom(3 * BLOCK))  # a longer, earlier attempt
    ops = [{"op": "running-hash"}] if running_hash else []
    ops += [{"op": "blocks", "index": 0, "data": src.frames(key, sid)}, {"op": "finalize"}]
    answers = ingest(pnctl, tmp_path, src, key, sid, ops, partial=part)
    assert answers[-1]["ok"], answers[-1]
    assert part.read_bytes() == src.data


def test_resume_sizes_of_a_partial_file(pnctl, tmp_path):
    ten = tmp_path / "ten.part"
    with open(ten, "wb") as f:
        f.truncate(10 * MiB)
    six = tmp_path / "six.part"
    with open(six, "wb") as f:
        f.truncate(6 * MiB)
    a = json.loads(pnctl("resume-open", str(ten), str(4 * MiB), "3", "3").stdout)
    assert a == {
        "plaintext_sizes": [4 * MiB, 4 * MiB, 2 * MiB],
        "frame_sizes": [4 * MiB + 20, 4 * MiB + 20, 2 * MiB + 20],
        "written": 10 * MiB,
        "wire": 10 * MiB + 60,
        "committed": 3,
    }
    b = json.loads(pnctl("resume-open", str(six), "0", "3", "4").stdout)
    assert b["plaintext_sizes"] == [4 * MiB, 4 * MiB, 0]
    assert b["written"] == 8 * MiB
    bad = pnctl("resume-open", str(six), "0", "5", "4", check=False)
    assert bad.returncode == 1
    assert b"already_committed_blocks exceeds the number of blocks" in bad.stderr
