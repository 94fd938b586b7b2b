#!/usr/bin/env python3
"""Callbacks at once on the Windows program: quenlith.exe under Wine, a token endpoint on
loopback that answers each POST after 1 s, N pending attempts, then N GET /callback in one go.

Measures the threads of the Wine process that runs quenlith.exe (/proc/<pid>/task, every 50 ms
from start-up to the end of the burst) and the time until every callback is answered, with
/checkStatus polled on one connection meanwhile. Prints the figures and one JSON line.

    bench/windows_burst.py                         build/windows/quenlith.exe (make windows)
    bench/windows_burst.py --exe path/quenlith.exe --count 500 --delay 1
    bench/windows_burst.py --prefix /tmp/wine-bench  reuse (or make) that Wine prefix: faster

The callbacks and attempts are sent by `loadgen.py burst`, the token endpoint is
`loadgen.py token-endpoint`; everything stays on 127.0.0.1, and every process started here is
stopped by its PID (Wine's own background processes by `wineserver -k` of the private prefix).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LOADGEN = os.path.join(HERE, "loadgen.py")
sys.path.insert(0, HERE)
from loadgen import free_port  # noqa: E402  (the folder of this script, added just above)
SAMPLE_INTERVAL_S = 0.05
WINE_COMMAND_BOUND_S = 300  # a first wineboot in a new prefix takes a minute on a busy machine
START_BOUND_S = 120
BURST_BOUND_S = 180


def wine_environment(prefix):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                 "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    env.update({"WINEPREFIX": prefix, "WINEARCH": "win64", "WINEDEBUG": "-all",
                # No Mono or Gecko installer prompts in a prefix without a display.
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    return env


def run_quietly(command, env, log):
    # Inherited pipes would keep Wine's background processes attached: output goes to a file.
    subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                   timeout=WINE_COMMAND_BOUND_S, check=False)


def load_average():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


def established_at(port):
    """Established TCP connections on loopback whose local port is `port` (the server's side)."""
    suffix = f":{port:04X}"
    count = 0
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(suffix) and fields[3] == "01":
                count += 1
    return count


def find_exe_process(folder, deadline):
    """The PID of the Wine process whose command line names quenlith.exe in `folder`."""
    marker = "quenlith.exe"
    while time.monotonic() < deadline:
        candidates = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().decode(errors="replace").split("\0")
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    ours = f"QUENLITH_BENCH_FOLDER={folder}".encode() in environ.read()
            except OSError:
                continue
            if ours and any(word.lower().endswith(marker) for word in words):
                candidates.append(int(entry))
        if candidates:
            # The launcher script, if still there, has one thread; the program has many.
            return max(candidates, key=lambda pid: thread_count(pid) or 0)
        time.sleep(0.05)
    raise RuntimeError("no Wine process running quenlith.exe was found")


def wait_for_alive(port, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"quenlith.exe ended early with status {process.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/alive", timeout=2) as answer:
                if answer.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"/alive on port {port} did not answer")


class ThreadSampler:
    """Counts the tasks of one process every SAMPLE_INTERVAL_S, with a mark for each phase, and
    the token requests in flight (connections the token endpoint holds open)."""

    def __init__(self, pid, token_port):
        self.pid = pid
        self.token_port = token_port
        self.samples = []  # (seconds since start, phase, threads)
        self.in_flight = []  # (seconds since start, phase, connections at the token endpoint)
        self.phase = "idle"
        self.stopping = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping.is_set():
            count = thread_count(self.pid)
            now = time.monotonic() - self.started
            if count is not None:
                self.samples.append((now, self.phase, count))
            self.in_flight.append((now, self.phase, established_at(self.token_port)))
            self.stopping.wait(SAMPLE_INTERVAL_S)

    def timeline(self, phase, step_s, series=None):
        """The highest value in each `step_s` window of a phase, from the phase's first sample."""
        points = [(t, n) for t, p, n in (series or self.samples) if p == phase]
        if not points:
            return []
        first = points[0][0]
        windows = {}
        for t, n in points:
            index = int((t - first) / step_s)
            windows[index] = max(n, windows.get(index, 0))
        return [windows.get(i, None) for i in range(max(windows) + 1)]

    def most(self, phase=None):
        counts = [n for _, p, n in self.samples if phase is None or p == phase]
        return max(counts) if counts else None


