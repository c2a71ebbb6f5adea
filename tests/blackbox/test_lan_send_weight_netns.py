"""A paired LAN send pays nothing for the WebRTC rung it does not use. A and
B pair with pnctl pairing-run, B runs its nearby receiver (pnctl recv-run),
A sends with pnctl send-run over B's LAN control port. Both offer their
"server-p2p" candidate in the candidate exchange, as they must; the file
goes over the LAN; and neither process loaded the WebRTC module, GStreamer
or libnice (with the libraries they bring) or started the stack: before,
each loaded GStreamer and made a DTLS key for its candidate. Needs root for
`ip netns`."""

import os
import re

from paired_send import digest, paired, random_file, start_receiver, start_send, two_host_link

link = two_host_link("pnlw")
LOG = {"PN_LOG": "pn::svc::nearby=debug,pn::transport::webrtc=info,warn"}
# What loading the stack maps into a process.
STACK_LIBRARIES = ("libpn_webrtc_gst", "libgstreamer-1.0", "libgstwebrtc", "libnice", "libgupnp", "libsoup")


def test_a_lan_send_offers_its_webrtc_candidate_and_loads_no_webrtc_stack(link, tmp_path, pnctl_path, pnctl_json):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, link)
    a = (a[0], {**a[1], **LOG}, a[2])
    b = (b[0], {**b[1], **LOG}, b[2])
    src = tmp_path / "lan.bin"
    want = random_file(src, 4 * 1024 * 1024 + 5)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    rx = start_receiver(pnctl_path, link[1], b, downloads)
    try:
        tx = start_send(pnctl_path, link[0], a, b, [str(src)])
        assert tx.finish(120) == 0, (tx.all, "".join(tx.stderr)[-3000:])
        with open(f"/proc/{rx.proc.pid}/maps") as f:
            maps = f.read()
    finally:
        rx_err = rx.stop()
    tx_err = "".join(tx.stderr)
    assert digest(downloads / src.name) == want
    # The receiver offered a "server-p2p" candidate beside its LAN one.
    gathered = [line for line in rx_err.splitlines() if "gathered our candidates" in line]
    assert gathered and all(re.search(r"reflexive=true", line) for line in gathered), rx_err[-3000:]
    loaded = [lib for lib in STACK_LIBRARIES if lib in maps]
    assert not loaded, loaded
    for err in (tx_err, rx_err):
        assert "the WebRTC stack started" not in err
        assert "[pellun/webrtc]" not in err
    assert os.path.getsize(downloads / src.name) == 4 * 1024 * 1024 + 5
