#!/usr/bin/env python3
"""A stand-in for the companion website and for foreign sites, for tests.

Serves https on one port (with the certificate it is given) and plain http on
another, for every host name, and appends one JSON line per request to the
log: scheme, method, host, path, the headers a test looks at, and the body.
Replies come from the routes file, read again for every request so that a
test can change it: {"/path": {"status": 200, "headers": {...}, "body": "..."}},
matched by the path with its query first, then without it. A path that no
route names gets a small HTML page. Writes the ready file once both ports
listen.
"""
import argparse
import http.server
import json
import socketserver
import ssl
import threading

LOGGED_HEADERS = ("Cookie", "Origin", "Referer", "Content-Type", "Sec-Fetch-Dest", "Sec-Fetch-Mode")


def make_handler(scheme, args, lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *unused):
            pass

        def record(self, body):
            entry = {
                "scheme": scheme,
                "method": self.command,
                "host": self.headers.get("Host", ""),
                "path": self.path,
                "headers": {h: self.headers[h] for h in LOGGED_HEADERS if self.headers.get(h) is not None},
                "body": body.decode("utf-8", "replace"),
            }
            with lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

        def route(self):
            try:
                with open(args.routes, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            return routes.get(self.path) or routes.get(self.path.split("?", 1)[0])

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            self.record(body)
            route = self.route()
            if self.command == "OPTIONS" and route is None:
                route = {"status": 204, "headers": {}, "body": ""}
            if route is None:
                route = {"status": 200, "headers": {"Content-Type": "text/html"},
                         "body": "<!doctype html><title>stand-in</title><p>stand-in page</p>"}
            reply = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                values = value if isinstance(value, list) else [value]
                for v in values:
                    self.send_header(name, v)
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply)

        do_GET = do_POST = do_OPTIONS = do_HEAD = do_PUT = answer

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--http-port", type=int, default=80)
    args = parser.parse_args()
    lock = threading.Lock()

    secure = Server(("127.0.0.1", args.https_port), make_handler("https", args, lock))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = Server(("127.0.0.1", args.http_port), make_handler("http", args, lock))
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