def start_token_endpoint(delay, work):
    ready = os.path.join(work, "token-ready")
    process = subprocess.Popen([sys.executable, LOADGEN, "token-endpoint", "--delay", str(delay),
                                "--ready-file", ready, "--lifetime", "1800"],
                               stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            with open(ready, encoding="ascii") as port:
                return process, int(port.read())
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("the token endpoint did not start")


def stop(process, bound=10):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure(args, work, prefix):
    env = wine_environment(prefix)
    setup_log = open(os.path.join(work, "wine-setup.log"), "ab")
    started = time.monotonic()
    run_quietly(["wineboot", "-i"], env, setup_log)
    run_quietly(["wineserver", "-w"], env, setup_log)
    print(f"Wine prefix ready ({time.monotonic() - started:.1f}s): {prefix}", file=sys.stderr)

    folder = os.path.join(work, "service")
    os.makedirs(folder)
    exe = os.path.join(folder, "quenlith.exe")
    shutil.copy(args.exe, exe)
    token, token_port = start_token_endpoint(args.delay, work)
    service = None
    sampler = None
    try:
        port = free_port()
        service_env = dict(env, PORT=str(port), MAX_RECORDS=str(max(1000, 2 * args.count)),
                           QUENLITH_BENCH_FOLDER=folder)
        with open(os.path.join(folder, "stdout"), "wb") as out, \
                open(os.path.join(folder, "stderr"), "wb") as err:
            service = subprocess.Popen(["wine", exe], env=service_env, cwd=folder,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = time.monotonic() + START_BOUND_S
        pid = find_exe_process(folder, deadline)
        sampler = ThreadSampler(pid, token_port)
        sampler.thread.start()
        wait_for_alive(port, service, deadline)
        # Found again now that it serves, in case the first match was Wine's launcher.
        sampler.pid = find_exe_process(folder, deadline)
        time.sleep(0.5)
        sampler.phase = "burst"  # from the attempts until the last answer
        load_before = load_average()
        burst = subprocess.run([sys.executable, LOADGEN, "burst", "--port", str(port),
                                "--token-port", str(token_port), "--count", str(args.count),
                                "--probe-lead", "0.2", "--probe-duration", str(args.probe_duration)],
                               capture_output=True, text=True, timeout=BURST_BOUND_S, check=False)
        load_after = load_average()
        if burst.returncode != 0:
            raise RuntimeError(f"loadgen burst failed: {burst.stderr[-2000:]}")
        sampler.phase = "after"
        time.sleep(1.0)
        sampler.stopping.set()
        sampler.thread.join()
        result = json.loads(burst.stdout)
    finally:
        if sampler is not None:
            sampler.stopping.set()
        # Wine turns SIGINT into the console's Ctrl+C event for the program's handler.
        stop(service, bound=20)
        if token.poll() is None:
            token.terminate()
            token.wait()
        run_quietly(["wineserver", "-k"], env, setup_log)
        setup_log.close()

    return {
        "count": args.count,
        "token_delay_s": args.delay,
        "all_answered_s": result["all_answered_s"],
        "statuses": result["statuses"],
        "threads_idle_max": sampler.most("idle"),
        "threads_burst_max": sampler.most("burst"),
        "threads_after_max": sampler.most("after"),
        "threads_max": sampler.most(),
        "samples": len(sampler.samples),
        "burst_threads_per_half_second": sampler.timeline("burst", 0.5),
        "token_requests_in_flight_max": max(n for _, _, n in sampler.in_flight),
        "burst_token_requests_in_flight_per_half_second":
            sampler.timeline("burst", 0.5, sampler.in_flight),
        "check_status_probe": result["probe"],
        "load_before": load_before,
        "load_after": load_after,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "windows", "quenlith.exe"))
    parser.add_argument("--count", type=int, default=500, help="attempts, then callbacks at once")
    parser.add_argument("--delay", type=float, default=1.0,
                        help="seconds the token endpoint holds each request")
    parser.add_argument("--prefix", help="a Wine prefix to use and keep (default: a new one, "
                        "removed at the end)")
    parser.add_argument("--probe-duration", type=float, default=8.0,
                        help="seconds of /checkStatus polling from the burst on")
    args = parser.parse_args()
    if not os.path.exists(args.exe):
        print(f"{args.exe} is missing: make windows builds it", file=sys.stderr)
        return 2
    args.exe = os.path.abspath(args.exe)

    work = tempfile.mkdtemp(prefix="quenlith-winburst-")
    prefix = os.path.abspath(args.prefix) if args.prefix else os.path.join(work, "prefix")
    try:
        figures = measure(args, work, prefix)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    answered = sum(n for status, n in figures["statuses"].items() if status != "closed")
    print(f"{args.count} callbacks at once, token endpoint answers after {args.delay:g} s "
          f"(load average {figures['load_before']} before, {figures['load_after']} after):",
          file=sys.stderr)
    print(f"  all answered after {figures['all_answered_s']:.2f} s ({answered} answered: "
          f"{figures['statuses']}); target <= 2 s", file=sys.stderr)
    print(f"  threads of the Wine process: {figures['threads_idle_max']} idle, at most "
          f"{figures['threads_burst_max']} during the attempts and the burst, "
          f"{figures['threads_after_max']} in the second after; target <= 32 throughout",
          file=sys.stderr)
    print("  threads, most in each half second from the start of the attempts: "
          + " ".join(str(n) for n in figures["burst_threads_per_half_second"]), file=sys.stderr)
    print(f"  token requests held by the endpoint at once: at most "
          f"{figures['token_requests_in_flight_max']}; in each half second: "
          + " ".join(str(n) for n in figures["burst_token_requests_in_flight_per_half_second"]),
          file=sys.stderr)
    probe = figures["check_status_probe"]
    print(f"  /checkStatus meanwhile: p50 {probe['p50_ms']:.2f} ms, p99 {probe['p99_ms']:.2f} ms,"
          f" max {probe['max_ms']:.2f} ms ({probe['requests']} requests)", file=sys.stderr)
    print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
