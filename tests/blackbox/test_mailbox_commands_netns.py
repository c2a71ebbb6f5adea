"""The mailbox commands through pn-headless against the TLS test server: two
devices of one account, B joined by recovery, each in a namespace of its
own. A leaves a file for B with send_via_mailbox; B lists it, fetches it
byte-identical into its download directory with one history record, and a
second fetch finds nothing. Envelopes no program of ours would write come
from A's own keys (mailbox_sender.py, its envelopes written in python from
the format and signed with A's account key): names that try to climb out,
collide with a file the user has, hit a planted link or pass the name
limit, a remainder without its prefix, a listing that disagrees with its
metadata and a block served once damaged; a fetch killed before its
completion is not saved twice, and an account that is no friend is refused
(pnctl, another account). No decrypted part file is left on any way out:
a full folder, a refusal, a fetch killed and taken up in another folder or
declined. Needs root for `ip netns`."""

import base64
import hashlib
import os
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import device_env, keys_of
from instances import Instance
from mailbox_envelope import envelope
from mailbox_sender import leave_in
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_session import Session

segment = segment_fixture("pnmb")
ADDR = {"a": "10.88.0.1", "b": "10.88.0.2", "s": "10.88.0.3"}
HANDLE = "owner@example.org"
STRANGER_SEED = bytes(range(40, 72))


def wait_until(ok, what, timeout):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.3)


def recovered_pair(segment, pn_server, headless_path, tmp_path, made):
    """A with an account and a verified handle, B recovered from A's phrase,
    both registered with B's X25519 key on the server: (server, a, b)."""
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file}
    a = Instance(headless_path, segment.ns("a"), ADDR["a"], tmp_path / "a", env=env)
    made.append(a)
    a.start()
    assert a.ok("create_account", {"displayName": "desk"}) is None
    assert a.ok("set_server_url", {"url": url}) is None
    assert a.ok("register_with_server")["registered"] is True
    assert a.ok("request_handle_otp", {"email": HANDLE}) is None
    code = server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
    assert HANDLE in a.ok("verify_handle_otp", {"email": HANDLE, "code": code})["handles"]
    words = a.ok("reveal_recovery_phrase")
    b = Instance(headless_path, segment.ns("b"), ADDR["b"], tmp_path / "b", env=env)
    made.append(b)
    b.start()
    assert b.ok("set_server_url", {"url": url}) is None
    assert b.ok("request_recovery_otp", {"handle": HANDLE}) is None
    code = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
    recover = {"handle": HANDLE, "deviceName": "spare", "deviceType": "desktop", "otpCode": code, "phrase": words}
    aid = a.ok("get_account_id")
    assert b.ok("recover_account", recover) == aid
    b_id = b.ok("get_device_id")
    wait_until(lambda: b.ok("server_link_status")["registered"] is True, lambda: "B never registered", 60)
    wait_until(lambda: published_key(server, aid, b_id) is not None, lambda: "B never published its X25519 key", 60)
    return server, a, b


def published_key(server, aid, device):
    for f in server.control("fields", account_id=aid)["fields"]:
        if f["field"] == "x25519." + device and f.get("writer") == device:
            return base64.b64decode(f["value"])
    return None


def fetch(inst, item):
    return inst.call("fetch_mailbox_item", {"itemId": item})


