"""The mailbox routes: an item is created, filled block by block at its
declared sizes, finalized once, listed for its recipient account (and only
the device it names, when it names one) only then, bound to the first
recipient device that downloads it, completed, and expires at its time to
live on the server's clock (a time to live of 0 takes the server's default).
A sender's pending items are bounded by the quota the control socket sets;
the fault "flip_byte" serves a block once with one byte flipped."""

import hashlib

from aiohttp import web

from .app import error_body, json_answer
from .signing import block_message

INT_MEMBERS = ("size_bytes", "block_size", "block_count", "ttl_seconds")
TEXT_MEMBERS = ("to_account", "to_device", "file_hash")
BLOCK_CAP = 4 * 1024 * 1024
DEFAULT_TTL = 7 * 24 * 3600


class Mailbox:
    def __init__(self, server):
        self.server = server
        self.state = server.state
        self.items = {}  # item id -> item record
        self.made = 0
        self.quota = None  # bytes of pending items per sending account, None: no bound

    def summary(self):
        """Every item as the control socket shows it, the unfinalized ones included."""
        return [{"item_id": i["item_id"], "from_account": i["from_account"], "to_account": i["to_account"],
                 "to_device": i["to_device"], "finalized": i["finalized"], "blocks": sorted(i["blocks"]),
                 "block_count": i["block_count"], "claimed": i["claimed_by"] is not None}
                for i in self.items.values()]

    def item_for(self, request):
        item = self.items.get(request.match_info["item_id"])
        if item is not None and item["expires_at"] <= self.server.now():
            return item, json_answer(410, error_body("item_expired", "the item expired"))
        if item is None:
            return None, json_answer(404, error_body("item_not_found", "no such item"))
        return item, None

    def block_number(self, request, item):
        try:
            n = int(request.match_info["block"])
        except ValueError:
            return None, json_answer(400, error_body("bad_request", "block must be a number"))
        if not 0 <= n < item["block_count"]:
            return None, json_answer(400, error_body("block_out_of_range", "no such block"))
        return n, None

    async def create(self, request):
        did, body, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        if (not all(isinstance(body.get(k), int) and not isinstance(body.get(k), bool) for k in INT_MEMBERS)
                or not all(isinstance(body.get(k), str) for k in TEXT_MEMBERS)):
            return json_answer(400, error_body("bad_request", "malformed mailbox item"))
        if body["ttl_seconds"] < 0:
            return json_answer(400, error_body("bad_ttl", "ttl must not be negative"))
        batch_ref, batch_total = body.get("batch_ref"), body.get("batch_total")
        if (batch_ref is None) != (batch_total is None) or (batch_ref is not None and (
                not isinstance(batch_ref, str) or not isinstance(batch_total, int) or isinstance(batch_total, bool))):
            return json_answer(400, error_body("bad_request", "malformed batch"))
        if body["block_count"] < 1 or body["block_size"] < 1 or body["block_size"] > BLOCK_CAP:
            return json_answer(400, error_body("bad_request", "bad block layout"))
        sender = self.server.account_of(did)
        if self.quota is not None:
            pending = sum(i["size_bytes"] for i in self.items.values() if i["from_account"] == sender)
            if pending + body["size_bytes"] > self.quota:
                return json_answer(413, error_body("quota_exceeded", "%d bytes pending" % pending))
        self.made += 1
        item_id = "mb-%d" % self.made
        expires_at = self.server.now() + (body["ttl_seconds"] or DEFAULT_TTL)
        self.items[item_id] = dict({k: body[k] for k in INT_MEMBERS + TEXT_MEMBERS},
                                   item_id=item_id, from_account=sender, blocks={},
                                   finalized=False, claimed_by=None, expires_at=expires_at)
        if batch_ref is not None:
            self.items[item_id].update(batch_ref=batch_ref, batch_total=batch_total)
        return json_answer(200, {"item_id": item_id, "expires_at": expires_at})

    def signed_block(self, request, method, digest=None):
        """The proven device for a block request, or the refusal: the
        signature covers the item id and the block number of the path."""
        try:
            n = int(request.match_info["block"])
        except ValueError:
            return None, json_answer(400, error_body("bad_request", "block must be a number"))
        message = block_message(method, request.path, request.match_info["item_id"], n, digest)
        return self.server.signed(request, message)

    async def put_block(self, request):
        raw = await request.read()
        did, refusal = self.signed_block(request, "POST", hashlib.sha256(raw).hexdigest())
        if refusal is not None:
            return refusal
        item, refusal = self.item_for(request)
        if refusal is not None:
            return refusal
        n, refusal = self.block_number(request, item)
        if refusal is not None:
            return refusal
        if self.server.account_of(did) != item["from_account"]:
            return json_answer(404, error_body("item_not_found", "no such item"))
        if item["finalized"]:
            return json_answer(409, error_body("already_finalized", "the item is finalized"))
        last = item["block_count"] - 1
        want = item["block_size"] if n < last else item["size_bytes"] - item["block_size"] * last
        if len(raw) != want:
            return json_answer(400, error_body("block_size_mismatch", "block %d holds %d bytes" % (n, want)))
        item["blocks"][n] = raw
        return web.Response(status=204)

    async def finalize(self, request):
        did, _, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        item, refusal = self.item_for(request)
        if refusal is not None:
            return refusal
        if self.server.account_of(did) != item["from_account"]:
            return json_answer(404, error_body("item_not_found", "no such item"))
        if item["finalized"]:
            return json_answer(409, error_body("already_finalized", "the item is finalized"))
        if len(item["blocks"]) != item["block_count"]:
            return json_answer(409, error_body("item_not_ready", "blocks are missing"))
        item["finalized"] = True
        return web.Response(status=204)

    async def list(self, request):
        did, refusal = self.server.signed(request)
        if refusal is not None:
            return refusal
        account, now = self.server.account_of(did), self.server.now()
        items = [{k: i[k] for k in ("item_id", "from_account", "size_bytes", "block_size", "block_count",
                                    "expires_at", "batch_ref", "batch_total") if k in i}
                 for i in self.items.values()
                 if i["to_account"] == account and i["to_device"] in ("", did) and i["finalized"]
                 and i["expires_at"] > now and i["claimed_by"] in (None, did)]
        return json_answer(200, {"items": items})

    async def get_block(self, request):
        did, refusal = self.signed_block(request, "GET")
        if refusal is not None:
            return refusal
        item, refusal = self.item_for(request)
        if refusal is not None:
            return refusal
        n, refusal = self.block_number(request, item)
        if refusal is not None:
            return refusal
        if self.server.account_of(did) != item["to_account"]:
            return json_answer(404, error_body("item_not_found", "no such item"))
        if not item["finalized"]:
            return json_answer(409, error_body("item_not_ready", "the item is not finalized"))
        if item["claimed_by"] not in (None, did):
            return json_answer(409, error_body("item_claimed", "another device took the item"))
        if item["to_device"] not in ("", did):
            return json_answer(404, error_body("item_not_found", "no such item"))
        item["claimed_by"] = did
        raw = item["blocks"][n]
        if self.server.state.take_fault(request.path, {"flip_byte"}) is not None and raw:
            raw = raw[:len(raw) // 2] + bytes([raw[len(raw) // 2] ^ 1]) + raw[len(raw) // 2 + 1:]
        return web.Response(status=200, body=raw, content_type="application/octet-stream")

    async def complete(self, request):
        did, _, refusal = await self.server.body_signed(request)
        if refusal is not None:
            return refusal
        item, refusal = self.item_for(request)
        if refusal is not None:
            return refusal
        # A recipient device may complete an item it never read (a decline),
        # unless another device took it.
        if (self.server.account_of(did) != item["to_account"] or item["to_device"] not in ("", did)
                or item["claimed_by"] not in (None, did)):
            return json_answer(404, error_body("item_not_found", "no such item"))
        self.items.pop(item["item_id"], None)
        return web.Response(status=204)


def register(server):
    m = Mailbox(server)
    server.mailbox = m
    server.state.mailbox = m
    r = server.app.router
    r.add_post("/api/v1/mailbox", m.create)
    r.add_get("/api/v1/mailbox", m.list)
    r.add_post("/api/v1/mailbox/{item_id}/blocks/{block}", m.put_block)
    r.add_get("/api/v1/mailbox/{item_id}/blocks/{block}", m.get_block)
    r.add_post("/api/v1/mailbox/{item_id}/finalize", m.finalize)
    r.add_post("/api/v1/mailbox/{item_id}/complete", m.complete)
