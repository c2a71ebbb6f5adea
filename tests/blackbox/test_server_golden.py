"""Each of the 54 account-server operations once through pnctl
server-session, on fixed account and device keys and the session's manual
clock matched by the test server's own: the request log (method, path,
query, content type, header order, body) equals the golden file once the
two values that change from run to run are named (the port, and the escrow
blob with its signature: the blob's salt and nonce are fresh each time),
and every signature verifies under the key that signs that request."""

import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from identity_files import device_env
from pn_test_server.canonical import canonical, request_message, sync_pull_message
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from pn_test_server.signing import block_message, handle_purpose, query_message, set_primary
from server_session import Session

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden", "server_requests.jsonl")
SEED = bytes(range(32))
DEVICE_RANDOM = bytes(range(100, 132))
T = 1_765_000_000
HANDLE = "ann@example.org"
OTHER = "b" * 64


def steps(aid, did):
    """(operation, step) in slot order; each operation once."""
    return [
        ("create_account+register_device", {"op": "register"}),
        ("get_roster", {"op": "get_roster"}),
        ("revoke_device", {"op": "revoke_device", "device_id": OTHER}),
        ("request_handle_otp", {"op": "request_handle_otp", "handle": HANDLE}),
        ("verify_handle_otp", {"op": "verify_handle_otp", "handle": HANDLE, "code": "<code>"}),
        ("resolve_handle", {"op": "resolve_handle", "handle": HANDLE}),
        ("request_delete_account_otp", {"op": "request_delete_account_otp", "handle": HANDLE}),
        ("delete_account", {"op": "delete_account", "code": "not-it"}),
        ("set_primary_handle", {"op": "set_primary_handle", "handle": HANDLE, "code": "123456"}),
        ("request_change_primary_otp", {"op": "request_change_primary_otp", "handle": HANDLE}),
        ("request_remove_handle_otp", {"op": "request_remove_handle_otp", "handle": HANDLE}),
        ("remove_handle", {"op": "remove_handle", "handle": HANDLE, "code": "123456"}),
        ("put_sync_field", {"op": "put_sync_field", "fields": [
            {"field": "profile.name", "value": {"sealed": "c2Vj"}, "revision": 2, "updated_at": T}]}),
        ("get_sync_fields", {"op": "get_sync_fields"}),
        ("mailbox_create", {"op": "mailbox_create", "to_account": aid, "to_device": did, "size_bytes": 3,
                            "block_size": 4, "block_count": 1, "file_hash": "e" * 64, "ttl_seconds": 600}),
        ("mailbox_put_block", {"op": "mailbox_put_block", "item_id": "mb-1", "block": 0, "bytes_b64": "AQID"}),
        ("mailbox_finalize", {"op": "mailbox_finalize", "item_id": "mb-1"}),
        ("mailbox_list", {"op": "mailbox_list"}),
        ("mailbox_get_block", {"op": "mailbox_get_block", "item_id": "mb-1", "block": 0}),
        ("mailbox_complete", {"op": "mailbox_complete", "item_id": "mb-1", "block_count": 1}),
        ("claim_username", {"op": "claim_username", "username": "ann"}),
        ("send_friend_request", {"op": "send_friend_request", "to_account": OTHER}),
        ("list_friend_requests", {"op": "list_friend_requests"}),
        ("respond_friend_request", {"op": "respond_friend_request", "from_account": OTHER, "accept": True}),
        ("list_friends", {"op": "list_friends"}),
        ("remove_friend", {"op": "remove_friend", "account": OTHER}),
        ("block_account", {"op": "block_account", "account": OTHER}),
        ("unblock_account", {"op": "unblock_account", "account": OTHER}),
        ("get_friend_keys", {"op": "get_friend_keys", "account": OTHER}),
        ("put_friend_device_acl", {"op": "put_friend_device_acl", "account": OTHER, "device_ids": [did]}),
        ("get_friend_device_acl", {"op": "get_friend_device_acl", "account": OTHER}),
        ("list_groups", {"op": "list_groups"}),
        ("create_group", {"op": "create_group", "name": "Trip"}),
        ("update_group", {"op": "update_group", "group_id": "gr-1", "name": "Trip 2"}),
        ("delete_group", {"op": "delete_group", "group_id": "gr-1"}),
        ("add_group_member", {"op": "add_group_member", "group_id": "gr-1", "account": OTHER}),
        ("remove_group_member", {"op": "remove_group_member", "group_id": "gr-1", "account": OTHER}),
        ("presence_ping", {"op": "ping"}),
        ("create_offer", {"op": "create_offer", "to_account": OTHER, "total_size": 5, "sealed_payload": "AAEC"}),
        ("offer_status", {"op": "offer_status", "offer_id": "of-1"}),
        ("respond_offer", {"op": "respond_offer", "offer_id": "of-1", "accept": False}),
        ("cancel_offer", {"op": "cancel_offer", "offer_id": "of-1"}),
        ("register_push", {"op": "register_push", "endpoint": "https://push.example/1"}),
        ("unregister_push", {"op": "unregister_push", "endpoint": "https://push.example/1"}),
        ("push_wake", {"op": "push_wake", "kind": "offer"}),
        ("create_share", {"op": "create_share", "blob_sizes": [5]}),
        ("put_share_blob", {"op": "put_share_blob", "share_id": "sh-1", "index": 0, "bytes_b64": "aGVsbG8=",
                            "piece": 2}),
        ("complete_share", {"op": "complete_share", "share_id": "sh-1"}),
        ("delete_share", {"op": "delete_share", "share_id": "sh-1"}),
        ("account_usage", {"op": "account_usage"}),
        ("request_recovery_otp", {"op": "request_recovery_otp", "handle": HANDLE}),
        ("put_recovery_escrow", {"op": "put_recovery_escrow", "blob_version": 1}),
        ("fetch_recovery_escrow", {"op": "fetch_recovery_escrow", "handle": HANDLE, "code": "<recovery>"}),
    ]


