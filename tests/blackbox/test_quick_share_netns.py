"""Quick share between two processes in two network namespaces on one
segment: A shows windows (pnctl quick-share-run --show), B begins from the
scanned link and then from the typed digits, and a wrong code runs out with
its text. The numeric code and the LAN beacon's token are recomputed here
from the link with python3-cryptography. Needs root for `ip netns`."""

import base64
import os
import subprocess
import sys
import time
from urllib.parse import unquote

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from identity_files import opened_device as device
from netns import NsRun, segment_fixture

SUBNET = "192.168.79"
quick_link = segment_fixture("pq")
NO_ANSWER = ("no device answered that quick-share code — check the digits, and that the other device is still showing "
             "them on the same network or in Bluetooth range")


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def b64url(text):
    assert "=" not in text
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def link_fields(link):
    assert link.startswith("pn-nearby://v1/quick?")
    fields = {}
    for seg in link.split("?", 1)[1].split("&"):
        k, v = seg.split("=", 1)
        fields[k] = v
    return fields


def code_of(link):
    f = link_fields(link)
    okm = hkdf(b64url(f["n"]) + b64url(f["ek"]), b"pellun/quick-share-code/v1", 32)
    return "%06d" % (int.from_bytes(okm[:4], "big") % 1_000_000)


def test_a_quick_share_by_link_then_by_typed_code(quick_link, tmp_path, pnctl_path, pnctl_json):
    quick_link.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
    ns_a, ns_b = quick_link.ns("a"), quick_link.ns("b")
    a_dir, a_env, a_id = device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_id = device(pnctl_json, tmp_path, "beta")

    sniff = subprocess.Popen(["ip", "netns", "exec", ns_b, sys.executable,
                              os.path.join(os.path.dirname(__file__), "quick_beacon_listen.py"), "15"],
                             stdout=subprocess.PIPE, text=True)
    a = NsRun(pnctl_path, ns_a, ["quick-share-run", a_dir, "90", "--show", "2"], a_env)
    try:
        first = a.wait_for("armed")
        assert first, (a.all, a.stderr[-20:])
        link, code = first["payload"], first["numericCode"]
        fields = link_fields(link)
        assert unquote(fields["a"]) == f"{SUBNET}.1:53318" and fields["m"] == "send"
        assert len(code) == 6 and code == code_of(link)
        beacon, _ = sniff.communicate(timeout=30)
        token = hkdf(code.encode(), b"pellun/quick-share-rendezvous/v2", 8).hex()
        assert bytes.fromhex(beacon.strip()).decode() == token
        # The Bluetooth lane's end is reported beside the LAN beacon, not before it.
        end = time.monotonic() + 10
        while not a.events("lane-down") and time.monotonic() < end:
            time.sleep(0.05)
        assert a.events("lane-down") == [{"event": "lane-down", "lane": "ble"}]

        scan = NsRun(pnctl_path, ns_b, ["quick-share-run", b_dir, "40", "--scan", link], b_env)
        assert scan.finish() == 0, (scan.all, scan.stderr[-20:])
        assert scan.events("begun")[0]["peer_device_id"] == a_id
        assert scan.events("established")[0]["peer_device_id"] == a_id
        assert not scan.events("sas-ready")  # a scanned link needs no words
        assert scan.events("sessions")[0]["peers"] == [a_id]

        second = a.wait_for("armed")
        assert second and second["numericCode"] == code_of(second["payload"]), a.all
        started = time.monotonic()
        typed = NsRun(pnctl_path, ns_b, ["quick-share-run", b_dir, "60", "--code", second["numericCode"]], b_env)
        assert typed.finish() == 0, (typed.all, typed.stderr[-20:])
        assert time.monotonic() - started < 30
        assert typed.events("begun")[0]["peer_device_id"] == a_id
        # A typed code always compares the six words, and both sides show the same.
        words_b = typed.events("sas-ready")
        assert len(words_b) == 1 and len(words_b[0]["sas"]) == 6
        assert a.finish() == 0, (a.all, a.stderr[-20:])
        assert [e["sas"] for e in a.events("sas-ready")] == [words_b[0]["sas"]]
        assert [e["peer_device_id"] for e in a.events("established")] == [b_id, b_id]
        assert [e["reason"] for e in a.events("disarmed")] == ["consumed", "consumed"]
        assert a.events("sessions")[0]["peers"] == [b_id]
        assert not a.events("failed") and not typed.events("failed")
    finally:
        a.kill()
        if sniff.poll() is None:
            sniff.kill()

    # Digits nobody shows: the search ends after 20 s with its text.
    started = time.monotonic()
    wrong = "%06d" % ((int(second["numericCode"]) + 1) % 1_000_000)
    nobody = NsRun(pnctl_path, ns_b, ["quick-share-run", b_dir, "40", "--code", wrong], b_env)
    assert nobody.finish() == 1
    took = time.monotonic() - started
    failed = nobody.events("begin-failed")[0]
    assert failed["error"] == NO_ANSWER and failed["kind"] == "Transport"
    assert 19 <= took < 30, took
