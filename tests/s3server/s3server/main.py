"""Command line: starts the server, prints the endpoint URL as the first line and serves until SIGTERM."""

import argparse
import os
import signal
import sys
import threading

from .model import State
from .server import S3Server


def parse_args(argv):
    p = argparse.ArgumentParser(prog="test-s3-server", description=__doc__)
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--data", required=True, help="directory for object data")
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--bucket", action="append", default=[], help="versioned bucket created at start")
    p.add_argument("--b2-bucket", action="append", default=[], help="bucket with the b2 flavour created at start")
    p.add_argument("--restore-delay", type=float, default=0.0,
                   help="seconds (on the server clock) a RestoreObject takes to complete")
    p.add_argument("--max-skew", type=float, default=900.0,
                   help="largest accepted difference in seconds between x-amz-date and the server clock")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="also stop when standard input closes (so a killed parent leaves no server behind)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    os.makedirs(args.data, exist_ok=True)
    state = State(os.path.abspath(args.data))
    state.restore_delay = args.restore_delay
    state.max_skew = args.max_skew
    initial = [(n, "aws") for n in args.bucket] + [(n, "b2") for n in args.b2_bucket]
    server = S3Server(("127.0.0.1", args.port), state, args.access_key, args.secret_key, initial)
    server.default_restore_delay = args.restore_delay
    server.default_max_skew = args.max_skew

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            stop(None, None)
        threading.Thread(target=watch, daemon=True).start()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0
