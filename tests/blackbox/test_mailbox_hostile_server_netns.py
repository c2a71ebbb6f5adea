"""The mailbox against a hostile account server: a proxy (hostile_proxy.py)
in front of the test server swaps a device's published X25519 key for one
it holds the secret of, and lists envelopes of its own writing as another
account's. Devices are pn-headless driven by the page's commands, made as
users make them: two of one account (the second joined by recovery) and
two friends (a request and its acceptance), all in one namespace with the
server and the proxy on its loopback. In both directions, to one's own
device and to a friend: nothing is sealed to the proxy's key, nothing it
wrote is saved or completed, and each refusal says why."""

import base64
import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from friend_devices import make_friends
from headless import headless_path  # noqa: F401 (fixture)
from mailbox_envelope import envelope
from mailbox_world import own_pair, published, wait_until, world_fixture
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnmh")
world = world_fixture("10.93.0.1")


def forge(proxy, item_id, for_device, from_account, recipient_key, signer=None, from_device=""):
    data = b"invoice " * 900
    blocks = envelope(data, recipient_key, "invoice.pdf", from_device=from_device, signer=signer)
    proxy.control("forge", item_id=item_id, for_device=for_device, from_account=from_account,
                  blocks_b64=[base64.b64encode(b).decode() for b in blocks])


def refused_forgeries(proxy, victim, victim_key, claimed_account, claimed_device, own_sig_wanted):
    """The proxy's envelopes for the victim, listed as the claimed account's:
    one without a proof, one signed with a key of its own. Each fetch is
    refused in words; nothing is saved, completed or kept in the history."""
    stamp = os.urandom(3).hex()
    cases = [("forged-bare-" + stamp, None), ("forged-signed-" + stamp, Ed25519PrivateKey.generate())]
    for item, signer in cases:
        forge(proxy, item, victim.device_id, claimed_account, victim_key, signer, claimed_device)
    listed = [r["item_id"] for r in victim.ok("list_mailbox")]
    assert [c[0] for c in cases] == [i for i in listed if i.startswith("forged-")], listed
    for item, signer in cases:
        reply = victim.call("fetch_mailbox_item", {"itemId": item})
        assert reply["ok"] is False, reply
        text = reply["error"]["message"]
        want = own_sig_wanted if signer else "mailbox item carries no proof of its sender"
        assert want in text and "refused, nothing saved" in text, text
    seen = proxy.control("seen")
    assert [i for i in seen["forged_read"] if stamp in i], seen  # it did read block 0 ...
    assert not [i for i in seen["forged_completed"] if stamp in i], seen  # ... and completed nothing
    assert not [f for f in victim.downloads() if "invoice" in f or f.endswith((".pnpart", ".pnassembled"))]
    assert not [r for r in victim.ok("list_transfer_history") if r["id"].startswith("forged-")]


def test_to_ones_own_device_both_ways(world, tmp_path):
    server, proxy, host = world
    a, b = own_pair(server, proxy, host)
    aid = a.account_id
    payroll = tmp_path / "a" / "payroll.csv"
    payroll.write_bytes(b"name,salary\n" * 2000)
    plans = tmp_path / "b" / "plans.txt"
    plans.write_bytes(b"the plans\n" * 500)

    # The proxy serves a key of its own for the recipient: refused before
    # anything is sealed or created, in both directions.
    for sender, recipient, path in ((a, b, payroll), (b, a, plans)):
        proxy.control("swap_key", device_id=recipient.device_id)
        mark = len(server.requests())
        reply = sender.call("send_via_mailbox", {"recipientDeviceId": recipient.device_id, "filePath": str(path)})
        assert reply["ok"] is False, reply
        assert ("the mailbox key published for device %s is not vouched for by this account" % recipient.device_id
                in reply["error"]["message"]), reply
        assert not [e for e in server.requests()[mark:] if e.get("path", "").startswith("/api/v1/mailbox")]
        proxy.control("unswap", device_id=recipient.device_id)
    assert proxy.control("seen")["keys_swapped"] >= 2

    # With the keys as the devices published them the files go, and the
    # proxy, which still tries its own keys on every block 0, opens none.
    proxy.control("swap_key", device_id="0" * 64)  # a secret of its own to try
    for sender, recipient, path in ((a, b, payroll), (b, a, plans)):
        item = sender.ok("send_via_mailbox", {"recipientDeviceId": recipient.device_id, "filePath": str(path)})
        got = recipient.ok("fetch_mailbox_item", {"itemId": item})
        with open(got["saved_path"], "rb") as f:
            assert f.read() == path.read_bytes()
    assert proxy.control("seen")["opened"] == []

    # Its own envelopes, written to each device's real key and listed as
    # this account's: refused, in both directions.
    for victim, claimed in ((b, a), (a, b)):
        refused_forgeries(proxy, victim, published(server, aid, victim.device_id), aid, claimed.device_id,
                          "mailbox item is not signed by account %s" % aid)


def test_to_a_friend_both_ways(world, tmp_path):
    server, proxy, host = world
    x, y = host("xena"), host("yuri")
    for d, name in ((x, "xena"), (y, "yuri")):
        d.start(server, name, url=proxy.url)
    make_friends(server, x, y, y.account_id)
    x.ok("list_friends")
    y.ok("list_friends")
    for d in (x, y):
        assert d.ok("sync_now") is None
        wait_until(lambda d=d: published(server, d.account_id, d.device_id) is not None, "a key never published")
    # Each shows the other its device, as a user does to be sent to.
    assert y.ok("set_friend_device_acl", {"accountId": x.account_id, "deviceIds": [y.device_id]}) is None
    assert x.ok("set_friend_device_acl", {"accountId": y.account_id, "deviceIds": [x.device_id]}) is None

    # The proxy serves keys of its own for each friend's device: a friend's
    # items are wrapped to the pinned account key, so nothing is sealed to
    # them, and each arrives.
    proxy.control("swap_key", device_id=x.device_id)
    proxy.control("swap_key", device_id=y.device_id)
    for sender, recipient in ((x, y), (y, x)):
        src = tmp_path / ("to-%s.bin" % recipient.account_id[:6])
        src.write_bytes(os.urandom(20_000))
        meta = sender.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})
        assert sender.ok("send_to_friend_via_mailbox", {
            "accountId": recipient.account_id, "files": [meta],
            "paths": [{"fileId": meta["fileId"], "path": str(src)}], "targetDeviceId": None}) is None
        [batch] = recipient.ok("list_mailbox_batches")
        got = recipient.ok("fetch_mailbox_item", {"itemId": batch["items"][0]["item_id"]})
        with open(got["saved_path"], "rb") as f:
            assert f.read() == src.read_bytes()
    assert proxy.control("seen")["opened"] == []
    assert proxy.control("seen")["keys_swapped"] >= 1

    # Its own envelopes listed as the friend's: refused both ways.
    for victim, claimed in ((y, x), (x, y)):
        key = published(server, victim.account_id, victim.device_id)
        refused_forgeries(proxy, victim, key, claimed.account_id, claimed.device_id,
                          "mailbox item is not signed by account %s" % claimed.account_id)
