"""Two devices of one account, B joined by recovery, each a pn-headless in a
namespace of its own with the TLS test server in a third: A learns B from
the verified server roster when its heartbeat meets the new roster version
(presence reporting on), and its device list shows B online, then offline
within the heartbeat's bound once B is killed; and, the server gone, a name
given on A reaches B by profile gossip between the two. Needs root for
`ip netns`."""

import json
import time

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnrp")
ADDR = {"a": "10.87.0.1", "b": "10.87.0.2", "s": "10.87.0.3"}
HANDLE = "owner@example.org"
# A ping every 18 to 22 s; its answer takes B off at the first beat after B went.
BOUND_S = 30


def row(inst, device):
    rows = [r for r in inst.ok("list_unified_devices") if r.get("device_id") == device]
    return rows[0] if rows else None


def wait_until(ok, what, timeout):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.5)


def recovered_pair(segment, pn_server, headless_path, tmp_path, made, presence):
    """A with an account, a verified handle and its phrase revealed, and B
    recovered from that phrase: (server, a, b)."""
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    server.control("presence", on=presence)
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
    if presence:
        assert a.ok("set_signal_server", {"url": url}) is None
        assert a.ok("start_presence_heartbeat") is None

    b = Instance(headless_path, segment.ns("b"), ADDR["b"], tmp_path / "b", env=env)
    made.append(b)
    b.start()
    assert b.ok("set_server_url", {"url": url}) is None
    assert b.ok("request_recovery_otp", {"handle": HANDLE}) is None
    code = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
    recover = {"handle": HANDLE, "deviceName": "spare", "deviceType": "desktop", "otpCode": code, "phrase": words}
    assert b.ok("recover_account", recover) == a.ok("get_account_id")
    return server, a, b


def test_a_device_joined_by_recovery_shows_online_then_offline(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made, presence=True)
        b_id = b.ok("get_device_id")

        wait_until(lambda: (row(a, b_id) or {}).get("on_server") is True,
                   lambda: ("B never showed online in A's list", b_id, a.ok("list_unified_devices"), a.ok("get_device_id")), 60)
        b.kill()
        gone = time.monotonic()
        wait_until(lambda: (row(a, b_id) or {}).get("on_server") is False,
                   lambda: ("B still online in A's list", row(a, b_id)), BOUND_S)
        print("B offline in A's list %.1f s after the kill" % (time.monotonic() - gone))
    finally:
        for inst in made:
            inst.stop()


def profile_field(inst, name):
    path = inst.home / "data" / "pellun" / "server_link.json"
    fields = json.loads(path.read_text())["profile"]["fields"] if path.exists() else {}
    return fields.get(name, {}).get("value")


def test_a_rename_reaches_a_recovered_sibling_by_gossip_with_the_server_gone(segment, pn_server, headless_path,  # noqa: F811
                                                                             tmp_path):
    made = []
    try:
        server, a, b = recovered_pair(segment, pn_server, headless_path, tmp_path, made, presence=False)
        a_id, b_id = a.ok("get_device_id"), b.ok("get_device_id")
        wait_until(lambda: b.ok("server_link_status")["registered"] is True, lambda: "B never registered", 60)
        # What the page does before it shows the account's devices.
        assert sorted(r["deviceId"] for r in a.ok("get_server_roster")) == sorted([a_id, b_id])
        server.stop()
        for inst in (a, b):
            assert inst.ok("start_receiver") is None
            assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
            assert inst.ok("start_nearby_discovery") is None
        assert a.ok("set_device_display_name", {"deviceId": a_id, "name": "laptop two"}) is None
        name = "device.%s.display_name" % a_id
        wait_until(lambda: profile_field(b, name) == "laptop two",
                   lambda: ("A's new name never reached B", "".join(a.host.stderr[-20:]), "".join(b.host.stderr[-20:])),
                   60)
    finally:
        for inst in made:
            inst.stop()
