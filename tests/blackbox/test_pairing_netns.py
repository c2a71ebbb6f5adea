"""Nearby pairing between two processes, each in a network namespace of its
own on one bridged segment (private addresses, an on-link route and nothing
else): pnctl pairing-run serves the LAN control port, one side begins a
"sas" pairing, both answer the words they were shown. Needs root for `ip netns`."""

import pytest

from identity_files import opened_device as device
from netns import NsRun, Segment, namespaces_permitted

SUBNET = "192.168.78"


@pytest.fixture
def pair_link():
    namespaces_permitted("pn27")
    seg = Segment("pn27")
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
        yield seg.ns("a"), seg.ns("b")
    finally:
        seg.down()


def Run(pnctl_path, ns, data_dir, env, *extra):
    """pnctl pairing-run inside a namespace."""
    return NsRun(pnctl_path, ns, ["pairing-run", data_dir, "40", *extra], env)


def run_pairing(pnctl_path, pnctl_json, tmp_path, link, reject=False):
    ns_a, ns_b = link
    a_dir, a_env, a_id = device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_id = device(pnctl_json, tmp_path, "beta")
    b = Run(pnctl_path, ns_b, b_dir, b_env, *(["--reject"] if reject else []))
    assert b.wait_for("serving"), b.stderr[-20:]
    a = Run(pnctl_path, ns_a, a_dir, a_env, "--begin", b_id, f"{SUBNET}.2")
    rc_a, rc_b = a.finish(), b.finish()
    return (a, rc_a, a_dir, a_env, a_id), (b, rc_b, b_dir, b_env, b_id)


def test_two_devices_pair_and_keep_the_pairing_across_a_restart(pair_link, tmp_path, pnctl_path, pnctl_json):
    (a, rc_a, a_dir, a_env, a_id), (b, rc_b, b_dir, b_env, b_id) = run_pairing(pnctl_path, pnctl_json, tmp_path, pair_link)
    assert rc_a == 0, (a.all, a.stderr[-30:])
    assert rc_b == 0, (b.all, b.stderr[-30:])
    words_a, words_b = a.events("sas-ready"), b.events("sas-ready")
    assert len(words_a) == 1 and len(words_b) == 1
    assert words_a[0]["words"] == words_b[0]["words"] and len(words_a[0]["words"]) == 6
    assert words_a[0]["pairing_id"] == words_b[0]["pairing_id"] == a.events("begun")[0]["pairing_id"]
    assert a.events("verified")[0]["peer"] == b_id
    assert b.events("verified")[0]["peer"] == a_id
    assert a.events("state")[0]["detail"] == "paired" and b.events("state")[0]["detail"] == "paired"
    assert not a.events("failed") and not b.events("failed")
    # A restart of both: the pairing is read back from pairings.bin.
    assert pnctl_json("pairing-records", str(a_dir), env=a_env) == [b_id]
    assert pnctl_json("pairing-records", str(b_dir), env=b_env) == [a_id]


def test_a_rejected_comparison_fails_both_sides_and_keeps_no_record(pair_link, tmp_path, pnctl_path, pnctl_json):
    (a, rc_a, a_dir, a_env, _), (b, rc_b, b_dir, b_env, _) = run_pairing(pnctl_path, pnctl_json, tmp_path, pair_link,
                                                                         reject=True)
    assert rc_a == 1 and rc_b == 1
    assert "nearby pairing: SAS mismatch" in b.events("failed")[0]["detail"]
    assert "nearby pairing peer abort: sas-mismatch" in a.events("failed")[0]["detail"]
    assert not a.events("verified") and not b.events("verified")
    assert pnctl_json("pairing-records", str(a_dir), env=a_env) == []
    assert pnctl_json("pairing-records", str(b_dir), env=b_env) == []
