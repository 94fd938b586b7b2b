#!/usr/bin/env python3
"""Many device sign-ins pending at once (bench/README.md, "Device sign-ins pending").

Starts a fake provider on loopback (discovery, device authorization, and a token endpoint that
always answers authorization_pending with a 5 s interval), then the service with OIDC_ISSUER
pointing at it. Measures the service's resident memory per pending browser attempt and per
pending device attempt, its thread count, its CPU use while every device attempt is being
asked for, and the p99 of /checkStatus meanwhile. Loopback only; every process it starts is
stopped by its PID; every wait is bounded.

    bench/device_flow.py --binary build/release/quenlith [--count 10000]
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loadgen  # noqa: E402  (rss_bytes, free_port, Connection, read_response)

HOST = loadgen.HOST
SAFETY_BOUND_S = 300.0
INTERVAL_S = 5


def threads(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Provider(asyncio.Protocol):
    """HTTP/1.1 with keep-alive: every request is answered at once from its path."""

    issuer = ""
    polls = 0

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buffer[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            self.answer(head.split(" ")[1])

    def answer(self, path):
        base = Provider.issuer
        status = "200 OK"
        if path.endswith("/.well-known/openid-configuration"):
            body = json.dumps({"issuer": base, "jwks_uri": base + "/jwks",
                               "device_authorization_endpoint": base + "/device",
                               "token_endpoint": base + "/token"})
        elif path.endswith("/jwks"):
            body = '{"keys":[]}'
        elif path.endswith("/device"):
            body = json.dumps({"device_code": os.urandom(16).hex(), "user_code": "WDJB-MJHT",
                               "verification_uri": base + "/verify", "expires_in": 600,
                               "interval": INTERVAL_S})
        elif path.endswith("/token"):
            Provider.polls += 1
            status, body = "400 Bad Request", '{"error":"authorization_pending"}'
        else:
            status, body = "404 Not Found", ""
        data = body.encode("ascii")
        self.transport.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(data)}\r\n\r\n".encode("ascii") + data)


async def start_attempts(port, targets, connections):
    """Sends every target on `connections` keep-alive connections; returns the uuids."""
    queue = list(targets)
    uuids = []

    async def worker():
        connection = loadgen.Connection(port)
        await connection.open()
        try:
            while queue:
                status, body = await connection.get(queue.pop())
                if status != 200:
                    raise RuntimeError(f"{status} {body!r}")
                uuids.append(json.loads(body)["uuid"])
        finally:
            connection.close()

    await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(connections))),
                           SAFETY_BOUND_S)
    return uuids


async def settle(pid):
    await asyncio.sleep(1.0)
    return loadgen.rss_bytes(pid)


async def main_async(args):
    loop = asyncio.get_running_loop()
    provider_port = loadgen.free_port()
    Provider.issuer = f"http://{HOST}:{provider_port}/site1"
    server = await loop.create_server(Provider, HOST, provider_port, backlog=4096)

    folder = tempfile.mkdtemp(prefix="quenlith-bench-device-")
    program = os.path.join(folder, "quenlith")
    shutil.copy(args.binary, program)
    port = loadgen.free_port()
    env = {"PATH": os.environ["PATH"], "PORT": str(port), "OIDC_ISSUER": Provider.issuer,
           "MAX_RECORDS": "1000000", "MEMORY_TIMEOUT": "3600"}
    service = subprocess.Popen([program], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                connection = loadgen.Connection(port)
                await connection.open()
                status, _ = await connection.get("/alive")
                connection.close()
                if status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not start")
            await asyncio.sleep(0.1)

        browser = (f"/requestOIDC?url=http://{HOST}:{provider_port}/site1&appid=bench"
                   f"&host=http://{HOST}:{port}&user=alice")
        device = "/requestOIDC?flow=device&appid=bench&user=alice"
        # A few of each first, so that one-time allocations are not counted per attempt.
        await start_attempts(port, [browser] * 200, 4)
        await start_attempts(port, [device] * 200, 4)
        idle_threads = threads(service.pid)
        start = await settle(service.pid)
        await start_attempts(port, [browser] * args.count, 16)
        after_browser = await settle(service.pid)
        uuids = await start_attempts(port, [device] * args.count, 16)
        after_device = await settle(service.pid)

        # Every attempt is asked for once per interval: watch two intervals and more.
        probe = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                               "loadgen.py"), "probe",
                                  "--port", str(port), "--uuid", uuids[0], "--duration",
                                  str(args.watch), "--interval", "0.002"],
                                 stdout=subprocess.PIPE, text=True)
        polls_before, cpu_before, clock_before = Provider.polls, cpu_seconds(service.pid), \
            time.monotonic()
        most_threads = threads(service.pid)
        watch_end = time.monotonic() + args.watch
        while time.monotonic() < watch_end:
            await asyncio.sleep(0.5)
            most_threads = max(most_threads, threads(service.pid))
        probe_output, _ = await loop.run_in_executor(None, probe.communicate)
        elapsed = time.monotonic() - clock_before
        cpu = cpu_seconds(service.pid) - cpu_before
        polls = Provider.polls - polls_before
        print(json.dumps({
            "attempts": args.count,
            "bytes_per_browser_attempt": (after_browser - start) / args.count,
            "bytes_per_device_attempt": (after_device - after_browser) / args.count,
            "threads_idle": idle_threads,
            "threads_most_while_polling": most_threads,
            "token_requests_per_s": polls / elapsed,
            "cpu_percent_of_one_core": 100 * cpu / elapsed,
            "cpu_us_per_token_request": 1e6 * cpu / max(polls, 1),
            "check_status": json.loads(probe_output),
            "load_average": os.getloadavg(),
        }, indent=1))
    finally:
        service.send_signal(signal.SIGINT)
        try:
            service.wait(timeout=15)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default="build/release/quenlith")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--watch", type=float, default=12.0)
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
