"""pnctl server-session as a test drives it: a core session's account-server
client, one JSON step written, one answer line read."""

import json
import os
import subprocess
import time

from identity_files import device_env

PNCTL = os.environ.get("PNCTL", "pnctl")


class Session:
    """pnctl server-session over one data directory: one step, one answer."""

    def __init__(self, data, env, server, start_ms=None, prefix=()):
        """`prefix` runs it under another command (`ip netns exec <ns>`)."""
        start = int(time.time() * 1000) if start_ms is None else start_ms
        self.proc = subprocess.Popen([*prefix, PNCTL, "server-session", str(data), server.base_url, str(start)],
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


def registered_device(pnctl_json, tmp_path, server, name, seed):
    home = tmp_path / name
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("identity-create", str(home / "data"), seed.hex(), name, "desktop", "--passphrase-only", env=env)
    """A fresh identity in its own home, registered: (session, identity info)."""
    s = Session(home / "data", env, server)
    assert s.step(op="register")["ok"]
    return s, info
