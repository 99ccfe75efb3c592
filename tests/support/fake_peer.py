#!/usr/bin/env python3
"""A scripted HTTP peer for the tests between instances.

It answers GET requests with a status chosen by the longest matching path prefix
(--status PREFIX=CODE, repeatable; --default CODE otherwise), logs every request
target with a monotonic time stamp ("%.3f %s" per line, to --log), and can hang after
accepting (--hang: it never reads nor answers), or close its listener after --close-after
seconds or on SIGUSR1. It writes "ready" to --ready once it listens.
"""
import argparse
import http.server
import signal
import socketserver
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", default="0.0.0.0")
    parser.add_argument("--status", action="append", default=[])
    parser.add_argument("--default", type=int, default=404)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--close-after", type=float, default=0)
    args = parser.parse_args()

    statuses = []
    for item in args.status:
        prefix, _, code = item.rpartition("=")
        statuses.append((prefix, int(code)))
    statuses.sort(key=lambda entry: len(entry[0]), reverse=True)
    log_lock = threading.Lock()
    log = open(args.log, "a", buffering=1)

    def record(text):
        with log_lock:
            log.write("%.3f %s\n" % (time.monotonic(), text))

    class Handler(http.server.BaseHTTPRequestHandler):
        def handle(self):
            if args.hang:
                record("accepted")
                time.sleep(3600)
                return
            super().handle()

        def do_GET(self):
            record(self.path)
            code = args.default
            for prefix, status in statuses:
                if self.path.startswith(prefix):
                    code = status
                    break
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *unused):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    server = Server((args.address, args.port), Handler)
    closed = threading.Event()

    def close():
        if closed.is_set():
            return
        closed.set()
        server.shutdown()
        server.server_close()
        record("closed")

    signal.signal(signal.SIGUSR1, lambda *unused: threading.Thread(target=close).start())
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(0))
    if args.close_after > 0:
        threading.Timer(args.close_after, close).start()
    if args.ready:
        with open(args.ready, "w") as ready:
            ready.write("ready\n")
    server.serve_forever()
    closed.wait()


if __name__ == "__main__":
    main()
