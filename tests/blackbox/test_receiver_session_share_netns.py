"""One paired peer's sessions against a receiver, through the page's commands
between three pn-headless instances in network namespaces: A holds as many
unanswered cards on B as its address may, and its next send is refused with
"too-many-sessions" (which its page says in words) while C, another paired
device, is still asked and its send completes; then A's user opens 64 sends
at once: each is heard (B's user declines it or B says it is busy, none is
cut off unanswered), and once B has answered what reached it, A's next send
dials B and completes. Needs root for `ip netns`."""

import time
from collections import Counter
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import cards, new_card, open_send, pair_with, pump, send_and_finish, visible
from instances import on_segment
from paired_send import digest, random_file

PER_PEER = 8  # the sessions one address may hold on the receiver
AT_ONCE = 64


def test_one_peers_cards_leave_room_for_another_and_its_next_send_dials(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn84s", ("a", "b", "c")) as (made, _):
        a, b, c = made
        for inst in (b, a, c):
            visible(inst)
        pair_with(a, b)
        pair_with(c, b)
        b_id = b.ok("get_nearby_device_id")
        outbox = tmp_path / "outbox"
        outbox.mkdir()
        note = outbox / "note.txt"
        note.write_bytes(b"one of many\n")
        other = outbox / "from-c.bin"
        random_file(other, 2 << 20)
        last = outbox / "last.bin"
        random_file(last, 2 << 20)
        downloads = Path(b.ok("get_download_dir"))

        # A's user sends and sends; B's user answers none of it yet.
        metas = [a.ok("read_file_meta", {"localPath": str(note), "blockSize": 0})]
        held = []
        for _ in range(PER_PEER):
            seen = {x["session"]["sessionId"] for x in cards(b)}
            opening, _ = open_send(a, b_id, [note], metas)
            held.append(opening)
            new_card(b, seen, timeout=60)
        refused, _ = open_send(a, b_id, [note], metas)
        reply = a.host.reply(refused, timeout=60)
        assert not reply["ok"], reply
        assert "(too-many-sessions)" in reply["error"]["message"], reply
        assert len(cards(b)) == PER_PEER

        # Another paired device is asked, and its send completes.
        send_and_finish(c, b, b_id, [other], timeout=90)
        assert digest(downloads / other.name) == digest(other)

        # B's user declines A's cards; then A opens many sends at once, and
        # B declines each that reaches it.
        a_id = a.ok("get_nearby_device_id")

        def decline_new(answered):
            for x in cards(b):
                sid = x["session"]["sessionId"]
                if sid not in answered and x["session"]["sender_device_id"] == a_id:
                    b.call("reject_incoming", {"sessionId": sid})
                    answered.add(sid)

        answered = set()
        decline_new(answered)
        for call in held:
            a.host.reply(call, timeout=60)
        burst = [open_send(a, b_id, [note], metas)[0] for _ in range(AT_ONCE)]
        began = time.monotonic()
        end = began + 180
        while any(call not in a.host.replies for call in burst):
            assert time.monotonic() < end, "A's sends never all came back: " + "".join(a.host.stderr[-30:])
            # B's user answers once the sends past A's share came back (on a
            # slow machine they reach B one by one, and answering at once
            # would leave room for each).
            back = sum(call in a.host.replies for call in burst)
            if back >= AT_ONCE - PER_PEER or time.monotonic() > began + 90:
                decline_new(answered)
            pump(a, 0.2)
            pump(b, 0.05)
        outcomes = [a.host.replies.pop(call) for call in burst]
        named = Counter(o["error"]["message"] if not o["ok"] else "ok" for o in outcomes)
        busy = [o for o in outcomes if not o["ok"] and "(too-many-sessions)" in o["error"]["message"]]
        declined = [o for o in outcomes if not o["ok"] and "rejected" in o["error"]["message"]]
        print("the sends at once:", dict(named))
        # Each send was heard: B's user declined it, or B said it was busy.
        # None is cut off unanswered (a closed wire, a broken pipe).
        assert busy and len(busy) + len(declined) == AT_ONCE, (named, "".join(b.host.stderr[-40:]))

        # The next send after them: A still knows where B is (from B's next
        # advert at the latest, every 2 s), dials it and completes.
        time.sleep(2.5)
        send_and_finish(a, b, b_id, [last], timeout=90)
        assert digest(downloads / last.name) == digest(last)
