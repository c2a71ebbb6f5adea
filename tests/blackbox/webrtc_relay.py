"""The signalling relay between a browser peer page and `pnctl webrtc-peer`:
serves the page (tests/blackbox/webrtc_peer/) and a source file over HTTP
on 127.0.0.1 of the browser's namespace, and carries the JSON control lines
both ways: the page POSTs each of its lines to /signal and long-polls GET
/signal for ours; pnctl connects to the line port (one TCP connection, one
line each). The page's lines wait until pnctl connects. Events go to
standard output as JSON lines ("listening", "page-polling", "page-line",
"pnctl-connected", "pnctl-gone").

Run: python3 webrtc_relay.py [--http-host=ADDR] <http-port> <line-host> <line-port> [source-file]
(the page's HTTP on 127.0.0.1 unless --http-host names another address,
for a browser in another namespace)"""

import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PAGE = Path(__file__).parent / "webrtc_peer"
FILES = {"/": ("page.html", "text/html"), "/page.js": ("page.js", "text/javascript")}
MAX_LINE = 256 * 1024
POLL_WAIT = 2.0

lock = threading.Condition()
to_page = []  # lines from pnctl not yet polled
to_pnctl = []  # lines from the page not yet written
pnctl = None  # the connected socket
seen = set()
source = None


def say(event, **more):
    with lock:
        sys.stdout.write(json.dumps({"event": event, **more}) + "\n")
        sys.stdout.flush()


def once(event, **more):
    with lock:
        if event in seen:
            return
        seen.add(event)
    say(event, **more)


def flush_to_pnctl():
    """Writes what the page sent; called with `lock` held."""
    global pnctl
    while pnctl is not None and to_pnctl:
        try:
            pnctl.sendall(to_pnctl[0])
            to_pnctl.pop(0)
        except OSError:
            pnctl = None


class Page(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, body, kind="application/json"):
        self.send_response(code)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.send_header("cache-control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path in FILES:
            name, kind = FILES[self.path]
            return self.reply(200, (PAGE / name).read_bytes(), kind)
        if self.path == "/source" and source is not None:
            return self.reply(200, source.read_bytes(), "application/octet-stream")
        if self.path == "/signal":
            once("page-polling")
            with lock:
                lock.wait_for(lambda: to_page, timeout=POLL_WAIT)
                lines = to_page[:]
                del to_page[:]
            return self.reply(200, ("[" + ",".join(lines) + "]").encode())
        if self.path.startswith("/?"):
            name, kind = FILES["/"]
            return self.reply(200, (PAGE / name).read_bytes(), kind)
        self.reply(404, b"{}")

    def do_POST(self):
        if self.path != "/signal":
            return self.reply(404, b"{}")
        n = int(self.headers.get("content-length", "0"))
        if n <= 0 or n > MAX_LINE:
            return self.reply(413, b"{}")
        body = self.rfile.read(n)
        try:
            kind = json.loads(body).get("type")
        except ValueError:
            return self.reply(400, b"{}")
        say("page-line", type=kind)
        with lock:
            to_pnctl.append(body.replace(b"\n", b"") + b"\n")
            flush_to_pnctl()
        self.reply(200, b"{}")


def serve_lines(listener):
    global pnctl
    while True:
        conn, peer = listener.accept()
        say("pnctl-connected", peer=peer[0])
        with lock:
            pnctl = conn
            flush_to_pnctl()
        buf = b""
        while True:
            try:
                got = conn.recv(65536)
            except OSError:
                got = b""
            if not got:
                break
            buf += got
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                with lock:
                    to_page.append(line.decode())
                    lock.notify_all()
            if len(buf) > MAX_LINE:
                break
        with lock:
            if pnctl is conn:
                pnctl = None
        conn.close()
        say("pnctl-gone")


def main():
    global source
    args = sys.argv[1:]
    http_host = "127.0.0.1"
    if args and args[0].startswith("--http-host="):
        http_host = args.pop(0).split("=", 1)[1]
    http_port, line_host, line_port = int(args[0]), args[1], int(args[2])
    if len(args) > 3:
        source = Path(args[3])
    listener = socket.create_server((line_host, line_port))
    threading.Thread(target=serve_lines, args=(listener,), daemon=True).start()
    httpd = ThreadingHTTPServer((http_host, http_port), Page)
    httpd.daemon_threads = True
    say("listening")
    httpd.serve_forever()


if __name__ == "__main__":
    main()
