"""A consent card nobody answers, through the page's commands between two
paired pn-headless instances in network namespaces, the receiver's clock
injected (PN_HEADLESS_MANUAL_CLOCK): once its 30 minutes pass, the receiver
tells its page the session ended (onTransferCancelled, from this side), so
the card leaves the screen, and the sender hears it was not taken. Needs
root for `ip netns`."""

import time
from contextlib import contextmanager

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import cards, new_card, next_event, open_send, pair_with, pump, visible
from instances import SUBNET, Instance
from netns import Segment, namespaces_permitted
from test_nearby_transfer_commands_netns import events

CARD_LIFETIME_MS = 1_800_000


class ClockedInstance(Instance):
    """An instance whose session clock moves only when told."""

    def launch(self):
        self.env["PN_HEADLESS_MANUAL_CLOCK"] = "1"
        super().launch()

    def advance(self, ms):
        self.host.next_id += 1
        call = self.host.next_id
        self.host.send({"id": call, "op": "clock", "advance_ms": ms})
        return self.host.reply(call, timeout=60)


@contextmanager
def sender_and_clocked_receiver(headless_path, tmp_path):  # noqa: F811
    namespaces_permitted("pn84c")
    seg = Segment("pn84c")
    made = []
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
        a = Instance(headless_path, seg.ns("a"), f"{SUBNET}.1", tmp_path / "a")
        made.append(a)
        b = ClockedInstance(headless_path, seg.ns("b"), f"{SUBNET}.2", tmp_path / "b")
        made.append(b)
        a.start(), b.start()
        yield a, b
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def test_a_card_nobody_answers_leaves_the_screen_after_its_lifetime(headless_path, tmp_path):  # noqa: F811
    with sender_and_clocked_receiver(headless_path, tmp_path) as (a, b):
        # B's adverts go out on its clock: it moves until A has heard one.
        visible(a)
        visible(b)
        b_id = b.ok("get_nearby_device_id")
        end = time.monotonic() + 60
        while not any(b_id in str(p) for p in events(a, "onNearbyDeviceAppeared")):
            assert time.monotonic() < end, "A never heard B"
            b.advance(2_500)
            pump(a, 0.5)
        pair_with(a, b)
        note = tmp_path / "note.txt"
        note.write_text("nobody will answer this\n")
        opening, _ = open_send(a, b.ok("get_nearby_device_id"), [note])
        card = new_card(b, set(), timeout=60)
        session = card["session"]["sessionId"]
        assert not [p for p in events(b, "onTransferCancelled") if p["sessionId"] == session]

        # A minute short of its lifetime the card still waits; then it lapses.
        b.advance(CARD_LIFETIME_MS - 60_000)
        assert len(cards(b)) == 1
        reply_early = a.host.replies.get(opening)
        assert reply_early is None, reply_early
        b.advance(60_000)
        reply = a.host.reply(opening, timeout=60)
        assert not reply["ok"], reply
        lapsed = next_event(b, "onTransferCancelled", 0, timeout=30)
        assert lapsed == {"sessionId": session, "by": "local"}, lapsed
        assert "rejected" in reply["error"]["message"], reply