def verify(pub, sig, message):
    ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(base64.b64decode(sig, validate=True), message)


def check_signature(entry, account_pub, device_pub, aid):
    """Verifies the request's signature under the key that signs it; the
    signer's name ("account", "device" or "none")."""
    method, path, query = entry["method"], entry["path"], entry["query"]
    heads = dict(entry["headers"])
    text = entry["body"].get("text", "")
    body = json.loads(text) if heads.get("Content-Type") == "application/json" and text else None
    if "X-Signature" in heads:
        assert heads["X-Device-ID"] == hashlib.sha256(device_pub).hexdigest()
        ts = int(heads["X-Timestamp"])
        if path.endswith("/fields"):
            message = sync_pull_message(aid, ts)
        elif path.startswith("/api/v1/mailbox/"):
            item, block = path.split("/")[4], int(path.split("/")[6])
            raw = base64.b64decode(entry["body"]["base64"]) if "base64" in entry["body"] else text.encode()
            digest = hashlib.sha256(raw).hexdigest() if method == "POST" else None
            message = block_message(method, path, item, block, digest)(aid, ts)
        elif path == "/api/v1/directory/resolve":
            message = query_message(path, {"handle": HANDLE})(aid, ts)
        else:
            message = request_message(aid, "", method, path, ts)
        verify(device_pub, heads["X-Signature"], message)
        return "device"
    if body is None or "sig" not in body:
        return "none"
    if path.endswith("/devices") or path.endswith("/revoke"):
        verify(account_pub, body["sig"], canonical(body["payload"]))
        return "account"
    if path.endswith("/fields"):
        message = canonical({"account_id": aid, "fields": body["fields"], "v": 1})
        verify(device_pub, body["sig"], message)
        assert body["writer_device_id"] == hashlib.sha256(device_pub).hexdigest()
        return "device"
    if "device_id" in body:
        digest = hashlib.sha256(canonical({k: v for k, v in body.items() if k != "sig"})).hexdigest()
        verify(device_pub, body["sig"], request_message(aid, digest, method, path, body["ts"]))
        return "device"
    if path == "/api/v1/directory/primary":
        message = set_primary(aid, body["handle"], body["ts"])
    elif path == "/api/v1/username/claim":
        message = handle_purpose(aid, body["handle"], "claim_username")
    else:
        purpose = body.get("purpose") or {"/api/v1/otp/verify": "verify",
                                          "/api/v1/directory/remove": "remove_handle"}[path]
        message = handle_purpose(aid, body["handle"], purpose)
    verify(account_pub, body["sig"], message)
    return "account"


