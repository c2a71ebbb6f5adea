"""Two devices of one account, B joined by recovery, each a pn-headless in a
namespace of its own with the TLS test server in a third (its presence
reporting on): A learns B from the verified server roster when its
heartbeat meets the new roster version, and its device list shows B online,
then offline within the heartbeat's bound once B is killed. Needs root for
`ip netns`."""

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


def test_a_device_joined_by_recovery_shows_online_then_offline(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    server.control("presence", on=True)
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file}
    made = []
    try:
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
