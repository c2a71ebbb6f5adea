"""The control socket: JSON lines on a Unix socket in the test directory,
one answer line per command."""

import asyncio
import base64
import json

from . import presence
from .state import b64decode_strict

LINE_CAP = 1024 * 1024


def handle(state, cmd):
    op = cmd.get("op")
    extra = presence.control(state, cmd)
    if extra is not None:
        return extra
    if op == "seed_account":
        return {"account_id": state.add_account(b64decode_strict(cmd["account_pub"]))}
    if op == "seed_device":
        return {"device_id": state.add_device(cmd["account_id"], b64decode_strict(cmd["device_pub"]))}
    if op == "otp":
        return {"code": state.new_otp(cmd["handle"])}
    if op == "fault":
        state.add_fault(cmd["fault"])
        return {}
    if op == "set_fields":
        with state.lock:
            state.fields[cmd["account_id"]] = list(cmd["fields"])
        return {}
    if op == "fields":
        with state.lock:
            return {"fields": [dict(f) for f in state.fields.get(cmd["account_id"], [])]}
    if op == "clock":
        # The server's clock stands at unix_s from now on (null: the host's).
        with state.lock:
            state.clock_s = None if cmd.get("unix_s") is None else int(cmd["unix_s"])
        return {}
    if op == "sent_code":
        with state.lock:
            return {"code": state.sent_codes[(cmd["handle"], cmd["purpose"])]}
    if op == "roster_extra":
        with state.lock:
            state.roster_extra[cmd["account_id"]] = {k: list(cmd.get(k, [])) for k in ("devices", "revocations", "handles")}
        return {}
    if op == "presence":
        with state.lock:
            state.presence_on = bool(cmd.get("on"))
        return {}
    if op == "friend_pushes":
        with state.lock:
            state.friend_pushes_on = bool(cmd.get("on"))
        return {}
    if op == "mailbox_quota":
        # Bytes of pending items a sending account may hold (null: no bound).
        state.mailbox.quota = None if cmd.get("bytes") is None else int(cmd["bytes"])
        return {}
    if op == "mailbox_items":
        return {"items": state.mailbox.summary()}
    if op == "clear_faults":
        state.clear()
        return {}
    if op == "revocation_mode":
        if cmd["mode"] not in ("one-account", "final"):
            raise ValueError("revocation mode is one-account or final")
        with state.lock:
            state.revocation_mode = cmd["mode"]
        return {}
    if op == "ws_send_timeout":
        secs = float(cmd["secs"])
        if not 0 < secs <= 3600:
            raise ValueError("ws_send_timeout is 0 to 3600 s")
        state.ws_send_timeout = secs
        return {}
    if op == "taken_faults":
        with state.lock:
            return {"taken": list(state.taken_faults)}
    raise ValueError("unknown op %r" % op)


async def serve(state, path):
    async def client(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if len(line) > LINE_CAP:
                    answer = {"ok": False, "error": "line too long"}
                else:
                    try:
                        cmd = json.loads(line)
                        if isinstance(cmd, dict) and cmd.get("op") == "push":
                            members = dict(cmd["frame"])
                            if not isinstance(members.get("t"), str):
                                raise ValueError("a push frame needs its t")
                            sent = await state.signalling.push(cmd["account_id"], members)
                            answer = {"ok": True, "sent": sent}
                        else:
                            answer = {"ok": True, **handle(state, cmd)}
                    except (KeyError, ValueError, TypeError) as e:
                        answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                writer.write((json.dumps(answer) + "\n").encode())
                await writer.drain()
        except (ConnectionError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()

    return await asyncio.start_unix_server(client, path=path, limit=LINE_CAP + 1)
