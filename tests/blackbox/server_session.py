"""pnctl server-session as a test drives it: a core session's account-server
client, one JSON step written, one answer line read."""

import json
import os
import subprocess
import time

PNCTL = os.environ.get("PNCTL", "pnctl")


class Session:
    """pnctl server-session over one data directory: one step, one answer."""

    def __init__(self, data, env, server):
        self.proc = subprocess.Popen([PNCTL, "server-session", str(data), server.base_url,
                                      str(int(time.time() * 1000))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **env))

    def step(self, **step):
        self.proc.stdin.write(json.dumps(step) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "server-session ended"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
