#!/usr/bin/env python3
"""Load helpers of bench/run.sh that wrk cannot do: a slow fake token endpoint, whole logins,
a burst of callbacks, many idle connections, resident memory, start and stop times.

Everything talks to 127.0.0.1 only, and every loop is bounded in count and time.
"""

import argparse
import asyncio
import json
import os
import re
import selectors
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HOST = "127.0.0.1"
SAFETY_BOUND_S = 120.0  # no single step of a scenario runs longer than this
TOKEN_BODY = b'{"access_token":"bench","token_type":"Bearer","expires_in":60}'


def rss_bytes(pid):
    """Resident set size of a process, from /proc."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for pid {pid}")


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


async def read_response(reader):
    """One HTTP/1.1 answer with a Content-Length (all the service sends): (status, body)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return status, body


def get_request(target):
    return f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode("ascii")


class Connection:
    """One keep-alive connection to the service."""

    def __init__(self, port):
        self.port = port
        self.reader = None
        self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(HOST, self.port)

    async def get(self, target):
        self.writer.write(get_request(target))
        return await read_response(self.reader)

    def close(self):
        if self.writer is not None:
            self.writer.close()


def login_target(token_port, service_port):
    return (f"/requestOIDC?url=http://{HOST}:{token_port}/site1/auth&appid=radius"
            f"&host=http://{HOST}:{service_port}")


# --- fake token endpoint -------------------------------------------------------------------


class TokenProtocol(asyncio.Protocol):
    """Answers every POST with 200 and a small JSON body, `delay` seconds after it arrived.
    A protocol rather than streams: 2,000 connections at once cost little of the machine."""

    def __init__(self, delay):
        self.delay = delay
        self.transport = None
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in self.buffer[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(TOKEN_BODY), TOKEN_BODY))
            if self.delay > 0:
                asyncio.get_running_loop().call_later(self.delay, self.answer, answer)
            else:
                self.answer(answer)

    def answer(self, answer):
        if not self.transport.is_closing():
            self.transport.write(answer)


async def serve_token(args):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: TokenProtocol(args.delay), HOST, args.port,
                                      backlog=8192)
    with open(args.ready_file, "w", encoding="ascii") as ready:
        ready.write(str(server.sockets[0].getsockname()[1]))
    async with server:
        # Bounded: run.sh stops it long before this.
        await asyncio.sleep(args.lifetime)


# --- whole logins ---------------------------------------------------------------------------


async def logins(args):
    deadline = time.monotonic() + args.duration
    done = 0
    failed = 0
    uuid_pattern = re.compile(r'"uuid":"([^"]+)"')

    async def worker():
        nonlocal done, failed
        connection = Connection(args.port)
        await connection.open()
        try:
            while time.monotonic() < deadline:
                status, body = await connection.get(login_target(args.token_port, args.port))
                match = uuid_pattern.search(body.decode())
                if status != 200 or not match:
                    failed += 1
                    continue
                uuid = match.group(1)
                status, _ = await connection.get(f"/callback?code=bench&state={uuid}")
                if status != 200:
                    failed += 1
                    continue
                status, body = await connection.get(f"/checkStatus?uuid={uuid}")
                if status == 200 and body == b'{"authenticated":true}':
                    done += 1
                else:
                    failed += 1
        finally:
            connection.close()

    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(args.workers))),
                           SAFETY_BOUND_S)
    elapsed = time.monotonic() - started
    print(json.dumps({"logins_per_s": done / elapsed, "logins": done, "failed": failed}))


# --- 2,000 callbacks at once ----------------------------------------------------------------


