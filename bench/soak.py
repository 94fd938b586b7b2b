#!/usr/bin/env python3
"""Helpers of soak.sh, loopback only.

  soak.py endpoint PORT_FILE   a token endpoint: answers 200 to every POST; writes its port
  soak.py drive ...            whole logins and status polls at a steady rate; prints counts
  soak.py fds PID PORT         the open descriptors of PID: all, and the sockets to PORT
"""
import os
import argparse
import http.client
import http.server
import json
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
TOKEN_ANSWER = b'{"access_token":"soak-token","token_type":"Bearer"}'


class TokenHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (the library's name)
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(TOKEN_ANSWER)))
        self.end_headers()
        self.wfile.write(TOKEN_ANSWER)

    def log_message(self, *args):
        pass


def endpoint(port_file):
    server = http.server.ThreadingHTTPServer((LOOPBACK, 0), TokenHandler)
    server.daemon_threads = True
    with open(port_file, "w") as out:
        out.write(str(server.server_address[1]))
    server.serve_forever()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.logins = 0
        self.requests = 0
        self.errors = 0
        self.first_errors = []

    def add(self, requests, error=None):
        with self.lock:
            self.requests += requests
            if error is None:
                self.logins += 1
            else:
                self.errors += 1
                if len(self.first_errors) < 5:
                    self.first_errors.append(error)


def get(connection, target):
    connection.request("GET", target)
    answer = connection.getresponse()
    return answer.status, answer.read()


def one_login(port, provider, polls, counts):
    done = 0
    try:
        connection = http.client.HTTPConnection(LOOPBACK, port, timeout=15)
        query = urllib.parse.urlencode({"url": provider, "appid": "soak-app"})
        status, body = get(connection, "/requestOIDC?" + query)
        done += 1
        if status != 200:
            raise RuntimeError(f"/requestOIDC {status} {body[:80]!r}")
        uuid = json.loads(body)["uuid"]
        status, _ = get(connection, "/oidc?uuid=" + uuid)
        done += 1
        if status != 302:
            raise RuntimeError(f"/oidc {status}")
        status, _ = get(connection, f"/checkStatus?uuid={uuid}")
        done += 1
        if status != 200:
            raise RuntimeError(f"/checkStatus before {status}")
        status, body = get(connection, f"/callback?code=soak-code&state={uuid}")
        done += 1
        if status != 200:
            raise RuntimeError(f"/callback {status} {body[:80]!r}")
        for _ in range(polls):
            status, body = get(connection, f"/checkStatus?uuid={uuid}")
            done += 1
            if status != 200 or body != b'{"authenticated":true}':
                raise RuntimeError(f"/checkStatus {status} {body[:80]!r}")
        connection.close()
        counts.add(done)
    except Exception as failure:  # every failure counts, whatever its kind
        counts.add(done, repr(failure))


def drive(args):
    counts = Counts()
    interval = 1.0 / args.rate
    deadline = time.monotonic() + args.seconds
    next_start = time.monotonic()
    workers = []
    while next_start < deadline:
        now = time.monotonic()
        if now < next_start:
            time.sleep(next_start - now)
        worker = threading.Thread(
            target=one_login, args=(args.port, args.provider, args.polls, counts))
        worker.start()
        workers.append(worker)
        workers = [w for w in workers if w.is_alive()]
        if len(workers) > args.max_in_flight:
            counts.add(0, "too many logins in flight: the service falls behind")
            break
        next_start += interval
    for worker in workers:
        worker.join(30)
    print(f"logins={counts.logins} requests={counts.requests} errors={counts.errors}")
    for error in counts.first_errors:
        print("error:", error)
    return 0 if counts.errors == 0 else 1


def fds(pid, port):
    """Prints "<all> <to_port>": descriptors of `pid`, and how many are TCP sockets whose peer
    is `port` (the token client's cached connections, which libcurl keeps by design)."""
    inodes = set()
    total = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        total += 1
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    to_port = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                    if fields[9] in inodes and remote_port == port:
                        to_port += 1
        except OSError:
            pass
    print(total, to_port)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    ep = sub.add_parser("endpoint")
    ep.add_argument("port_file")
    dr = sub.add_parser("drive")
    dr.add_argument("--port", type=int, required=True)
    dr.add_argument("--provider", required=True)
    dr.add_argument("--seconds", type=float, required=True)
    dr.add_argument("--rate", type=float, required=True, help="logins started per second")
    dr.add_argument("--polls", type=int, default=5)
    dr.add_argument("--max-in-flight", type=int, default=200)
    fd = sub.add_parser("fds")
    fd.add_argument("pid", type=int)
    fd.add_argument("port", type=int)
    args = parser.parse_args()
    if args.command == "fds":
        fds(args.pid, args.port)
        return 0
    if args.command == "endpoint":
        endpoint(args.port_file)
        return 0
    return drive(args)


if __name__ == "__main__":
    sys.exit(main())
