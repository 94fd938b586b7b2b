#!/usr/bin/env python3
"""Time of a verified /callback with and without groups.

Starts a provider on loopback (discovery, key set, token endpoint answering with an RS256 ID
token for the attempt's nonce, with a groups claim of GROUPS names) and the service twice:
OIDC_ISSUER alone, then with OIDC_GROUPS_CLAIM and OIDC_REQUIRED_GROUPS. Each login is
/requestOIDC, /oidc (for the nonce), then the timed /callback; the median of ROUNDS logins per
setting is printed, after WARMUP untimed ones.

Usage: bench/groups_callback.py [binary] (default build/release/quenlith)
"""
import base64
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

ROUNDS = int(os.environ.get("ROUNDS", "200"))
WARMUP = 20
GROUPS = int(os.environ.get("GROUPS", "20"))
APP = "bench-app"

key = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def number(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


class Provider(http.server.BaseHTTPRequestHandler):
    nonce = ""
    groups = []

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.endswith("/.well-known/openid-configuration"):
            self.answer({"issuer": issuer, "jwks_uri": issuer + "/jwks"})
        else:
            pub = key.public_key().public_numbers()
            self.answer({"keys": [{"kty": "RSA", "kid": "k1", "n": number(pub.n), "e": number(pub.e)}]})

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        now = int(time.time())
        claims = {"iss": issuer, "aud": APP, "sub": "s-1", "nonce": Provider.nonce, "iat": now,
                  "exp": now + 300, "preferred_username": "alice", "groups": Provider.groups}
        head = b64(json.dumps({"alg": "RS256", "kid": "k1", "typ": "JWT"}).encode())
        body = b64(json.dumps(claims).encode())
        signature = key.sign(f"{head}.{body}".encode(), padding.PKCS1v15(), hashes.SHA256())
        self.answer({"access_token": "a", "token_type": "Bearer",
                     "id_token": f"{head}.{body}.{b64(signature)}"})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


opener = urllib.request.build_opener(NoRedirect)


def get(url):
    try:
        with opener.open(url) as answer:
            return answer.status, answer.read().decode(), answer.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), error.headers


def run(binary, settings):
    folder = tempfile.mkdtemp(prefix="quenlith-bench-")
    program = os.path.join(folder, "quenlith")
    shutil.copy(binary, program)
    port = free_port()
    env = {"PATH": os.environ["PATH"], "PORT": str(port), "OIDC_ISSUER": issuer, **settings}
    child = subprocess.Popen([program], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                if get(base + "/alive")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        times = []
        for i in range(WARMUP + ROUNDS):
            query = urllib.parse.urlencode({"url": issuer, "appid": APP, "host": base, "user": "alice"})
            status, body, _ = get(f"{base}/requestOIDC?{query}")
            uuid = json.loads(body)["uuid"]
            _, _, headers = get(f"{base}/oidc?uuid={uuid}")
            location = urllib.parse.urlparse(headers["Location"])
            Provider.nonce = urllib.parse.parse_qs(location.query)["nonce"][0]
            start = time.perf_counter()
            status, body, _ = get(f"{base}/callback?code=c&state={uuid}")
            elapsed = time.perf_counter() - start
            assert status == 200, body
            if i >= WARMUP:
                times.append(elapsed * 1000)
        return statistics.median(times), get(f"{base}/checkStatus?uuid={uuid}")[1]
    finally:
        child.send_signal(2)
        child.wait()
        shutil.rmtree(folder, ignore_errors=True)


binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/quenlith"
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
issuer = f"http://127.0.0.1:{server.server_address[1]}/site1"
threading.Thread(target=server.serve_forever, daemon=True).start()
Provider.groups = [f"group-{i:03d}" for i in range(GROUPS - 1)] + ["vpn-users"]
for name, settings in [
    ("without groups", {}),
    ("with groups", {"OIDC_GROUPS_CLAIM": "groups", "OIDC_REQUIRED_GROUPS": "vpn-users"}),
    ("without groups (again)", {}),
    ("with groups (again)", {"OIDC_GROUPS_CLAIM": "groups", "OIDC_REQUIRED_GROUPS": "vpn-users"}),
]:
    median, status = run(binary, settings)
    print(f"{name}: median {median:.2f} ms of {ROUNDS} callbacks; {status[:80]}")
server.shutdown()
