#!/usr/bin/env python3
"""The Windows build under Wine: unit tests, command line, a foreground login, service control,
and logins in a real browser against a real OpenID provider.

Usage: wine_tests.py <windows build directory>

Everything runs in a private Wine prefix made here and removed at the end. Network traffic stays
on 127.0.0.1. Prints one line per check and a closing "N passed, N failed" line; the exit status
is 1 when anything failed.
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

SERVICE_NAME = "quenlith-service"
# Safety bounds only: each step normally ends far sooner.
WINE_COMMAND_BOUND = 120
UNIT_TEST_BOUND = 300
REAL_LOGIN_BOUND = 1500
REAL_DRIVER_BOUND = 600
WAIT_BOUND = 60
POLL_PAUSE = 0.2

CONFIG_TEMPLATE = (
    "MEMORY_TIMEOUT=60\n"
    "MEMORY_CLEANUP_INTERVAL=30\n"
    "MAX_RECORDS=1000\n"
    "PORT={port}\n"
    "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx\n"
    "LOG_FILE=quenlith.log\n"
    "OVERRIDE_HOST=\n"
)


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise CheckFailed(f"{what}: expected {expected!r}, got {actual!r}")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirects)


def http_get(url, timeout=10):
    """(status, headers, body) of a GET; redirects are not followed."""
    try:
        with OPENER.open(url, timeout=timeout) as answer:
            return answer.status, answer.headers, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()


def wait_until_alive(port, process=None):
    deadline = time.monotonic() + WAIT_BOUND
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise CheckFailed(f"the program ended early with status {process.returncode}")
        try:
            status, _, _ = http_get(f"http://127.0.0.1:{port}/alive", timeout=2)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(POLL_PAUSE)
    raise CheckFailed(f"/alive on port {port} did not answer")


def refuses_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except OSError:
        return True


class FakeTokenEndpoint:
    """A token endpoint on loopback that accepts one code and records each form it was sent."""

    def __init__(self, accepted_code):
        self.forms = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                endpoint.forms.append(
                    {"path": self.path, "content_type": self.headers.get("Content-Type"),
                     "form": {key: values[0] for key, values in form.items()}})
                status = 200 if form.get("code") == [accepted_code] else 400
                body = b'{"access_token":"never-logged"}' if status == 200 else b"{}"
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Wine:
    """A private Wine prefix with a wineserver that outlives single commands."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer prompts in a prefix without a display.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        self.logs = root

    def boot(self):
        # The service manager needs a persistent wineserver, or Wine ends a running service
        # without a stop request once the last ordinary Wine process exits.
        self.run_quietly(["wineboot", "-i"])
        self.run_quietly(["wineserver", "-w"])
        self.run_quietly(["wineserver", "-p", "600"])
        self.run_quietly(["wine", "wineboot"])

    def shut_down(self):
        self.run_quietly(["wineserver", "-k"])

    def run_quietly(self, command):
        # Inherited pipes keep Wine's background processes attached: send output to a file.
        with open(os.path.join(self.logs, "wine-setup.log"), "ab") as log:
            subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, timeout=WINE_COMMAND_BOUND, check=False)

    def run(self, arguments, cwd=None, extra_env=None):
        """Runs a Windows program to its end: (status, standard output, standard error)."""
        out_path = os.path.join(self.logs, "out.txt")
        err_path = os.path.join(self.logs, "err.txt")
        env = dict(self.env, **(extra_env or {}))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(["wine"] + arguments, env=env, cwd=cwd,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    timeout=WINE_COMMAND_BOUND, check=False).returncode
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return status, out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def start(self, arguments, cwd, extra_env, name):
        out = open(os.path.join(self.logs, name + ".out"), "wb")
        err = open(os.path.join(self.logs, name + ".err"), "wb")
        process = subprocess.Popen(["wine"] + arguments, env=dict(self.env, **extra_env), cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return process, out.name, err.name


class Suite:
    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.wine = Wine(root)
        self.passed = 0
        self.failed = 0
        self.exe = os.path.join(build, "quenlith.exe")

    def check(self, name, body):
        started = time.monotonic()
        try:
            body()
        except Exception as error:  # every failure is reported, then the next check runs
            self.failed += 1
            detail = str(error) if isinstance(error, CheckFailed) else traceback.format_exc()
            print(f"FAIL {name} ({time.monotonic() - started:.1f}s): {detail}", flush=True)
            return
        self.passed += 1
        print(f"ok   {name} ({time.monotonic() - started:.1f}s)", flush=True)

    def install_copy(self, folder_name):
        # A blank in the folder exercises the quoting of the service's command line.
        folder = os.path.join(self.root, folder_name)
        os.makedirs(folder)
        shutil.copy(self.exe, folder)
        return folder, os.path.join(folder, "quenlith.exe")

    # --- Checks --------------------------------------------------------------------------------

    def unit_tests(self):
        folder = os.path.join(self.build, "tests", "windows")
        programs = sorted(name for name in os.listdir(folder) if name.endswith("_tests.exe"))
        expect(programs, "no unit test programs were built")
        failures = []
        for program in programs:
            out_path = os.path.join(self.root, program + ".log")
            with open(out_path, "wb") as out:
                status = subprocess.run(["wine", os.path.join(folder, program)], env=self.wine.env,
                                        cwd=self.root, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, timeout=UNIT_TEST_BOUND,
                                        check=False).returncode
            with open(out_path, "rb") as out:
                lines = out.read().decode(errors="replace").splitlines()
            summary = [line for line in lines if line.startswith(("[  PASSED  ]", "[  FAILED  ]"))]
            print(f"     {program}: {'; '.join(summary) or 'no summary'}", flush=True)
            if status != 0:
                failures.append(program)
                print("\n".join(lines[-40:]), flush=True)
        expect(not failures, f"failing unit tests: {', '.join(failures)}")

    def command_line(self):
        usage_tail = ("  -install\n    \tInstall as Windows service\n"
                      "  -stop\n    \tStop Windows service\n"
                      "  -uninstall\n    \tUninstall Windows service\n")
        status, out, err = self.wine.run([self.exe, "-help"])
        expect_equal(status, 0, "-help status")
        expect_equal(out, "", "-help standard output")
        expect(err.startswith("Usage of ") and err.endswith(":\n" + usage_tail),
               f"-help usage text: {err!r}")
        cases = [
            ("-verbose", "flag provided but not defined: -verbose\n"),
            ("-install=maybe", 'invalid boolean value "maybe" for -install: parse error\n'),
            ("---install", "bad flag syntax: ---install\n"),
        ]
        for argument, first_line in cases:
            status, out, err = self.wine.run([self.exe, argument])
            expect_equal(status, 2, f"{argument} status")
            expect(err.startswith(first_line + "Usage of ") and err.endswith(usage_tail),
                   f"{argument} standard error: {err!r}")
        # Bytes leave the program unchanged: no "\r\n" from a text-mode stream.
        expect("\r" not in err, "a carriage return reached standard error")

    def foreground_login(self):
        folder, exe = self.install_copy("fore ground")
        port = free_port()
        endpoint = FakeTokenEndpoint(accepted_code="c0de-42")
        # Started from another working directory: config and the log file go beside the .exe.
        process, out_path, err_path = self.wine.start([exe], cwd=self.root,
                                                      extra_env={"PORT": str(port)},
                                                      name="foreground")
        try:
            wait_until_alive(port, process)
            base = f"http://127.0.0.1:{port}"
            idp = f"http://127.0.0.1:{endpoint.port}/idp"
            query = urllib.parse.urlencode({"url": idp, "appid": "client-7", "host": base})
            status, _, body = http_get(f"{base}/requestOIDC?{query}")
            expect_equal(status, 200, "/requestOIDC status")
            start = json.loads(body)
            uuid = start["uuid"]
            expect_equal(len(uuid), 28, "uuid length")
            expect_equal(start["url"], f"{base}/oidc?uuid={uuid}", "/requestOIDC link")

            status, headers, _ = http_get(f"{base}/oidc?uuid={uuid}")
            expect_equal(status, 302, "/oidc status")
            authorization = urllib.parse.urlsplit(headers["Location"])
            expect(headers["Location"].startswith(idp), f"authorization URL {headers['Location']}")
            params = dict(urllib.parse.parse_qsl(authorization.query))
            expect_equal(params.get("state"), uuid, "authorization state")
            expect_equal(params.get("code_challenge_method"), "S256", "challenge method")

            status, _, body = http_get(f"{base}/checkStatus?uuid={uuid}")
            expect_equal((status, json.loads(body)), (200, {"authenticated": False}),
                         "/checkStatus before the callback")

            status, _, page = http_get(f"{base}/callback?code=c0de-42&state={uuid}")
            expect_equal(status, 200, "/callback status")
            expect("Authenticated" in page, f"success page: {page!r}")
            expect_equal(len(endpoint.forms), 1, "token requests")
            sent = endpoint.forms[0]
            expect_equal(sent["path"], "/idp/OidcToken.aspx", "token request path")
            expect_equal(sent["content_type"], "application/x-www-form-urlencoded",
                         "token request content type")
            form = sent["form"]
            expect_equal(form.get("grant_type"), "authorization_code", "grant_type")
            expect_equal(form.get("client_id"), "client-7", "client_id")
            expect_equal(form.get("redirect_uri"), f"{base}/callback", "redirect_uri")
            digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
            challenge = base64.urlsafe_b64encode(digest).decode().rstrip("=")
            expect_equal(challenge, params.get("code_challenge"), "verifier against challenge")

            status, _, body = http_get(f"{base}/checkStatus?uuid={uuid}")
            expect_equal((status, json.loads(body)), (200, {"authenticated": True}),
                         "/checkStatus after the callback")

            # Wine turns SIGINT into the console's Ctrl+C event for the program's handler.
            process.send_signal(signal.SIGINT)
            status = process.wait(timeout=WAIT_BOUND)
            expect_equal(status, 0, "exit status after Ctrl+C")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            endpoint.close()
        with open(out_path, "rb") as out:
            stdout = out.read().decode(errors="replace")
        expect(stdout.startswith("Starting....\n"), f"standard output: {stdout[:200]!r}")
        expect(os.path.exists(os.path.join(folder, "config")), "config was not written beside the .exe")
        with open(os.path.join(folder, "quenlith.log"), "rb") as log:
            logged = log.read().decode(errors="replace")
        expect('GET      "/alive"' in logged, f"log file: {logged[:400]!r}")
        expect("Authenticated following UUID: " + uuid in logged, "no authentication line logged")
        expect("\r" not in logged and "\r" not in stdout, "a carriage return reached the output")
        expect("never-logged" not in logged and "c0de-42" not in logged,
               "the token answer or the code reached the log")
        with open(err_path, "rb") as err:
            early = err.read().decode(errors="replace")
        expect("Configuration loaded successfully" in early, f"standard error: {early[:400]!r}")

    def real_provider_logins(self):
        # The drivers of the Linux suite, with the program under Wine: the same cases against
        # oidc-provider in headless Chromium.
        driver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "real", "oidc")
        log_path = os.path.join(self.root, "real-logins.log")
        env = dict(self.wine.env, QUENLITH_WINE="1", QUENLITH_BINARY=self.exe)
        drivers = sorted(name for name in os.listdir(driver) if name.endswith(".test.mjs"))
        with open(log_path, "wb") as log:
            try:
                # A driver that hangs fails at its bound, after the cases it finished, and
                # ends even if the browser lingers.
                status = subprocess.run(["node", "--test", "--test-reporter=tap",
                                         f"--test-timeout={REAL_DRIVER_BOUND * 1000}",
                                         "--test-force-exit", *drivers],
                                        env=env, cwd=driver, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT,
                                        timeout=REAL_LOGIN_BOUND, check=False).returncode
            except subprocess.TimeoutExpired:
                # What the drivers reported so far names the case that hung.
                status = f"no end within {REAL_LOGIN_BOUND} s"
        with open(log_path, "rb") as log:
            lines = log.read().decode(errors="replace").splitlines()
        # The case results and the driver's timing line; the driver's own output arrives as
        # "# " comments.
        for line in lines:
            shown = line.strip().removeprefix("# ")
            if shown.startswith(("ok ", "not ok ", "callback time")):
                print(f"     {shown}", flush=True)
        if status != 0:
            print("\n".join(lines[-80:]), flush=True)
        expect_equal(status, 0, "status of the login driver")

    def service_control(self):
        folder, exe = self.install_copy("service dir")
        port = free_port()
        with open(os.path.join(folder, "config"), "w", newline="\n") as config:
            config.write(CONFIG_TEMPLATE.format(port=port))

        status, out, _ = self.wine.run([exe, "-install"])
        expect_equal((status, out), (0, "Service installed successfully\n"), "install")
        status, out, err = self.wine.run([exe, "-install"])
        expect_equal((status, out), (1, ""), "second install")
        expect(err.endswith("install failed: Failed to install Quenlith Service: "
                            f"service {SERVICE_NAME} already exists\n"), f"second install: {err!r}")

        status, registration, _ = self.wine.run(
            ["reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{SERVICE_NAME}"])
        expect_equal(status, 0, "registration query")
        windows_exe = "Z:" + exe.replace("/", "\\")
        for expected in [f'ImagePath    REG_SZ    "{windows_exe}"', "Start    REG_DWORD    0x2",
                         "Type    REG_DWORD    0x10", "ErrorControl    REG_DWORD    0x0",
                         "DisplayName    REG_SZ    Quenlith Service",
                         "Description    REG_SZ    Quenlith Application for Radius"]:
            expect(expected in registration, f"registration lacks {expected!r}: {registration!r}")
        event_log_key = ("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                         + SERVICE_NAME)
        status, source, _ = self.wine.run(["reg", "query", event_log_key])
        expect_equal(status, 0, "event-log source query")
        for expected in ["CustomSource    REG_DWORD    0x1",
                         "EventMessageFile    REG_EXPAND_SZ    "
                         "%SystemRoot%\\System32\\EventCreate.exe",
                         "TypesSupported    REG_DWORD    0x7"]:
            expect(expected in source, f"event-log source lacks {expected!r}: {source!r}")

        status, _, err = self.wine.run([exe, "-stop"])
        expect_equal(status, 1, "stop of a service that is not running")
        expect("stop failed: Failed to stop Quenlith Service: " in err, f"stop: {err!r}")

        status, out, _ = self.wine.run(["net", "start", SERVICE_NAME])
        expect_equal(status, 0, f"net start: {out!r}")
        # Only service mode answers the service manager's start; then it serves like foreground.
        wait_until_alive(port)

        status, out, _ = self.wine.run([exe, "-stop"])
        expect_equal((status, out), (0, "Service stoped successfully\n"), "stop")
        expect(refuses_connections(port), "the service still serves after the stop")
        with open(os.path.join(folder, "quenlith.log"), "rb") as log:
            logged = log.read().decode(errors="replace")
        expect('GET      "/alive"' in logged, f"service log file: {logged[:400]!r}")

        status, out, _ = self.wine.run([exe, "-uninstall"])
        expect_equal((status, out), (0, "Service uninstalled successfully\n"), "uninstall")
        status, _, _ = self.wine.run(["reg", "query", event_log_key])
        expect(status != 0, "the event-log source key outlived the uninstall")
        status, out, err = self.wine.run([exe, "-uninstall"])
        expect_equal((status, out), (1, ""), "second uninstall")
        expect(err.endswith("uninstall failed: Failed to uninstall Quenlith Service: "
                            f"service {SERVICE_NAME} is not installed\n"),
               f"second uninstall: {err!r}")

        # An event-log source left behind (as by an uninstall whose key removal failed) neither
        # blocks the next install nor gets its values rewritten.
        status, _, _ = self.wine.run(["reg", "add", event_log_key, "/v", "CustomSource",
                                      "/t", "REG_DWORD", "/d", "9", "/f"])
        expect_equal(status, 0, "leftover event-log source")
        status, out, _ = self.wine.run([exe, "-install"])
        expect_equal((status, out), (0, "Service installed successfully\n"),
                     "install over a leftover event-log source")
        status, source, _ = self.wine.run(["reg", "query", event_log_key])
        expect("CustomSource    REG_DWORD    0x9" in source, f"event-log source: {source!r}")
        status, out, _ = self.wine.run([exe, "-uninstall"])
        expect_equal((status, out), (0, "Service uninstalled successfully\n"), "last uninstall")

    def redis_refused(self):
        # No Redis client is built for Windows: the program says so and does not serve.
        folder, exe = self.install_copy("redis")
        status, out, _ = self.wine.run([exe], cwd=folder,
                                       extra_env={"PORT": str(free_port()),
                                                  "REDIS_URL": "redis://:hunter2@127.0.0.1:6379"})
        expect_equal(status, 1, "status with REDIS_URL")
        expect("REDIS_URL is not supported on Windows: unset it to keep login records in memory\n"
               in out, f"standard output: {out!r}")
        expect("hunter2" not in out, f"the password shows: {out!r}")

    def run(self):
        started = time.monotonic()
        self.wine.boot()
        print(f"     Wine prefix ready ({time.monotonic() - started:.1f}s)", flush=True)
        try:
            self.check("unit tests built for Windows", self.unit_tests)
            self.check("flags and usage text", self.command_line)
            self.check("foreground login, stopped by Ctrl+C", self.foreground_login)
            self.check("REDIS_URL refused at start-up", self.redis_refused)
            self.check("service install, start, stop, uninstall", self.service_control)
            self.check("logins in Chromium against a real OpenID provider",
                       self.real_provider_logins)
        finally:
            self.wine.shut_down()
        print(f"windows: {self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 else 1


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="quenlith-wine-")
    try:
        return Suite(build, root).run()
    finally:
        if os.environ.get("KEEP_WINE_ROOT"):
            print(f"     kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
