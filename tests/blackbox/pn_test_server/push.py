"""Push registrations, wake-ups and the account's usage: the endpoints a
device registered, the wake-ups asked for, and this month's bytes per lane
as the mailbox and the shares hold them."""

from aiohttp import web

from .app import error_body, json_answer

LANE_LIMIT = 1024 * 1024 * 1024


class Push:
    def __init__(self, server):
        self.server = server
        self.endpoints = {}  # device id -> endpoint text
        self.wakes = []  # (device id, kind)

    async def register_push(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        if not isinstance(body.get("endpoint"), str) or not body["endpoint"]:
            return json_answer(400, error_body("bad_request", "endpoint must be a non-empty string"))
        self.endpoints[did] = body["endpoint"]
        return web.Response(status=204)

    async def unregister_push(self, request):
        did, _, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        self.endpoints.pop(did, None)
        return web.Response(status=204)

    async def wake(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        if not isinstance(body.get("kind"), str):
            return json_answer(400, error_body("bad_request", "kind must be a string"))
        self.wakes.append((did, body["kind"]))
        return web.Response(status=204)

    async def usage(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        aid = request.match_info["account_id"]
        if self.server.account_of(did) != aid:
            return json_answer(403, error_body("account_mismatch", "device belongs to another account"))
        mailbox = sum(i["size_bytes"] for i in self.server.mailbox.items.values() if i["from_account"] == aid)
        month = "%04d-%02d" % self.server.utc_now()[:2]
        return json_answer(200, {"account_id": aid, "plan": {"plan_id": "free"}, "month": month, "usage": [
            {"lane": "mailbox", "used_bytes": mailbox, "limit_bytes": LANE_LIMIT, "metered": True},
            {"lane": "share", "used_bytes": self.server.shares.stored_bytes(aid), "limit_bytes": LANE_LIMIT,
             "metered": True}]})


def register(server):
    p = Push(server)
    server.push = p
    r = server.app.router
    r.add_post("/api/v1/push/register", p.register_push)
    r.add_delete("/api/v1/push/register", p.unregister_push)
    r.add_post("/api/v1/push/wake", p.wake)
    r.add_get("/api/v1/accounts/{account_id}/usage", p.usage)