def error_text(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["message"]


def downloads(inst):
    return sorted(os.listdir(inst.ok("get_download_dir")))


class Stranger:
    """A device of another account, through pnctl, leaving crafted envelopes
    for B's account."""

    def __init__(self, pnctl_json, tmp_path, server, ns):
        home = tmp_path / "stranger"
        home.mkdir()
        env = device_env(home)
        env["SSL_CERT_FILE"] = server.ca.ca_file
        pnctl_json("identity-create", str(home / "data"), STRANGER_SEED.hex(), "far", "desktop", "--passphrase-only",
                   env=env)
        self.s = Session(home / "data", env, server, prefix=("ip", "netns", "exec", ns))
        assert self.s.step(op="register")["ok"]

    def leave(self, to_account, blocks):
        made = self.s.step(op="mailbox_create", to_account=to_account, to_device="",
                           size_bytes=sum(len(b) for b in blocks), block_size=len(blocks[0]), block_count=len(blocks),
                           file_hash=hashlib.sha256(b"".join(blocks)).hexdigest(), ttl_seconds=0)
        assert made["ok"], made
        for n, raw in enumerate(blocks):
            put = self.s.step(op="mailbox_put_block", item_id=made["item_id"], block=n,
                              bytes_b64=base64.b64encode(raw).decode())
            assert put["ok"], put
        assert self.s.step(op="mailbox_finalize", item_id=made["item_id"])["ok"]
        return made["item_id"]


class Sibling:
    """A, as the test plays it with A's own keys: envelopes of the test's
    writing, signed with the account key, left by A's device for B."""

    def __init__(self, a, b, server, segment, tmp_path):
        keys = keys_of(a.home / "data" / "pellun", a.env)
        self.signer = Ed25519PrivateKey.from_private_bytes(keys["account_seed"])
        self.device_seed = keys["device_seed"]
        self.account, self.a_id = a.ok("get_account_id"), a.ok("get_device_id")
        self.b_id = b.ok("get_device_id")
        self.key = published_key(server, self.account, self.b_id)
        self.server, self.ns, self.scratch = server, segment.ns("a"), tmp_path / "sibling"
        self.url = "https://%s:%d" % (ADDR["s"], server.port)

    def blocks(self, data, name, **kw):
        return envelope(data, self.key, name, from_device=self.a_id, signer=self.signer, **kw)

    def leave(self, blocks):
        return leave_in(self.ns, self.url, self.server.ca.ca_file, self.account, self.device_seed, self.account,
                        self.b_id, blocks, str(self.scratch))


def leftovers(inst):
    """Decrypted scratch files in the download directory."""
    return [f for f in downloads(inst) if f.endswith((".pnpart", ".pnassembled", ".pndownload"))]


def test_a_file_left_for_a_sibling_is_fetched_once(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        aid, a_id, b_id = a.ok("get_account_id"), a.ok("get_device_id"), b.ok("get_device_id")
        assert b.ok("list_mailbox") == []
        assert "mailbox item not found: mb-7" in error_text(fetch(b, "mb-7"))
        assert downloads(b) == []

        data = os.urandom(9 * 1024 * 1024)
        src = tmp_path / "a" / "holiday.bin"
        src.write_bytes(data)
        item = a.ok("send_via_mailbox", {"recipientDeviceId": b_id, "filePath": str(src)}, timeout=300)
        [row] = b.ok("list_mailbox")
        assert row["item_id"] == item and row["from_account"] == aid
        assert row["size"] > len(data) and row["expires_at"] > time.time()
        # Another device of the account would not see it: it names B.
        assert a.ok("list_mailbox") == []

        # Two fetches of it at once: both answer the same, the file saved once.
        calls = [b.host.invoke("fetch_mailbox_item", {"itemId": item}) for _ in range(2)]
        replies = [b.host.reply(c, timeout=300) for c in calls]
        assert all(r["ok"] for r in replies), replies
        got = replies[0]["value"]
        assert replies[1]["value"] == got
        folder = b.ok("get_download_dir")
        assert got == {"saved_path": os.path.join(folder, "holiday.bin"), "filename": "holiday.bin",
                       "group_id": None, "group_name": None}
        with open(got["saved_path"], "rb") as f:
            assert f.read() == data
        assert downloads(b) == ["holiday.bin"]
        [record] = [r for r in b.ok("list_transfer_history") if r["id"] == item]
        assert record["path_class"] == "mailbox" and record["direction"] == "recv"
        assert record["peer_device_id"] == a_id and record["peer_account_id"] == aid
        assert record["peer_display_name"] == "desk"
        assert record["files"][0]["saved_path"] == got["saved_path"]
        assert "mailbox item not found: %s" % item in error_text(fetch(b, item))

        # Completion is the fetch's last request, after every block.
        paths = [e["path"] for e in server.requests() if e.get("path", "").startswith("/api/v1/mailbox/%s/" % item)
                 and e["path"].split("/")[-1] != "finalize" and e["method"] == ("GET" if "/blocks/" in e["path"] else "POST")]
        assert paths[-1] == "/api/v1/mailbox/%s/complete" % item, paths
        assert sum(p.endswith("/complete") for p in paths) == 1
    finally:
        for inst in made:
            inst.stop()


def test_names_remainders_damage_and_a_killed_fetch(segment, pn_server, headless_path, pnctl_json,  # noqa: F811
                                                    tmp_path):
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        aid = b.ok("get_account_id")
        sibling = Sibling(a, b, server, segment, tmp_path)
        folder = b.ok("get_download_dir")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "report.pdf"), "wb") as f:
            f.write(b"the user's own")
        outside = tmp_path / "outside.txt"
        outside.write_bytes(b"not to be touched")
        os.symlink(outside, os.path.join(folder, "link.txt"))

        # A name too long for the file system is shortened, its extension kept.
        long_name = "n" * 300 + ".bin"
        cases = [("../../report.pdf", "report (2).pdf"), ("link.txt", "link (2).txt"),
                 (long_name, "n" * 251 + ".bin")]
        for bad in ("", ".", ".."):
            cases.append((bad, None))
        for name, saved in cases:
            body = os.urandom(5000)
            item = sibling.leave(sibling.blocks(body, name))
            got = b.ok("fetch_mailbox_item", {"itemId": item})
            assert got["filename"] == name
            assert os.path.basename(got["saved_path"]) == (saved or item), (name, got)
            with open(got["saved_path"], "rb") as f:
                assert f.read() == body
            # Once: it is gone from the server, and a second fetch finds nothing.
            assert "mailbox item not found: %s" % item in error_text(fetch(b, item))
        with open(os.path.join(folder, "report.pdf"), "rb") as f:
            assert f.read() == b"the user's own"
        assert outside.read_bytes() == b"not to be touched"
        assert len([f for f in downloads(b) if f.startswith("nnnn")]) == 1
        assert leftovers(b) == []

        # A remainder whose prefix this device never had: refused, still
        # listed, and its decrypted tail not left behind.
        tail = os.urandom(3000)
        item = sibling.leave(sibling.blocks(tail, "part.bin", file_offset=100,
                                            assembled_sha=hashlib.sha256(os.urandom(3100)).hexdigest()))
        assert "mailbox remainder needs a 100-byte live prefix, found 0" in error_text(fetch(b, item))
        assert [r["item_id"] for r in b.ok("list_mailbox")] == [item]
        assert leftovers(b) == []
        assert b.ok("decline_mailbox_batch", {"itemIds": [item]}) is None

        # A listing of more blocks than its metadata names: refused before a
        # part file exists.
        blocks = sibling.blocks(os.urandom(3 * 4096), "count.bin")
        item = sibling.leave(blocks + [blocks[-1], blocks[-1]])
        assert "block_count 6 does not match its 3 data blocks" in error_text(fetch(b, item))
        assert leftovers(b) == []
        assert b.ok("decline_mailbox_batch", {"itemIds": [item]}) is None

        # Block 3 of 10 served once damaged: nothing placed, nothing
        # completed, nothing decrypted left; the next fetch saves it whole.
        data = os.urandom(10 * 4096 - 7)
        item = sibling.leave(sibling.blocks(data, "ten.bin"))
        server.control("fault", fault={"kind": "flip_byte", "path": "/api/v1/mailbox/%s/blocks/3" % item})
        assert "AEAD tag verification failed" in error_text(fetch(b, item))
        assert "ten.bin" not in downloads(b) and leftovers(b) == []
        got = b.ok("fetch_mailbox_item", {"itemId": item})
        with open(got["saved_path"], "rb") as f:
            assert f.read() == data

        # An account that is neither this one nor a friend: refused before
        # anything is read, not completed.
        stranger = Stranger(pnctl_json, tmp_path, server, segment.ns("a"))
        item = stranger.leave(aid, envelope(os.urandom(5000), sibling.key, "far.bin"))
        text = error_text(fetch(b, item))
        assert "which is neither this account nor a friend; refused, nothing saved" in text, text
        assert item in [r["item_id"] for r in b.ok("list_mailbox")]
        assert not any(e.get("path", "").startswith("/api/v1/mailbox/%s/" % item)
                       and (e.get("method") == "GET" or e["path"].endswith("/complete")) for e in server.requests())

        # Killed while the completion is on its way: the file is placed, the
        # item still listed; the next fetch completes it without a second copy.
        data = os.urandom(20000)
        item = sibling.leave(sibling.blocks(data, "late.bin"))
        server.control("fault", fault={"kind": "delay", "secs": 20, "path": "/api/v1/mailbox/%s/complete" % item})
        b.host.invoke("fetch_mailbox_item", {"itemId": item})
        wait_until(lambda: "late.bin" in downloads(b), lambda: "never placed", 60)
        b.kill()
        b.launch()
        b.start()
        assert b.ok("set_server_url", {"url": "wss://%s:%d/ws" % (ADDR["s"], server.port)}) is None
        assert [r["item_id"] for r in b.ok("list_mailbox") if r["item_id"] == item] == [item]
        got = b.ok("fetch_mailbox_item", {"itemId": item})
        assert os.path.basename(got["saved_path"]) == "late.bin"
        with open(got["saved_path"], "rb") as f:
            assert f.read() == data
        assert item not in [r["item_id"] for r in b.ok("list_mailbox")]
        assert [f for f in downloads(b) if f.startswith("late")] == ["late.bin"]
    finally:
        for inst in made:
            inst.stop()