async def create_attempts(port, token_port, count, connections):
    """Starts `count` login attempts over a few keep-alive connections; returns their uuids."""
    uuids = []
    uuid_pattern = re.compile(r'"uuid":"([^"]+)"')
    per_connection = -(-count // connections)

    async def worker(share):
        connection = Connection(port)
        await connection.open()
        try:
            for _ in range(share):
                status, body = await connection.get(login_target(token_port, port))
                match = uuid_pattern.search(body.decode())
                if status != 200 or not match:
                    raise RuntimeError(f"/requestOIDC answered {status}: {body[:80]!r}")
                uuids.append(match.group(1))
        finally:
            connection.close()

    shares = [min(per_connection, count - i * per_connection) for i in range(connections)]
    await asyncio.gather(*(worker(share) for share in shares if share > 0))
    return uuids


def burst(args):
    uuids = asyncio.run(create_attempts(args.port, args.token_port, args.count, 16))
    # Every connection is open before the first callback goes out; plain non-blocking sockets
    # and epoll, so that the client's own cost stays small beside the service's.
    sockets = []
    for _ in uuids:
        sock = socket.create_connection((HOST, args.port))
        sock.setblocking(False)
        sockets.append(sock)
    probe = subprocess.Popen([sys.executable, os.path.abspath(__file__), "probe", "--port",
                              str(args.port), "--uuid", uuids[0], "--duration",
                              str(args.probe_duration)], stdout=subprocess.PIPE, text=True)
    time.sleep(args.probe_lead)

    selector = selectors.DefaultSelector()
    pending_answers = {}
    started = time.monotonic()
    for sock, uuid in zip(sockets, uuids):
        sock.send(get_request(f"/callback?code=bench&state={uuid}"))
        selector.register(sock, selectors.EVENT_READ)
        pending_answers[sock] = b""
    statuses = {}
    last_answer = started
    while pending_answers and time.monotonic() - started < SAFETY_BOUND_S:
        for key, _ in selector.select(timeout=1):
            sock = key.fileobj
            data = sock.recv(65536)
            received = pending_answers[sock] + data
            end = received.find(b"\r\n\r\n")
            if end < 0 or not data:
                pending_answers[sock] = received
                if not data:
                    selector.unregister(sock)
                    del pending_answers[sock]
                    statuses["closed"] = statuses.get("closed", 0) + 1
                continue
            head = received[:end].decode("latin-1")
            length = int(re.search(r"(?im)^content-length:\s*(\d+)", head).group(1))
            if len(received) < end + 4 + length:
                pending_answers[sock] = received
                continue
            status = head.split(" ", 2)[1]
            statuses[status] = statuses.get(status, 0) + 1
            last_answer = time.monotonic()
            selector.unregister(sock)
            del pending_answers[sock]
    elapsed = last_answer - started
    for sock in sockets:
        sock.close()
    probe_output, _ = probe.communicate(timeout=SAFETY_BOUND_S)
    print(json.dumps({"all_answered_s": elapsed, "statuses": statuses,
                      "probe": json.loads(probe_output)}))


def probe(args):
    """/checkStatus on one keep-alive connection every `interval`: the latency a poller sees."""
    latencies = []
    request = get_request(f"/checkStatus?uuid={args.uuid}")
    with socket.create_connection((HOST, args.port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + args.duration
        while time.monotonic() < deadline:
            asked = time.perf_counter()
            sock.sendall(request)
            received = b""
            while not (b"\r\n\r\n" in received and received.endswith(b"}")):
                data = sock.recv(4096)
                if not data:
                    raise RuntimeError("the service closed the probe's connection")
                received += data
            latencies.append((time.perf_counter() - asked) * 1000)
            time.sleep(args.interval)
    latencies.sort()
    print(json.dumps({"requests": len(latencies),
                      "p50_ms": latencies[len(latencies) // 2],
                      "p99_ms": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))],
                      "max_ms": latencies[-1]}))


# --- many pending attempts ------------------------------------------------------------------


async def pending(args):
    warm = await create_attempts(args.port, args.token_port, args.warmup, 8)
    time.sleep(0.5)
    before = rss_bytes(args.pid)
    uuids = await create_attempts(args.port, args.token_port, args.count, 32)
    time.sleep(0.5)
    after = rss_bytes(args.pid)
    print(json.dumps({"attempts": len(uuids), "warmup": len(warm), "rss_before": before,
                      "rss_after": after, "bytes_per_attempt": (after - before) / len(uuids)}))


# --- many idle keep-alive connections -------------------------------------------------------


async def idle(args):
    # Threads and their arenas exist before the baseline is taken.
    warm = [Connection(args.port) for _ in range(64)]
    await asyncio.gather(*(c.open() for c in warm))
    await asyncio.gather(*(c.get("/alive") for c in warm))
    for connection in warm:
        connection.close()
    time.sleep(0.5)
    before = rss_bytes(args.pid)

    connections = [Connection(args.port) for _ in range(args.count)]
    served = 0
    batch = 500  # opened in batches, so the listen backlog never overflows

    async def open_and_ask(connection):
        nonlocal served
        await connection.open()
        status, _ = await connection.get("/alive")
        if status == 200:
            served += 1

    started = time.monotonic()
    for first in range(0, len(connections), batch):
        await asyncio.wait_for(
            asyncio.gather(*(open_and_ask(c) for c in connections[first:first + batch])),
            SAFETY_BOUND_S)
    elapsed = time.monotonic() - started
    time.sleep(0.5)
    after = rss_bytes(args.pid)
    # Still open and still served: one more request on every connection.
    again = await asyncio.gather(*(c.get("/alive") for c in connections))
    served_again = sum(1 for status, _ in again if status == 200)
    for connection in connections:
        connection.close()
    print(json.dumps({"connections": len(connections), "served": served,
                      "served_again": served_again, "open_s": elapsed, "rss_before": before,
                      "rss_after": after,
                      "bytes_per_connection": (after - before) / len(connections)}))


# --- start and stop -------------------------------------------------------------------------


def first_alive(port, deadline):
    request = get_request("/alive")
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=1) as conn:
                conn.sendall(request)
                answer = conn.recv(64)
                if answer.startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.0005)
    return False


