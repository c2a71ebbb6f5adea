"""A plain store of numbered blobs, with no signature and no check, for the
mailbox benchmark's baseline: the same bytes, in the same requests, up to
and down from the same server as the mailbox's blocks."""

from aiohttp import web


def register(server):
    blobs = {}

    async def put(request):
        blobs[request.match_info["n"]] = await request.read()
        return web.Response(status=204)

    async def get(request):
        raw = blobs.get(request.match_info["n"])
        if raw is None:
            return web.Response(status=404)
        return web.Response(body=raw, content_type="application/octet-stream")

    async def clear(request):
        blobs.clear()
        return web.Response(status=204)

    server.app.router.add_post("/bench/blob/{n}", put)
    server.app.router.add_get("/bench/blob/{n}", get)
    server.app.router.add_delete("/bench/blob", clear)
