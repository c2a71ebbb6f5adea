"""The Settings screens' commands through pn-headless: the retention window
and its file, the history cleared as the receive path wrote it, the
background marker, remove_device refusing this device before any server
call, and share links made, listed and revoked against the test server with
their progress events."""

import json
import os
import shutil
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

from headless import Headless, headless, headless_env, headless_path  # noqa: F401 (fixtures)
from fixed_tools import overlay_prefix
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

HERE = Path(__file__).resolve().parent
NOT_INITIALISED = {"code": "Internal", "message": "core not initialised (call new_core first)", "errorCode": None}


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


def err(reply):
    assert reply["ok"] is False, reply
    return reply["error"]


def names(host):
    return [e["name"] for e in host.events]


def test_retention_history_and_background_as_the_page_sets_them(headless, headless_path, headless_env, pnctl,  # noqa: F811
                                                                 tmp_path):
    demo = tmp_path / "demo"
    demo.mkdir()
    pnctl("recv-history-demo", str(demo))
    data = tmp_path / "home" / "pellun"
    data.mkdir(parents=True)
    (data / "transfer_history.json").write_bytes((demo / "transfer_history.json").read_bytes())

    # The core's absence comes before the range.
    assert err(headless.call("set_auto_delete_days", {"days": 0})) == NOT_INITIALISED
    assert err(headless.call("set_run_in_background", {"enabled": False}))["message"] == "core not initialised"
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("register_transfer_offer_listener")) is None

    for days in (0, 3651):
        assert err(headless.call("set_auto_delete_days", {"days": days})) == {
            "code": "InvalidArgument", "message": "auto-delete window must be 1..=3650 days, got %d" % days,
            "errorCode": "E-1001"}
    assert not (data / "retention_prefs.json").exists()
    assert ok(headless.call("set_auto_delete_days", {"days": None})) is None
    assert (data / "retention_prefs.json").read_bytes() == b'{"auto_delete_days":null}'
    assert ok(headless.call("auto_delete_days")) is None

    every = [v["id"] for v in ok(headless.call("list_transfer_history"))]
    assert len(every) > 3
    for rid in every[3:]:
        assert ok(headless.call("transfer_history_delete", {"id": rid})) is None
    assert err(headless.call("transfer_history_delete", {"id": every[-1]}))["message"] == "no transfer record " + every[-1]
    before = len(headless.events)
    assert ok(headless.call("transfer_history_clear")) is None
    assert json.loads((data / "transfer_history.json").read_text()) == {"records": []}
    assert ok(headless.call("transfer_history_clear")) is None
    assert names(headless)[before:] == ["onTransferHistoryChanged"]

    assert ok(headless.call("set_run_in_background", {"enabled": False})) is None
    assert (data / "quit-on-close").read_bytes() == b"quit-on-close\n"
    assert ok(headless.call("get_run_in_background")) is False
    assert headless.close() == 0

    # The next start reads both files back.
    again = Headless(headless_path, headless_env)
    try:
        assert ok(again.call("new_core")) is None
        assert ok(again.call("get_run_in_background")) is False
        assert ok(again.call("auto_delete_days")) is None
        assert ok(again.call("list_transfer_history")) == []
        assert again.close() == 0
    finally:
        if again.proc.poll() is None:
            again.proc.kill()


