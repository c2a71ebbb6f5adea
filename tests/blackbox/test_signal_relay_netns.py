"""Two devices of one account, each a pnctl presence-session in a namespace
of its own, on the TLS test server's signalling relay: A's server anchor to
B opens with one `send` carrying a final seal-salt advert; a message of
100,000 bytes reaches B as three deliveries identical to A's three sends
(flags 1, 1, 0) and B's relay listener takes it; two messages sent at once
never interleave their chunks; with B gone, A's receive fails with
"signal: peer offline"."""

import base64
import json

from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from presence_session import Session, account, wait_for

segment = segment_fixture("pnrl")

SEED = bytes([0x2B] * 32)
SERVER_IP = "10.83.0.3"



def frames(server, **match):
    out = []
    for e in server.requests():
        if not e.get("ws"):
            continue
        text = e.get("text") or e.get("out")
        if not text:
            continue
        f = json.loads(text)
        if all(f.get(k) == v for k, v in match.items()):
            out.append(f)
    return out


def chunk(frame):
    raw = base64.b64decode(frame["payload"])
    return raw[0], raw[1:]


def test_relay_messages_between_two_devices_of_one_account(segment, pn_server, pnctl_path, pnctl_json, tmp_path):
    segment.up({"a": "10.83.0.1", "b": "10.83.0.2", "s": SERVER_IP})
    server = pn_server(tls_names=[SERVER_IP], netns=segment.ns("s"), host=SERVER_IP)
    _, (a, b) = account(pnctl_json, tmp_path, server, SEED, ["a", "b"])
    # B knows A from its roster too, so its relay listener serves A.
    pnctl_json("roster-add-cert", str(b.data), a.info["cert_body"], a.info["cert_sig"], env=b.env)
    for d in (a, b):
        d.env["SSL_CERT_FILE"] = server.ca.ca_file
    url = "wss://%s:%d/ws" % (SERVER_IP, server.port)
    sb = Session(pnctl_path, segment.ns("b"), b, url, log="pn::wire::server_signal=debug,warn")
    sa = Session(pnctl_path, segment.ns("a"), a, url)
    try:
        for s in (sb, sa):
            assert s.step("foreground", on=True)["ok"] is True
            assert s.step("start_signal")["ok"] is True, s.log()[-3000:]

        opened = sa.step("anchor", peer=b.id)
        assert opened == {"ok": True, "opened": True}, opened
        sends = wait_for(lambda: frames(server, t="send", to=b.id))
        assert len(sends) == 1, sends
        flag, text = chunk(sends[0])
        assert flag == 0 and json.loads(text)["type"] == "seal-salt", text

        sent = sa.step("relay_send", peer=b.id, size=100_000)
        assert sent == {"ok": True, "sizes": [100_000], "results": ["ok"]}, sent
        assert wait_for(lambda: len(frames(server, t="deliver", **{"from": a.id})) == 4)
        sends = frames(server, t="send", to=b.id)[1:]
        delivered = frames(server, t="deliver", **{"from": a.id})[1:]
        assert [chunk(f)[0] for f in sends] == [1, 1, 0]
        assert [len(chunk(f)[1]) for f in sends] == [48_000, 48_000, 4_000]
        assert [f["payload"] for f in delivered] == [f["payload"] for f in sends]
        message = b"".join(chunk(f)[1] for f in sends)
        assert len(message) == sent["sizes"][0] and json.loads(message)["type"] == "candidates"
        # B's listener took it as a candidates message and handed it to the nearby receive.
        assert wait_for(lambda: "server recv listener: this transfer failed, still serving the peer" in sb.log()), \
            sb.log()[-3000:]

        both = sa.step("relay_send", peer=b.id, size=100_000, parallel=2)
        assert both["results"] == ["ok", "ok"], both
        assert wait_for(lambda: len(frames(server, t="deliver", **{"from": a.id})) == 10)
        sends = frames(server, t="send", to=b.id)[4:]
        assert [chunk(f)[0] for f in sends] == [1, 1, 0, 1, 1, 0]
        for part in (sends[:3], sends[3:]):
            text = b"".join(chunk(f)[1] for f in part)
            assert json.loads(text)["type"] == "candidates", "chunks of two messages interleaved"

        sb.run.kill()
        assert wait_for(lambda: frames(server, t="peer_offline", to=b.id) or
                        (sa.step("relay_send", peer=b.id, size=1_000) and frames(server, t="peer_offline", to=b.id)))
        # What B's receive side may have answered comes first; then the marker.
        for _ in range(5):
            got = sa.step("relay_recv", peer=b.id)
            if not got["ok"]:
                break
        assert got == {"ok": False, "error": "signal: peer offline"}, got
    finally:
        sa.run.kill()
        sb.run.kill()
