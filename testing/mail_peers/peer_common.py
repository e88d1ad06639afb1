"""Shared start-up of the Python mail peers: TLS context, port file, command record."""
import argparse
import json
import os
import ssl


def arguments(extra=None):
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    if extra:
        extra(p)
    return p.parse_args()


def tls_context(args):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


def announce(args, port):
    # The port goes in first, the marker after: a reader never sees half a number.
    with open(args.port_file, "w") as f:
        f.write(str(port))
    with open(args.port_file + ".done", "w") as f:
        f.write("")


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            f.flush()
            os.fsync(f.fileno())
