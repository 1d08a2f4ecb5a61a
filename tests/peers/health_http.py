#!/usr/bin/python3
"""Test server standing in for a health-check service, standard library only.

Binds 127.0.0.1 on a free port, writes the port number to --port-file and appends the path (with
its query) of every GET to --requests, one line each, before answering it; a plain "OK" answers.

  --fail-first N      the first N requests fail (counting every request)
  --fail-with HOW     how they fail: a status code such as 500 (default), or "drop" to close the
                      connection without any answer
  --silent            never answer: every request waits until the server is killed
"""

import argparse
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--fail-with", default="500")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    lock = threading.Lock()
    count = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            with lock:
                count[0] += 1
                number = count[0]
                with open(args.requests, "a", encoding="utf-8") as record:
                    record.write(self.path + "\n")
            if args.silent:
                time.sleep(3600)
                return
            if number <= args.fail_first:
                if args.fail_with == "drop":
                    self.close_connection = True
                    return
                self.send_error(int(args.fail_with))
                return
            body = b"OK"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *values):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".part", "w", encoding="utf-8") as port_file:
        port_file.write(str(server.server_address[1]))
    # Renamed into place, so the test never reads a half-written number.
    os.replace(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
