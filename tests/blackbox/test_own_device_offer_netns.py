"""An offer to the user's own account between two devices of it, B joined by
recovery, each in a namespace of its own, the TLS test server in a third.
A offers its account two files; B's heartbeat shows the offer (A's own
heartbeat, which lists it too, does not show A its own offer); B accepts,
A's poll hears it and sends to B under the offer's session: the files
arrive byte-identical. Needs root for `ip netns`."""

import hashlib
import os
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from test_mailbox_commands_netns import recovered_pair

segment = segment_fixture("pnoo")


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def events(inst, name):
    return [e["payload"] for e in inst.host.events if e["name"] == name]


def pump(inst):
    try:
        inst.host.take(timeout=0.2)
    except Exception:  # noqa: BLE001 (queue.Empty: look again)
        pass


def test_an_accepted_offer_to_the_own_account_reaches_the_other_device(segment, pn_server, headless_path,  # noqa: F811
                                                                       tmp_path):
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made)
        url = "wss://%s:%d/ws" % (server.host, server.port)
        for inst in (a, b):
            assert inst.ok("set_signal_server", {"url": url}) is None
        b.ok("start_receiver")
        downloads = Path(b.ok("get_download_dir"))
        src = tmp_path / "outbox"
        src.mkdir()
        files = [src / "own one.bin", src / "own two.txt"]
        files[0].write_bytes(os.urandom(2 * 65536 + 5))
        files[1].write_bytes(b"to my other device\n")
        metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in files]
        aid = a.ok("get_account_id")
        offer_id = a.ok("create_transfer_offer", {
            "toAccount": aid, "files": metas,
            "paths": [{"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, files)]})

        for inst in (a, b):
            assert inst.ok("start_presence_heartbeat") is None
        shown = b.wait_event("onIncomingOffer", lambda p: p["offer_id"] == offer_id, timeout=60)
        assert shown["from_account"] == aid, shown
        assert b.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
        a.wait_event("onOfferStatus", lambda p: p["offer_id"] == offer_id and p["status"] == "accepted", timeout=60)

        end = time.monotonic() + 120
        while not all((downloads / p.name).exists() and digest(downloads / p.name) == digest(p) for p in files):
            assert time.monotonic() < end, "files not on B: %s\nA: %s\nB: %s" % (
                sorted(os.listdir(downloads)) if downloads.exists() else None, "".join(a.host.stderr[-40:]),
                "".join(b.host.stderr[-40:]))
            pump(a)
            pump(b)
        assert [p for p in events(a, "onIncomingOffer") if p["offer_id"] == offer_id] == []
        assert len([p for p in events(a, "onOfferSessionStarted") if p["offer_id"] == offer_id]) == 1
    finally:
        for inst in made:
            inst.stop()