def test_no_decrypted_part_is_left_on_any_way_out(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    made = []
    small_fs = tmp_path / "small"
    small_fs.mkdir()
    mounted = False
    try:
        # Mounted before the programs start, so that their mount namespaces
        # (ip netns exec makes one each) hold it too.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small_fs)], check=True)
        mounted = True
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        sibling = Sibling(a, b, server, segment, tmp_path)
        url = "wss://%s:%d/ws" % (ADDR["s"], server.port)

        # A folder with room for 1 MiB: a 3 MiB item fails with the disk's
        # word and leaves nothing; an 8-byte one goes in after it.
        assert b.ok("set_download_dir", {"path": str(small_fs)}) is None
        big = sibling.leave(sibling.blocks(os.urandom(3 * 1024 * 1024), "big.bin", pb=262144))
        text = error_text(fetch(b, big))
        assert "No space left on device" in text, text
        assert os.listdir(small_fs) == []
        tiny = sibling.leave(sibling.blocks(b"8 bytes!", "tiny.txt"))
        got = b.ok("fetch_mailbox_item", {"itemId": tiny})
        assert os.listdir(small_fs) == ["tiny.txt"] and got["saved_path"] == str(small_fs / "tiny.txt")
        assert b.ok("decline_mailbox_batch", {"itemIds": [big]}) is None

        # A fetch killed half-way leaves its part; fetched into another
        # folder after a restart, the item is saved there whole and the
        # first folder keeps nothing of it.
        first, second = tmp_path / "first", tmp_path / "second"
        first.mkdir()
        second.mkdir()
        data = os.urandom(40 * 4096)
        item = sibling.leave(sibling.blocks(data, "moved.bin"))
        assert b.ok("set_download_dir", {"path": str(first)}) is None
        server.control("fault", fault={"kind": "delay", "secs": 30, "path": "/api/v1/mailbox/%s/blocks/20" % item})
        b.host.invoke("fetch_mailbox_item", {"itemId": item})
        wait_until(lambda: (first / (item + ".pnpart")).exists() and (first / (item + ".pnpart")).stat().st_size
                   >= 19 * 4096, lambda: "no part file", 60)
        b.kill()
        b.launch()
        b.start()
        assert b.ok("set_server_url", {"url": url}) is None
        assert b.ok("set_download_dir", {"path": str(second)}) is None
        server.control("clear_faults")
        got = b.ok("fetch_mailbox_item", {"itemId": item})
        assert got["saved_path"] == str(second / "moved.bin")
        with open(got["saved_path"], "rb") as f:
            assert f.read() == data
        assert os.listdir(first) == [] and sorted(os.listdir(second)) == ["moved.bin"]

        # The same kill, then a decline: the part goes with the item.
        item = sibling.leave(sibling.blocks(data, "declined.bin"))
        server.control("fault", fault={"kind": "delay", "secs": 30, "path": "/api/v1/mailbox/%s/blocks/20" % item})
        b.host.invoke("fetch_mailbox_item", {"itemId": item})
        wait_until(lambda: (second / (item + ".pnpart")).exists(), lambda: "no part file", 60)
        b.kill()
        b.launch()
        b.start()
        assert b.ok("set_server_url", {"url": url}) is None
        server.control("clear_faults")
        assert b.ok("decline_mailbox_batch", {"itemIds": [item]}) is None
        assert sorted(os.listdir(second)) == ["moved.bin"]
    finally:
        for inst in made:
            inst.stop()
        if mounted:
            subprocess.run(["umount", str(small_fs)], check=False)


# The long form sends 300 MiB; the suite's short form 3 MiB (12 data blocks).
RESUMED_SIZE = 300 * 1024 * 1024 if os.environ.get("PN_MAILBOX_LONG") else 3 * 1024 * 1024


def test_an_upload_dropped_at_block_2_resumes_and_a_killed_sender_leaves_nothing(segment, pn_server,  # noqa: F811
                                                                                headless_path, tmp_path):
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        aid, b_id = a.ok("get_account_id"), b.ok("get_device_id")
        data = os.urandom(RESUMED_SIZE)
        src = tmp_path / "a" / "big.bin"
        src.write_bytes(data)
        server.control("fault", fault={"kind": "drop_connection", "path": "/api/v1/mailbox/mb-1/blocks/2"})
        item = a.ok("send_via_mailbox", {"recipientDeviceId": b_id, "filePath": str(src)}, timeout=900)
        assert item == "mb-1"
        lines = [l for l in a.host.stderr if "mailbox upload interrupted — resuming from the acked prefix" in l]
        assert len(lines) == 1 and "acked=2" in lines[0] and "item=mb-1" in lines[0], lines
        puts = [e["path"].rsplit("/", 1)[1] for e in server.requests()
                if e.get("method") == "POST" and e["path"].startswith("/api/v1/mailbox/mb-1/blocks/")]
        # Only the dropped block went twice. Two puts are on their way at
        # once and the log takes each when answered, so block 3 may come
        # before either of block 2's.
        assert puts.count("2") == 2 and sorted(set(puts), key=int) == [str(n) for n in range(len(set(puts)))], puts
        assert all(puts.count(str(n)) == 1 for n in range(len(set(puts))) if n != 2), puts
        assert puts.index("2") <= 3, puts[:8]
        assert sum(1 for e in server.requests() if e.get("path") == "/api/v1/mailbox/mb-1/finalize") == 1
        got = b.ok("fetch_mailbox_item", {"itemId": item}, timeout=900)
        with open(got["saved_path"], "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()

        # A history that cannot be written costs the fetch only a warning.
        history = b.home / "data" / "pellun" / "transfer_history.json"
        if history.exists():
            history.unlink()
        history.mkdir()
        small = tmp_path / "a" / "small.txt"
        small.write_bytes(b"x" * 100)
        item = a.ok("send_via_mailbox", {"recipientDeviceId": b_id, "filePath": str(small)})
        got = b.ok("fetch_mailbox_item", {"itemId": item})
        with open(got["saved_path"], "rb") as f:
            assert f.read() == b"x" * 100
        assert any("persist mailbox recv history failed" in line for line in b.host.stderr), b.host.stderr[-10:]
        history.rmdir()

        # A sender killed in the middle of an upload: the item is never
        # finalized, so nobody lists it, reads it or completes it.
        server.control("fault", fault={"kind": "delay", "secs": 30, "path": "/api/v1/mailbox/mb-3/blocks/3"})
        a.host.invoke("send_via_mailbox", {"recipientDeviceId": b_id, "filePath": str(src)})
        wait_until(lambda: any(e.get("path") == "/api/v1/mailbox/mb-3/blocks/2" for e in server.requests()),
                   lambda: "the second upload never reached block 2", 300)
        a.kill()
        [left] = [i for i in server.control("mailbox_items")["items"] if i["item_id"] == "mb-3"]
        assert left["finalized"] is False and left["to_account"] == aid
        assert b.ok("list_mailbox") == []
        assert "mailbox item not found: mb-3" in error_text(fetch(b, "mb-3"))
        assert not any(e.get("path", "").startswith("/api/v1/mailbox/mb-3/complete") for e in server.requests())
    finally:
        for inst in made:
            inst.stop()


def test_batches_are_listed_and_a_decline_stops_at_its_first_failure(segment, pn_server, headless_path,  # noqa: F811
                                                                     pnctl_json, tmp_path):
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        aid, b_id = b.ok("get_account_id"), b.ok("get_device_id")
        # Without an account the listing fails before the server is asked.
        lone = Instance(headless_path, segment.ns("a"), ADDR["a"], tmp_path / "lone")
        made.append(lone)
        assert lone.ok("new_core") is None
        assert lone.ok("set_server_url", {"url": "wss://%s:%d/ws" % (ADDR["s"], server.port)}) is None
        mark = len(server.requests())
        reply = lone.call("list_mailbox_batches")
        assert reply["ok"] is False and (reply["error"]["code"], reply["error"]["errorCode"]) == (
            "NoAccount", "E-1C01"), reply
        assert server.requests()[mark:] == []
        assert b.ok("list_mailbox_batches") == []

        src = tmp_path / "a" / "note.txt"
        src.write_bytes(b"from my other desk")
        own = a.ok("send_via_mailbox", {"recipientDeviceId": b_id, "filePath": str(src)})
        stranger = Stranger(pnctl_json, tmp_path, server, segment.ns("a"))
        key = published_key(server, aid, b_id)
        far = [stranger.leave(aid, envelope(os.urandom(100 + n), key, "f%d.bin" % n)) for n in range(3)]

        batches = b.ok("list_mailbox_batches")
        # No batch references here: each item stands alone under its id, in listing order.
        assert [x["batch_ref"] for x in batches] == [own] + far
        for batch in batches:
            assert list(batch) == ["batch_ref", "from_account", "items", "batch_total", "pending_consent", "group_id"]
            [row] = batch["items"]
            assert list(row) == ["item_id", "from_account", "size", "expires_at"]
            assert (row["item_id"], row["from_account"]) == (batch["batch_ref"], batch["from_account"])
            assert row["size"] > 0 and row["expires_at"] > time.time()
            assert (batch["batch_total"], batch["group_id"]) == (None, None)
        # One's own device needs no consent; another account does.
        assert [x["pending_consent"] for x in batches] == [False, True, True, True]
        assert batches[0]["from_account"] == aid and all(x["from_account"] != aid for x in batches[1:])

        def completes(mark):
            return [e["path"].split("/")[-2] for e in server.requests()[mark:]
                    if e.get("method") == "POST" and e.get("path", "").endswith("/complete")]

        mark = len(server.requests())
        assert b.ok("decline_mailbox_batch", {"itemIds": []}) is None
        assert completes(mark) == []
        # The second of three refused: the first is gone, the third untouched.
        server.control("fault", fault={"kind": "answer", "status": 403, "path": "/api/v1/mailbox/%s/complete" % far[1],
                                       "body": {"error": {"code": "not_recipient", "msg": "not yours"}}})
        mark = len(server.requests())
        reply = b.call("decline_mailbox_batch", {"itemIds": far})
        assert "not yours" in error_text(reply), reply
        assert completes(mark) == far[:2]
        assert [x["batch_ref"] for x in b.ok("list_mailbox_batches")] == [own] + far[1:]
        assert b.ok("decline_mailbox_batch", {"itemIds": [own] + far[1:]}) is None
        assert b.ok("list_mailbox_batches") == []
        # Declined unopened: nothing was saved.
        assert downloads(b) == []
    finally:
        for inst in made:
            inst.stop()
