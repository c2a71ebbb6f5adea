"""python3 -m pn_test_server --dir DIR [--host H] [--port P]
    [--tls-cert C --tls-key K | --tls-name NAME ...] [--presence]

Prints "listening HOST:PORT" once the listener is up; the control socket is
DIR/control.sock and the request log DIR/requests.jsonl. Stops on SIGTERM.

--tls-name (once per name or address the clients use) serves TLS with a
certificate for those names from a CA of the server's own, kept in DIR
(DIR/ca.pem is the file clients trust; it stays the same across restarts)
and printed as "trust: DIR/ca.pem". --presence tells each device in its
heartbeat which of its own devices and of its friends hold a signalling
socket, as a deployed server does; without it the server tells nothing."""

import argparse
import asyncio
import os
import signal
import ssl
import sys

from aiohttp import web

from .app import Server
from .ca import TestCa
from .control import serve as serve_control
from .state import State


async def main(args):
    os.makedirs(args.dir, exist_ok=True)
    state = State(os.path.join(args.dir, "requests.jsonl"))
    state.presence_on = args.presence
    server = Server(state)
    runner = web.AppRunner(server.app, access_log=None, handle_signals=False)
    await runner.setup()
    tls = None
    cert, key = args.tls_cert, args.tls_key
    if args.tls_name:
        ca = TestCa(args.dir, days=365, keep=True)
        cert, key = ca.server_cert(args.tls_name)
        print("trust: %s" % ca.ca_file, flush=True)
    if cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
    site = web.TCPSite(runner, args.host, args.port, ssl_context=tls)
    await site.start()
    control = await serve_control(state, os.path.join(args.dir, "control.sock"))
    host, port = site._server.sockets[0].getsockname()[:2]
    print("listening %s:%d" % (host, port), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    control.close()
    await runner.cleanup()


if __name__ == "__main__":
    p = argparse.ArgumentParser(prog="pn_test_server")
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-name", action="append", default=[])
    p.add_argument("--presence", action="store_true")
    asyncio.run(main(p.parse_args()))
    sys.exit(0)
