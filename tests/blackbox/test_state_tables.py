"""The state tables and the peer_transfer event engine, driven by scripts."""

import json

import pytest

TRANSITION = "state table transition"
UNKNOWN_ROW = "state table event names a row this table is not holding"


def run(pnctl, steps):
    script = "".join(json.dumps(s) + "\n" for s in steps)
    out = pnctl("state-tables", input=script.encode()).stdout.decode().splitlines()
    return [json.loads(l) for l in out]


def row(peer, role, session, state, external=None):
    step = {"op": "apply", "peer": peer, "role": role, "session": session, "state": state, "cause": "arm"}
    if external is not None:
        step["external_id"] = external
    return step


def event(peer, name, **payload):
    return {"op": "event", "peer": peer, "event": name, **payload}


def outcomes(result):
    return [o["name"] + (f"({o['text']})" if "text" in o else "") for o in result["outcomes"]]


def test_catalogue_of_the_seven_tables(pnctl_json):
    tables = {t["table"]: t for t in pnctl_json("state-table-catalogue")}
    assert list(tables) == [
        "radio_avail", "peer_presence", "guided_step", "ble_link", "app_lifecycle", "peer_wifi_link", "peer_transfer",
    ]
    assert tables["radio_avail"]["states"] == ["Available", "Off", "Denied", "NoApi"]
    assert tables["peer_presence"]["states"] == ["Seen", "Stale"]
    assert tables["guided_step"]["states"] == ["LanDirect", "PeerWifi", "ServerP2p"]
    assert tables["guided_step"]["roles"] == ["lan-direct", "peer-wifi", "server-p2p"]
    assert tables["ble_link"]["states"] == ["Dialing", "Up", "UpAuth", "Unproven", "Abandoned"]
    assert tables["app_lifecycle"]["states"] == ["Foreground", "Background"]
    assert tables["peer_wifi_link"]["states"] == ["Consent", "Forming", "Up", "Draining"]
    assert tables["peer_wifi_link"]["roles"] == ["host", "join", "awdl"]
    assert tables["peer_transfer"]["states"] == ["Negotiating", "DecidingPath", "AwaitingConsent", "Active"]
    assert tables["peer_transfer"]["roles"] == ["sender", "receiver"]


# Each case: rows of peer "p" (and of "q"), one event for "p", the outcomes, the rows left.
EVENT_CASES = [
    ("end, unknown session", [row("p", "sender", "s1", "Negotiating")], event("p", "end", session="zz"), [], ["p/s1"]),
    ("end, a flow Active", [row("p", "sender", "s1", "Negotiating"), row("p", "receiver", "s2", "Active")],
     event("p", "end", session="s1"), ["No"], ["p/s1", "p/s2"]),
    ("end releases and withdraws",
     [row("p", "receiver", "s1", "AwaitingConsent", "card-1"), row("p", "receiver", "s2", "AwaitingConsent"),
      row("p", "sender", "s3", "DecidingPath"), row("q", "sender", "t", "Negotiating")],
     event("p", "end"), ["Released", "WithdrawCard(card-1)", "Yes"], ["q/t"]),
    ("unpair", [row("p", "receiver", "s1", "AwaitingConsent", "c")], event("p", "unpair"), ["WithdrawCard(c)", "Yes"], []),
    ("block, Active", [row("p", "sender", "s1", "Active")], event("p", "block"), ["No"], ["p/s1"]),
    ("block, nothing", [], event("p", "block"), ["Yes"], []),
    ("nack-own-reply, local senders", [row("p", "sender", "~1", "Negotiating")], event("p", "nack-own-reply"),
     ["ApplyNow"], ["p/~1"]),
    ("nack-own-reply, outside id", [row("p", "sender", "s", "Negotiating", "s")], event("p", "nack-own-reply"),
     ["Defer"], ["p/s"]),
    ("nack-foreign, no rows", [], event("p", "nack-foreign", generation=4), ["ApplyNow"], []),
    ("nack-foreign, rows", [row("p", "sender", "s", "Negotiating")], event("p", "nack-foreign", generation=4),
     ["Defer"], ["p/s"]),
    ("stalled", [row("p", "sender", "s", "Active"), row("p", "receiver", "s", "Active")],
     event("p", "stalled", session="s"), ["Released"], []),
    ("manifest-done, unknown", [row("p", "sender", "s", "Active")], event("p", "manifest-done", session="x"), [],
     ["p/s"]),
    ("link-dropped, negotiating sender", [row("p", "sender", "s", "Negotiating")],
     event("p", "link-dropped", session="s"), ["RedialOnce"], ["p/s"]),
    ("link-dropped, receiver only", [row("p", "receiver", "s", "Negotiating")],
     event("p", "link-dropped", session="s"), ["Yes"], ["p/s"]),
    ("accept, link down", [row("p", "sender", "s", "Negotiating")], event("p", "accept", link_up=False),
     ["RedialBeforeStart"], ["p/s"]),
    ("accept, link up", [row("p", "sender", "s", "Negotiating")], event("p", "accept", link_up=True), ["Yes"], ["p/s"]),
    ("sweep, flows", [row("p", "sender", "s", "Negotiating")], event("p", "sweep"), ["FlowsRunning"], ["p/s"]),
    ("sweep, none", [row("q", "sender", "s", "Negotiating")], event("p", "sweep"), ["NoFlows"], ["q/s"]),
    ("consented", [row("p", "receiver", "s", "Active")], event("p", "consented"), ["Yes"], ["p/s"]),
    ("consented, awaiting", [row("p", "receiver", "s", "AwaitingConsent")], event("p", "consented"), ["No"], ["p/s"]),
    ("cleared, rows", [row("p", "sender", "s", "Negotiating")], event("p", "cleared", generation=1), [], ["p/s"]),
]