def lifecycle(args):
    starts = []
    stops = []
    env = dict(os.environ)
    for _ in range(args.runs):
        port = free_port()
        env["PORT"] = str(port)
        started = time.monotonic()
        process = subprocess.Popen([args.binary], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if not first_alive(port, started + 10):
            process.kill()
            process.wait()
            raise RuntimeError("the service did not answer /alive within 10 s")
        starts.append((time.monotonic() - started) * 1000)
        time.sleep(0.2)  # idle
        asked = time.monotonic()
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise RuntimeError("the service did not end within 10 s of SIGINT")
        stops.append((time.monotonic() - asked) * 1000)
    print(json.dumps({"start_ms": statistics.median(starts), "stop_ms": statistics.median(stops),
                      "starts": starts, "stops": stops}))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    token = commands.add_parser("token-endpoint")
    token.add_argument("--port", type=int, default=0)
    token.add_argument("--delay", type=float, default=0.0)
    token.add_argument("--ready-file", required=True)
    token.add_argument("--lifetime", type=float, default=1800.0)

    for name in ("logins", "burst", "pending"):
        command = commands.add_parser(name)
        command.add_argument("--port", type=int, required=True)
        command.add_argument("--token-port", type=int, required=True)
        if name == "logins":
            command.add_argument("--duration", type=float, default=5.0)
            command.add_argument("--workers", type=int, default=32)
        if name == "burst":
            command.add_argument("--count", type=int, default=2000)
            command.add_argument("--probe-duration", type=float, default=2.5)
            command.add_argument("--probe-lead", type=float, default=0.2)
        if name == "pending":
            command.add_argument("--pid", type=int, required=True)
            command.add_argument("--count", type=int, default=100000)
            command.add_argument("--warmup", type=int, default=2000)

    probe_command = commands.add_parser("probe")
    probe_command.add_argument("--port", type=int, required=True)
    probe_command.add_argument("--uuid", required=True)
    probe_command.add_argument("--duration", type=float, default=2.5)
    probe_command.add_argument("--interval", type=float, default=0.002)

    idle_command = commands.add_parser("idle")
    idle_command.add_argument("--port", type=int, required=True)
    idle_command.add_argument("--pid", type=int, required=True)
    idle_command.add_argument("--count", type=int, default=10000)

    life = commands.add_parser("lifecycle")
    life.add_argument("--binary", required=True)
    life.add_argument("--runs", type=int, default=5)

    commands.add_parser("free-port")

    args = parser.parse_args()
    # Thousands of connections need thousands of descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.command == "token-endpoint":
        asyncio.run(serve_token(args))
    elif args.command == "logins":
        asyncio.run(logins(args))
    elif args.command == "burst":
        burst(args)
    elif args.command == "probe":
        probe(args)
    elif args.command == "pending":
        asyncio.run(pending(args))
    elif args.command == "idle":
        asyncio.run(idle(args))
    elif args.command == "lifecycle":
        lifecycle(args)
    elif args.command == "free-port":
        print(free_port())
    return 0


if __name__ == "__main__":
    sys.exit(main())
