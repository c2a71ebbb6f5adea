"""A stand-in account server for the black-box tests, written from the
client's view of the REST interface: one process, one listener (plain on
loopback, TLS with a per-run CA otherwise), every signature checked here
with Ed25519 over canonical JSON, every request logged as a JSON line, and
a control socket that seeds accounts and devices and scripts faults."""