@pytest.mark.parametrize("name,rows,ev,want,left", EVENT_CASES, ids=[c[0] for c in EVENT_CASES])
def test_event_outcomes(pnctl, name, rows, ev, want, left):
    results = run(pnctl, rows + [ev, {"op": "rows"}])
    assert outcomes(results[len(rows)]) == want
    assert [f"{r['peer']}/{r['session']}" for r in results[-1]["rows"]] == sorted(left)


def test_unknown_session_is_reported_not_applied(pnctl):
    results = run(pnctl, [row("p", "sender", "s1", "Negotiating"), event("p", "manifest-done", session="abcdef0123456789")])
    (line,) = results[1]["log"]
    assert line["message"] == UNKNOWN_ROW
    assert line["target"] == "pn::sm" and line["level"] == "debug"
    assert line["fields"] == {"sm": "peer_transfer", "id": "p", "session": "abcdef012345", "stale": "true",
                              "cause": "manifest-done"}


def test_transition_lines_and_published_phases(pnctl):
    peer = "ab" * 32
    results = run(pnctl, [
        {"op": "register"},
        row(peer, "sender", "0123456789abcdef", "DecidingPath"),
        {"op": "advance", "ms": 2500},
        event(peer, "stalled", session="0123456789abcdef"),
    ])
    (arm,) = results[1]["log"]
    assert arm["message"] == TRANSITION
    assert list(arm["fields"]) == ["sm", "id", "role", "session", "from", "to", "held_ms", "cause"]
    assert arm["fields"] == {"sm": "peer_transfer", "id": "ab" * 8, "role": "sender", "session": "0123456789ab",
                             "from": "None", "to": "Some(DecidingPath)", "held_ms": "0", "cause": "arm"}
    (gone,) = results[3]["log"]
    assert (gone["fields"]["from"], gone["fields"]["to"]) == ("Some(DecidingPath)", "None")
    assert (gone["fields"]["held_ms"], gone["fields"]["cause"]) == ("2500", "stalled")
    first, last = results[1]["phases"][0], results[3]["phases"][0]
    assert (first["peer_device_id"], first["phase"]) == (peer, "negotiating")
    assert last["phase"] == "idle" and last["generation"] > first["generation"]


def test_register_replays_current_phases_in_id_order(pnctl):
    results = run(pnctl, [
        row("zed", "sender", "a", "Negotiating"),
        row("amy", "receiver", "b", "AwaitingConsent"),
        row("amy", "sender", "c", "Active"),
        {"op": "register"},
    ])
    replay = [(p["peer_device_id"], p["phase"]) for p in results[3]["phases"]]
    assert replay == [("amy", "active"), ("zed", "negotiating")]


