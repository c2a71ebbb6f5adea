"""read_file_meta, get_download_dir and set_download_dir through pn-headless,
checked against hashes computed here."""

import hashlib
import os

from merkle_ref import merkle_root
from headless import headless, headless_env, headless_path  # noqa: F401 (fixtures)

B = 4096


def test_file_meta_matches_independent_hashes_before_any_core(headless, tmp_path):  # noqa: F811
    cases = {"one.JPG": 1, "two.Json": 2 * B, "three.tar.gz": 2 * B + 1, "png": 5, "empty.txt": 0}
    metas = {}
    for name, size in cases.items():
        data = os.urandom(size)
        (tmp_path / name).write_bytes(data)
        reply = headless.call("read_file_meta", {"localPath": str(tmp_path / name), "blockSize": B})
        assert reply["ok"], reply
        meta = reply["value"]
        # An empty file is one block of no bytes.
        blocks = [hashlib.sha256(data[i:i + B]).digest() for i in range(0, size, B)] or [hashlib.sha256(b"").digest()]
        assert list(meta) == ["kind", "fileId", "name", "size", "mimeType", "merkleRoot", "blockHashes", "blockSize",
                              "sha256"]
        assert meta["kind"] == "file" and meta["name"] == name and meta["size"] == size
        assert meta["blockSize"] == B and len(meta["fileId"]) == 32
        assert meta["blockHashes"] == [h.hex() for h in blocks]
        assert meta["sha256"] == hashlib.sha256(data).hexdigest()
        assert meta["merkleRoot"] == merkle_root(blocks).hex()
        metas[name] = meta
    assert [metas[n]["mimeType"] for n in cases] == ["image/jpeg", "application/json", "application/octet-stream",
                                                    "image/png", "text/plain"]
    assert len(metas["three.tar.gz"]["blockHashes"]) == 3
    again = headless.call("read_file_meta", {"localPath": str(tmp_path / "png"), "blockSize": 0})["value"]
    assert again["blockSize"] == 4194304 and again["sha256"] == metas["png"]["sha256"]
    assert again["fileId"] != metas["png"]["fileId"]


def test_file_meta_refusals(headless, tmp_path):  # noqa: F811
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "sub").mkdir()
    (tmp_path / "ok").write_bytes(b"x")
    cases = [
        (tmp_path / "missing", 0, "Io", "stat: No such file or directory"),
        (tmp_path / "sub", 0, "InvalidArgument", "path is a directory"),
        (tmp_path / "fifo", 0, "InvalidArgument", "path is not a regular file"),
        ("/dev/zero", 0, "InvalidArgument", "path is not a regular file"),
        (tmp_path / "ok", 4194305, "InvalidArgument", "block size must be at most 4194304 bytes"),
    ]
    for path, block, code, text in cases:
        reply = headless.call("read_file_meta", {"localPath": str(path), "blockSize": block}, timeout=20)
        assert not reply["ok"], path
        assert reply["error"]["code"] == code and reply["error"]["message"].endswith(text), (path, reply)


def test_download_dir_is_set_with_its_parents_and_read_back(headless, tmp_path):  # noqa: F811
    before = headless.call("get_download_dir")
    assert before["error"]["message"] == "core not initialised (call new_core first)"
    assert headless.call("set_download_dir", {"path": str(tmp_path)})["error"]["code"] == "Internal"
    assert headless.call("new_core")["ok"]
    target = tmp_path / "deep" / "er" / "downloads"
    assert headless.call("set_download_dir", {"path": str(target)}) ["ok"]
    assert target.is_dir()
    assert headless.call("get_download_dir")["value"] == str(target)
    (tmp_path / "file").write_bytes(b"")
    bad = headless.call("set_download_dir", {"path": str(tmp_path / "file" / "x")})
    assert bad["error"]["code"] == "Io" and bad["error"]["message"].startswith("create download dir: ")
    assert headless.call("get_download_dir")["value"] == str(target)