def test_share_links_made_listed_and_revoked_and_this_device_never_removed(headless, pn_server, tmp_path):  # noqa: F811
    server = pn_server()
    assert err(headless.call("share_list")) == NOT_INITIALISED
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("create_account", {"displayName": "laptop"})) is None
    assert ok(headless.call("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port})) is None
    ok(headless.call("register_with_server"))

    # Removing this device is refused before anything reaches the server.
    seen = len(server.requests())
    me = ok(headless.call("get_device_id"))
    assert err(headless.call("remove_device", {"deviceId": me})) == {
        "code": "InvalidArgument", "message": "cannot remove self (use wipe_account)", "errorCode": "E-1001"}
    # The registration's own traffic (the signalling socket, synced fields,
    # TURN) goes on beside it; nothing of the removal may be among it.
    later = server.requests()[seen:]
    removal = [r for r in later if "/revoke" in r.get("path", "") or r.get("method") == "DELETE"
               or r.get("path") in ("/api/v1/accounts", "/api/v1/recovery/escrow")]
    assert not removal, removal

    files = tmp_path / "files"
    files.mkdir()
    (files / "a.txt").write_bytes(b"hello")
    (files / "b.bin").write_bytes(bytes(3000))
    # A link to a file far away (its own size is its target's long name).
    far = tmp_path / ("a-folder-with-a-long-name-" * 3) / "linked.txt"
    far.parent.mkdir()
    far.write_bytes(b"linked")
    (files / "linked.txt").symlink_to(far)
    assert err(headless.call("share_create", {"paths": []}))["message"] == "a share needs at least one file"
    made = ok(headless.call("share_create", {"paths": [str(files / n) for n in ("a.txt", "b.bin", "linked.txt")]}))
    assert list(made) == ["link", "password", "share_id"]
    assert made["link"] == server.base_url + "/s/" + made["share_id"] and len(made["password"]) == 8
    progress = [e["payload"] for e in headless.events if e["name"] == "onShareUploadProgress"]
    total = 5 + 16 + 3000 + 16 + 6 + 16
    assert progress[0] == {"share_id": made["share_id"], "sent_bytes": 0, "total_bytes": total}, progress
    assert progress[-1] == {"share_id": made["share_id"], "sent_bytes": total, "total_bytes": total}, progress

    [listed] = ok(headless.call("share_list"))
    assert list(listed) == ["share_id", "names", "sizes", "expires_ms", "revoked"]
    assert (listed["share_id"], listed["names"], listed["sizes"], listed["revoked"]) == (
        made["share_id"], ["a.txt", "b.bin", "linked.txt"], [5, 3000, 6], False)
    assert ok(headless.call("share_revoke", {"shareId": made["share_id"]})) is None
    [revoked] = ok(headless.call("share_list"))
    assert revoked["revoked"] is True
    stored = json.loads((tmp_path / "home" / "pellun" / "shares.json").read_text())
    assert [(s["share_id"], s["revoked"]) for s in stored["shares"]] == [(made["share_id"], True)]
    assert (tmp_path / "home" / "pellun" / "shares.json").read_text() == json.dumps(stored, separators=(",", ":"))
    assert headless.close() == 0


def offload_threads(pid):
    """The threads of `pid` named as command bodies' threads are."""
    n = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            n += (task / "comm").read_text().strip() == "pn-desktop-offl"
        except OSError:
            pass
    return n


def test_a_setting_answers_at_once_while_twenty_share_requests_hang(headless, pn_server, tmp_path):  # noqa: F811
    server = pn_server()
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("create_account", {"displayName": "laptop"})) is None
    assert ok(headless.call("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port})) is None
    ok(headless.call("register_with_server"))
    (tmp_path / "a.txt").write_bytes(b"hello")
    # The server takes each share request and answers none within a minute.
    server.control("fault", fault={"kind": "delay", "secs": 60, "times": 20, "path": "/api/share"})
    for _ in range(20):
        headless.invoke("share_create", {"paths": [str(tmp_path / "a.txt")]})
    # Every thread of the pool takes one and waits on the server.
    end = time.monotonic() + 30
    while offload_threads(headless.proc.pid) < 16 and time.monotonic() < end:
        time.sleep(0.05)
    assert offload_threads(headless.proc.pid) == 16
    started = time.monotonic()
    assert ok(headless.call("set_read_receipts", {"on": True}, timeout=30)) is None
    took = time.monotonic() - started
    assert took < 1.0, took
    assert ok(headless.call("read_receipts")) is True
    # The hung requests are not waited for.
    headless.proc.kill()
    headless.proc.wait()


def recording_launcher(tmp_path):
    """A bin folder whose xdg-open writes its arguments to calls/<pid>."""
    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    bin_dir.mkdir()
    calls.mkdir()
    tool = bin_dir / "xdg-open"
    # Written aside and renamed, so a reader never sees a call half written.
    tool.write_text('#!/bin/sh\nprintf \'%s\\n\' "$@" > "' + str(calls) + '/.$$" && mv "' + str(calls) + '/.$$" "'
                    + str(calls) + '/$$"\n')
    tool.chmod(0o755)
    return bin_dir, calls


def launched(calls, count, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = [p.read_text().splitlines() for p in calls.iterdir() if not p.name.startswith(".")]
        if len(found) >= count:
            return found
        time.sleep(0.05)
    return [p.read_text().splitlines() for p in calls.iterdir() if not p.name.startswith(".")]


@pytest.mark.skipif(shutil.which("dbus-run-session") is None, reason="needs dbus-run-session")
def test_received_files_open_with_the_default_application_and_show_in_the_file_manager(headless_path, headless_env,
                                                                                      tmp_path):  # noqa: F811
    bin_dir, calls = recording_launcher(tmp_path)
    log = tmp_path / "shown.jsonl"
    env = {**headless_env, "PATH": str(bin_dir) + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "FM_LOG": str(log)}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    host = Headless(headless_path, env, prefix=("dbus-run-session", "--", sys.executable, str(HERE / "fake_file_manager.py")))
    try:
        downloads = tmp_path / "dl"
        assert ok(host.call("new_core", {"downloadDir": str(downloads)})) is None
        (downloads / "sub").mkdir()
        report = downloads / "sub" / "report of May.PDF"
        report.write_bytes(b"%PDF")
        setup = downloads / "setup.EXE"
        setup.write_bytes(b"MZ")
        script = downloads / "run"
        script.write_bytes(b"#!/bin/sh\n")
        script.chmod(0o755)

        for path in (setup, script):
            assert err(host.call("open_path", {"path": str(path)}))["message"] == (
                "executable file — pellun will not launch it; use Show in folder instead"), path
        assert ok(host.call("open_path", {"path": str(downloads / "sub" / ".." / "sub" / report.name)})) is None
        assert launched(calls, 1) == [[str(report.resolve())]]

        assert ok(host.call("reveal_in_folder", {"path": str(report)})) is None
        end = time.monotonic() + 10
        while time.monotonic() < end and not log.exists():
            time.sleep(0.05)
        shown = [json.loads(line) for line in log.read_text().splitlines()]
        assert shown == [{"uris": ["file://" + urllib.parse.quote(str(report.resolve()))], "startup": ""}], shown
        # The file manager was asked; nothing else was started.
        assert len(launched(calls, 1)) == 1

        staged = ok(host.call("stage_text", {"text": "caf\u00e9"}))
        assert Path(staged).read_bytes() == "caf\u00e9".encode()
        assert Path(staged).stat().st_mode & 0o777 == 0o600 and Path(staged).parent.stat().st_mode & 0o777 == 0o700
        assert host.close() == 0
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()


FIREWALL_TOOLS = ("/usr/sbin/ufw", "/usr/bin/pkexec", "/usr/bin/firewall-cmd", "/sbin/ufw", "/bin/firewall-cmd")


def fake_firewall(work, listing, pkexec_exit, status_exit=0, status_err="", ufw_conf=None):
    """A ufw at its system place that lists `listing` (or fails with
    `status_exit` and `status_err`, as it does for a user who is not root),
    a pkexec there that records its arguments and input and exits with
    `pkexec_exit`, no firewall-cmd, and ufw's own settings file; the command
    prefix that runs a program with them, and the folder of the records."""
    work.mkdir(parents=True, exist_ok=True)
    rec = work / "fwrec"
    rec.mkdir()
    (work / "listing").write_text(listing)
    if status_exit == 0:
        ufw = "#!/bin/sh\n[ \"$1\" = status ] || exit 2\ncat '%s'\n" % (work / "listing")
    else:
        ufw = "#!/bin/sh\necho '%s' >&2\nexit %d\n" % (status_err, status_exit)
    pkexec = "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/argv'\ncat > '%s/input'\nexit %d\n" % (rec, rec, pkexec_exit)
    files = {"/usr/sbin/ufw": ufw, "/usr/bin/pkexec": pkexec}
    for gone in FIREWALL_TOOLS:
        if gone not in files and os.path.exists(gone):
            files[gone] = None
    if ufw_conf is not None:
        files["/etc/ufw/ufw.conf"] = ufw_conf
    return overlay_prefix(work / "root", files), rec


def path_decoy(work):
    """A folder for the front of PATH whose ufw and pkexec say everything is
    open and allowed: a program that looked there would believe them."""
    decoy = work / "decoy"
    decoy.mkdir()
    (decoy / "ufw").write_text("#!/bin/sh\ncat '%s'\n" % (work / "all-open"))
    (work / "all-open").write_text(ufw_listing(6))
    (decoy / "pkexec").write_text("#!/bin/sh\ntouch '%s'\nexit 0\n" % (work / "decoy-ran"))
    for tool in ("ufw", "pkexec"):
        (decoy / tool).chmod(0o755)
    return decoy


def ufw_listing(rows, action="ALLOW"):
    ports = [("udp", 53317), ("tcp", 53317), ("tcp", 53318), ("udp", 53319), ("tcp", 53319), ("udp", 53320)]
    lines = ["Status: active", "", "To                         Action      From",
             "--                         ------      ----"]
    for proto, port in ports[:rows]:
        for src in ("192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "169.254.0.0/16"):
            lines.append("%-26s %-11s %-26s # pellun-%s-%d-in" % ("%d/%s" % (port, proto), action, src, proto, port))
    return "\n".join(lines) + "\n"


def firewall_host(headless_path, headless_env, work, *args, **kwargs):
    prefix, rec = fake_firewall(work, *args, **kwargs)
    env = {**headless_env, "PATH": str(path_decoy(work)) + ":/usr/bin:/bin"}
    return Headless(headless_path, env, prefix=prefix), rec


PORTS = ["53317/udp", "53317/tcp", "53318/tcp", "53319/udp", "53319/tcp", "53320/udp"]
NEEDS_ROOT = pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0,
                                reason="needs root for a mount namespace")


@NEEDS_ROOT
def test_the_firewall_banner_change_through_a_recording_pkexec(headless_path, headless_env, tmp_path):  # noqa: F811
    for exit_code, outcome in ((0, "ok"), (126, "dismissed")):
        host, rec = firewall_host(headless_path, headless_env, tmp_path / outcome, ufw_listing(5), exit_code)
        try:
            # The tools at their places, not the decoys first on PATH.
            status = ok(host.call("firewall_status"))
            assert (status["kind"], status["state"], status["allowed"]) == ("ufw", "needs_fix", False), status
            assert status["ports"] == PORTS
            reply = host.call("firewall_open_ports")
            argv = (rec / "argv").read_text().splitlines()
            assert argv == ["/usr/bin/xargs", "-0", "-n", "11", "/usr/sbin/ufw"], argv
            assert not (tmp_path / outcome / "decoy-ran").exists()
            words = (rec / "input").read_bytes().split(b"\0")[:-1]
            rules = [words[i:i + 11] for i in range(0, len(words), 11)]
            assert len(rules) == 24 and all(r[0] == b"allow" and r[-2] == b"comment" for r in rules), rules[:2]
            if exit_code == 0:
                text = ok(reply)
                head, *undo = text.split("\n  ")
                assert head == ("Opened 53317/udp, 53317/tcp, 53318/tcp, 53319/udp, 53319/tcp, 53320/udp for "
                                "local networks only.\nThe rules are permanent. To undo them:"), text
                # One line a port, each deleting the rule of every range.
                assert len(undo) == 6 and all(u.count("sudo /usr/sbin/ufw delete allow") == 4 for u in undo), undo
                # Within 5 s of the admitted request: the cool-down, and nothing runs.
                (rec / "argv").unlink()
                assert err(host.call("firewall_open_ports"))["message"] == (
                    "Wait a few seconds before asking for the firewall change again.")
                assert not (rec / "argv").exists()
            else:
                e = err(reply)
                assert e["code"] == "InvalidArgument" and e["message"].startswith(
                    "The administrator prompt was dismissed — nothing changed.\nOr run these in a terminal as root:\n"
                    "  sudo /usr/sbin/ufw allow proto udp from 192.168.0.0/16 to any port 53317 comment "
                    "pellun-udp-53317-in\n"), e
            assert host.close() == 0
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()


ROOT_ONLY = "ERROR: You need to be root to run this script"
# (name, the firewall as fake_firewall takes it, what the status says: kind, state, blocked)
FIREWALL_CASES = [
    # ufw refuses a user who is not root; its settings file says it is off...
    ("off", dict(listing="", status_exit=1, status_err=ROOT_ONLY, ufw_conf="ENABLED=no\nLOGLEVEL=low\n"),
     ("none", "not_needed", False)),
    # ...or on: then what it lets in is truly unknown.
    ("on", dict(listing="", status_exit=1, status_err=ROOT_ONLY, ufw_conf="ENABLED=yes\n"), ("ufw", "unknown", False)),
    # Our six rules by their comments, but denying.
    ("deny", dict(listing=ufw_listing(6, "DENY")), ("ufw", "needs_fix", True)),
]


@NEEDS_ROOT
def test_the_firewall_status_tells_the_truth_about_a_ufw_it_cannot_read_and_rules_that_deny(headless_path,  # noqa: F811
                                                                                            headless_env, tmp_path):
    for name, fw, (kind, state, blocked) in FIREWALL_CASES:
        host, _ = firewall_host(headless_path, headless_env, tmp_path / name, pkexec_exit=0, **fw)
        try:
            status = ok(host.call("firewall_status"))
            assert (status["kind"], status["state"], status["allowed"], status["blocked"]) == (
                kind, state, False, blocked), (name, status)
            assert host.close() == 0
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
