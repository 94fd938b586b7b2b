#!/usr/bin/env python3
"""Memory and log growth under repeated rounds of maximal requests, loopback only.

  bench/max_requests.py [--binary build/release/quenlith] [--rounds 5] [--requests 200]
                        [--value-bytes 8000] [--max-records 1000]

Starts the service in a temporary folder, sends ROUNDS rounds of REQUESTS /requestOIDC calls
whose `appid` and `host` values are VALUE_BYTES long each (the largest a request head can carry
is what the service's head limit allows; larger heads are refused), and prints after each round
the resident memory, its peak and the bytes of the log file. Once the store is full (MAX_RECORDS,
1000 by default) memory must level off instead of growing with every round.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

LOOPBACK = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def one_request(port, value_bytes, index):
    value = ("v%d-" % index) + "a" * value_bytes
    target = f"/requestOIDC?url=https://idp.example/site&appid={value}&host={value}"
    request = f"GET {target} HTTP/1.1\r\nHost: {LOOPBACK}\r\nConnection: close\r\n\r\n".encode()
    with socket.create_connection((LOOPBACK, port), timeout=30) as s:
        try:
            s.sendall(request)
        except OSError:
            pass  # refused before the whole head was read
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            answer += chunk
    return answer[:12].decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build/release/quenlith"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--value-bytes", type=int, default=8000)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--max-records", type=int, default=1000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quenlith-max-")
    try:
        shutil.copy(args.binary, os.path.join(work, "quenlith"))
        port = free_port()
        with open(os.path.join(work, "config"), "w") as config:
            config.write(f"MEMORY_TIMEOUT=60\nMEMORY_CLEANUP_INTERVAL=30\nMAX_RECORDS={args.max_records}\n"
                         f"PORT={port}\nOIDC_AUTHORIZE_ENDPOINT=token\nLOG_FILE=quenlith.log\n"
                         f"OVERRIDE_HOST=\n")
        service = subprocess.Popen([os.path.join(work, "quenlith")], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection((LOOPBACK, port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            log = os.path.join(work, "quenlith.log")
            print(f"value bytes {args.value_bytes}, {args.requests} requests a round")
            print("round  statuses                 VmRSS KiB  VmHWM KiB  log bytes")
            for round_number in range(1, args.rounds + 1):
                with ThreadPoolExecutor(args.parallel) as pool:
                    heads = list(pool.map(lambda i: one_request(port, args.value_bytes, i),
                                          range(args.requests)))
                statuses = {}
                for head in heads:
                    statuses[head[9:12] or "closed"] = statuses.get(head[9:12] or "closed", 0) + 1
                print(f"{round_number:5}  {str(statuses):24} {status_kib(service.pid, 'VmRSS'):9}"
                      f"  {status_kib(service.pid, 'VmHWM'):9}  {os.path.getsize(log):9}")
        finally:
            service.terminate()
            service.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