def test_redial_once_then_yes(pnctl):
    results = run(pnctl, [row("p", "sender", "s", "Negotiating")] + [event("p", "link-dropped", session="s")] * 3)
    assert [outcomes(r) for r in results[1:]] == [["RedialOnce"], ["Yes"], ["Yes"]]


def test_deferral_cap_and_cleared(pnctl):
    base = []
    for i in range(33):
        base += [row(f"peer{i:02}", "sender", "s", "Negotiating"), event(f"peer{i:02}", "nack-foreign", generation=i)]
    for i in (5, 32):
        base += [{"op": "remove", "peer": f"peer{i:02}", "role": "sender", "session": "s", "cause": "clear"}]
    results = run(pnctl, base + [event("peer32", "cleared", generation=32), event("peer05", "cleared", generation=6),
                                 event("peer05", "cleared", generation=5)])
    assert all(outcomes(r) == ["Defer"] for r in results[1:66:2])
    assert [outcomes(r) for r in results[-3:]] == [[], [], []], "the 33rd peer was never recorded; 6 is not 5"
    assert outcomes(run(pnctl, base + [event("peer05", "cleared", generation=5)])[-1]) == ["ApplyNow"]


def test_ticks_and_guards(pnctl):
    results = run(pnctl, [
        row("p", "receiver", "card", "AwaitingConsent", "card-9"),
        row("p", "sender", "neg", "Negotiating"),
        {"op": "advance", "ms": 90_000},
        event("p", "negotiation-tick"),
        {"op": "advance", "ms": 1_710_000},
        event("p", "consent-tick"),
        {"op": "arm", "handle": "h", "peer": "p", "role": "receiver", "session": "ext", "state": "AwaitingConsent"},
        {"op": "set", "handle": "h"},
        {"op": "drop", "handle": "h"},
        {"op": "arm", "handle": "local", "peer": "p", "role": "sender"},
    ])
    assert outcomes(results[3]) == ["Released", "Yes"]
    assert outcomes(results[5]) == ["CardExpired(card-9)", "Released"]
    assert [l["fields"]["cause"] for r in results[6:9] for l in r["log"]] == ["arm", "set", "guard-drop"]
    assert results[9]["session"].startswith("~")


def test_app_lifecycle_and_radio_lanes(pnctl):
    results = run(pnctl, [
        {"table": "app_lifecycle", "op": "edge", "state": "Foreground", "seq": 7},
        {"table": "app_lifecycle", "op": "edge", "state": "Background", "seq": 6},
        {"table": "radio_avail", "op": "update", "id": "ble", "state": "Off", "cause": "ble-radio-phase"},
        {"table": "radio_avail", "op": "update", "id": "ble", "state": "Available", "provisional": True,
         "cause": "ble-caps"},
        {"table": "radio_avail", "op": "update", "id": "ble", "state": "Available", "cause": "ble-radio-phase"},
        {"table": "peer_wifi_link", "op": "remove", "id": "peer", "role": "host", "session": 3, "cause": "busy"},
    ])
    assert results[0]["log"][0]["fields"]["cause"] == "lifecycle edge"
    (stale,) = results[1]["log"]
    assert stale["message"] == UNKNOWN_ROW
    assert stale["fields"] == {"sm": "app_lifecycle", "id": "app", "session": "", "stale": "true",
                               "cause": "out-of-order lifecycle edge"}
    assert results[3]["log"] == [], "a provisional report yields to the radio's phase"
    assert results[4]["log"][0]["fields"]["to"] == "Some(Available)"
    assert results[5]["log"][0]["message"] == UNKNOWN_ROW
    assert results[5]["log"][0]["fields"]["session"] == "3"


def test_bad_steps_are_refused(pnctl):
    for bad in ['{"op":"apply","peer":"p","role":"sender","session":"s","state":"Flying"}',
                '{"op":"event","peer":"p","event":"explode"}',
                '{"table":"nope","op":"apply"}',
                'not json']:
        proc = pnctl("state-tables", input=(bad + "\n").encode(), check=False)
        assert proc.returncode == 2, bad
        assert proc.stderr