def named(entry, port):
    """The logged request without its answer, its run-to-run values named."""
    heads = [[k, v.replace("127.0.0.1:%d" % port, "127.0.0.1:<port>")] for k, v in entry["headers"]]
    body = dict(entry["body"])
    if entry["path"] == "/api/v1/recovery/escrow":
        doc = json.loads(body["text"])
        doc["blob"], doc["sig"] = "<escrow blob>", "<sig>"
        body["text"] = json.dumps(doc, separators=(",", ":"), sort_keys=True)
    return {"method": entry["method"], "path": entry["path"], "query": entry["query"], "headers": heads,
            "body": body}


def test_every_operation_once_matches_the_golden_log(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    server.control("clock", unix_s=T)
    env = device_env(tmp_path)
    info = pnctl_json("identity-create", str(tmp_path / "data"), SEED.hex(), "laptop", "desktop",
                      "--passphrase-only", "--fixed-random=" + DEVICE_RANDOM.hex(), "--now-ms=%d" % ((T - 60) * 1000),
                      env=env)
    aid, did = info["account_id"], info["device_id"]
    s = Session(tmp_path / "data", env, server, start_ms=T * 1000)
    answers = []
    try:
        for name, step in steps(aid, did):
            if step.get("code") == "<code>":
                step["code"] = server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
            if step.get("code") == "<recovery>":
                step["code"] = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
            answers.append((name, s.step(**step)))
    finally:
        s.close()

    log = server.requests()
    account_pub = ed25519.Ed25519PrivateKey.from_private_bytes(SEED).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    [reg] = [e for e in log if e["path"].endswith("/devices")]
    cert = json.loads(reg["body"]["text"])["payload"]
    device_pub = base64.b64decode(cert["device_pubkey"])
    assert hashlib.sha256(device_pub).hexdigest() == did

    # One request per operation, create and register from the one step.
    assert len(log) == 54, [(e["method"], e["path"]) for e in log]
    signers = [check_signature(e, account_pub, device_pub, aid) for e in log]
    unsigned = [(e["method"], e["path"], json.loads(e["body"]["text"]).get("purpose") if e["body"].get("text") else None)
                for e, who in zip(log, signers) if who == "none"]
    assert unsigned == [("POST", "/api/v1/accounts", None), ("POST", "/api/v1/otp/request", "verify"),
                        ("POST", "/api/v1/otp/request", "recovery"), ("POST", "/api/v1/recovery/fetch", None)]
    assert signers.count("account") == 9, list(zip([e["path"] for e in log], signers))

    got = [named(e, server.port) for e in log]
    if os.environ.get("PN_WRITE_GOLDEN"):
        with open(GOLDEN, "w", encoding="utf-8") as f:
            for g in got:
                f.write(json.dumps(g, sort_keys=True) + "\n")
    with open(GOLDEN, encoding="utf-8") as f:
        want = [json.loads(line) for line in f if line.strip()]
    for i, (g, w) in enumerate(zip(got, want)):
        assert g == w, (i, g, w)
    assert len(got) == len(want)
