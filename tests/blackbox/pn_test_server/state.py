"""What the server knows: accounts and devices by their keys, one-time
codes, synced fields, scripted faults, and the request log."""

import base64
import binascii
import hashlib
import json
import re
import secrets
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from .canonical import canonical, request_message

# Signed timestamps further than this from the server's clock are stale.
TS_WINDOW_S = 300

FAULT_KINDS = {"forget_device", "revoke", "clock_skew", "rate_limit", "oversize_body", "malformed_json",
               "duplicate_member", "redirect", "delay", "drop_connection", "peer_offline", "answer", "ws_flood",
               "flip_byte"}


def key_id(pub):
    """Account and device ids: lowercase hex SHA-256 of the public key."""
    return hashlib.sha256(pub).hexdigest()


def b64decode_strict(text):
    raw = base64.b64decode(text, validate=True)
    if base64.b64encode(raw).decode() != text:
        raise binascii.Error("non-canonical base64")
    return raw


class State:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.accounts = {}  # account id -> public key bytes
        self.devices = {}  # device id -> {"account_id", "pub", "revoked"}
        self.otps = {}  # handle -> code
        self.fields = {}  # account id -> list of field records
        self.revocations = {}  # account id -> list of signed revocations
        self.revoked_in = {}  # account id -> device ids that account revoked
        self.roster_extra = {}  # account id -> {"devices", "revocations", "handles"} the test adds to the roster
        self.offers = {}  # offer id -> offer record
        self.groups = {}  # group id -> {"group_id", "name", "owner", "created_at", "members"}
        self.faults = []  # dicts with "kind", "times", optional "path"
        self.offline_peers = set()
        self.clock_skew_s = 0
        self.clock_s = None  # the server's own time when set, Unix seconds
        self.sent_codes = {}  # (handle, purpose) -> the code last "sent" to the handle
        self.roster_version = 0
        # "one-account": a device id belongs to one account, which must revoke
        # it before another takes it. "final": a device id may join another
        # account, but one revoked anywhere is never admitted again.
        self.revocation_mode = "one-account"
        self.revoked_ever = set()
        self.taken_faults = []  # the faults used up, in order, as {"kind", "path", "method"}
        self._log = open(log_path, "a", buffering=1, encoding="utf-8")

    # ---- seeding (control socket, account creation, registration) ----

    def add_account(self, pub):
        aid = key_id(pub)
        with self.lock:
            self.accounts[aid] = pub
        return aid

    def add_device(self, account_id, pub, cert=None):
        did = key_id(pub)
        with self.lock:
            if account_id not in self.accounts:
                raise KeyError("unknown account")
            self.devices[did] = {"account_id": account_id, "pub": pub, "revoked": False, "cert": cert}
        return did

    def new_otp(self, handle):
        code = "%06d" % secrets.randbelow(1_000_000)
        with self.lock:
            self.otps[handle] = code
        return code

    # ---- faults ----

    def add_fault(self, fault):
        if fault.get("kind") not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % fault.get("kind"))
        fault = dict(fault)
        fault.setdefault("times", 1)
        with self.lock:
            if fault["kind"] == "clock_skew":
                self.clock_skew_s = int(fault.get("secs", 3600))
                return
            if fault["kind"] == "revoke":
                self.devices[fault["device_id"]]["revoked"] = True
                return
            if fault["kind"] == "peer_offline":
                self.offline_peers.add(fault["device_id"])
                return
            self.faults.append(fault)

    def take_fault(self, path, kinds, method=None, body=b""):
        """The first scripted fault of one of `kinds` for this request, used
        up. A fault matches a path prefix (`exact`: the whole path; `path_re`:
        a pattern), and when it says so a method, a text the body holds and
        one it lacks."""
        with self.lock:
            for f in self.faults:
                if f["kind"] not in kinds:
                    continue
                if f.get("exact") and path != f.get("path", ""):
                    continue
                if not path.startswith(f.get("path", "")):
                    continue
                if "path_re" in f and not re.match(f["path_re"], path):
                    continue
                if "body_lacks" in f and f["body_lacks"].encode() in body:
                    continue
                if "method" in f and method is not None and method != f["method"]:
                    continue
                if "body_has" in f and f["body_has"].encode() not in body:
                    continue
                # The first `skip` requests it matches pass untouched.
                if f.get("skip", 0) > 0:
                    f["skip"] -= 1
                    continue
                f["times"] -= 1
                if f["times"] <= 0:
                    self.faults.remove(f)
                self.taken_faults.append({"kind": f["kind"], "path": path, "method": method, "tag": f.get("tag")})
                return f
        return None

    def clear(self):
        with self.lock:
            self.faults.clear()
            self.clock_skew_s = 0
            self.offline_peers.clear()

    # ---- signatures ----

    def check_signed_headers(self, method, path, headers, now_s, message=None):
        """(device id, None) when the headers prove the device, else
        (None, (status, code, msg)). `message(account_id, ts)` gives the
        signed bytes when the route signs another message than the request's."""
        did = headers.get("X-Device-ID")
        ts_text = headers.get("X-Timestamp")
        sig = headers.get("X-Signature")
        if did is None or ts_text is None or sig is None:
            return None, (401, "bad_signature", "missing signature headers")
        if self.take_fault(path, {"forget_device"}) is not None:
            with self.lock:
                self.devices.pop(did, None)
        with self.lock:
            dev = self.devices.get(did)
        if dev is None:
            return None, (401, "auth_failed", "unknown device")
        try:
            ts = int(ts_text)
        except ValueError:
            return None, (401, "bad_signature", "bad timestamp")
        if abs(now_s + self.clock_skew_s - ts) > TS_WINDOW_S:
            return None, (401, "bad_signature", "stale timestamp")
        try:
            raw = b64decode_strict(sig)
            signed = (message(dev["account_id"], ts) if message is not None
                      else request_message(dev["account_id"], "", method, path, ts))
            ed25519.Ed25519PublicKey.from_public_bytes(dev["pub"]).verify(raw, signed)
        except (binascii.Error, ValueError, InvalidSignature):
            return None, (401, "bad_signature", "signature did not verify")
        if dev["revoked"]:
            return None, (403, "device_revoked", "device revoked")
        return did, None

    def check_signed_body(self, method, path, body, now_s):
        """(device id, None) when the body's device_id, ts and sig prove the
        device over the request message with the body's digest, else
        (None, (status, code, msg))."""
        if not isinstance(body, dict) or not all(k in body for k in ("device_id", "ts", "sig")):
            return None, (401, "bad_signature", "missing signature members")
        did = body["device_id"]
        with self.lock:
            dev = self.devices.get(did) if isinstance(did, str) else None
        if dev is None:
            return None, (401, "auth_failed", "unknown device")
        ts = body["ts"]
        if not isinstance(ts, int) or abs(now_s + self.clock_skew_s - ts) > TS_WINDOW_S:
            return None, (401, "bad_signature", "stale timestamp")
        digest = hashlib.sha256(canonical({k: v for k, v in body.items() if k != "sig"})).hexdigest()
        try:
            raw = b64decode_strict(body["sig"])
            ed25519.Ed25519PublicKey.from_public_bytes(dev["pub"]).verify(
                raw, request_message(dev["account_id"], digest, method, path, ts))
        except (binascii.Error, ValueError, TypeError, InvalidSignature):
            return None, (401, "bad_signature", "signature did not verify")
        if dev["revoked"]:
            return None, (403, "device_revoked", "device revoked")
        return did, None

    # ---- the request log ----

    def log(self, entry):
        with self.lock:
            self._log.write(json.dumps(entry, ensure_ascii=False) + "\n")
