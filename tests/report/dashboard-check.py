#!/usr/bin/env python3
"""The example dashboard against a real Prometheus:
    dashboard-check.py MAKE_DASHBOARD DASHBOARD_JSON FIXTURE_HOST

The committed dashboard must be the script's output and valid JSON. Then a
fixture host's metrics files go to a real node_exporter's textfile collector,
a real Prometheus scrapes it every second, and every query of the dashboard
(panels and variables) is evaluated over Prometheus' HTTP API: a query that
returns nothing is a broken panel. Both listen on 127.0.0.1 only, on free
ports, with their files in a temporary directory removed at the end."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

DEADLINE = 60  # seconds for both to start and the first scrape to land


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        answer = json.load(r)
    if answer.get("status") != "success":
        raise RuntimeError(f"{expr}: {answer}")
    return answer["data"]["result"]


def main():
    make, committed, fixture = sys.argv[1:4]
    failed = False
    made = subprocess.run([sys.executable, make], check=True, capture_output=True, text=True).stdout
    with open(committed, encoding="utf-8") as f:
        text = f.read()
    if text != made:
        print(f"FAIL: {committed} is not the output of {make}: run it again")
        failed = True
    json.loads(text)
    print(f"ok: {committed} is valid JSON and the script's output")
    queries = subprocess.run([sys.executable, make, "--queries"], check=True, capture_output=True,
                             text=True).stdout.splitlines()

    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    prometheus = shutil.which("prometheus")
    if not exporter or not prometheus:
        print("FAIL: needs Debian's prometheus and prometheus-node-exporter (sh scripts/install-deps.sh)")
        return 1

    tmp = tempfile.mkdtemp(prefix="dashboard-check.")
    children = []
    try:
        subprocess.run([fixture, f"{tmp}/host"], check=True)
        textfiles = f"{tmp}/host/var/lib/prometheus/node-exporter"
        node_port, prom_port = free_port(), free_port()
        log = open(f"{tmp}/log", "w")
        children.append(subprocess.Popen(
            [exporter, "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={textfiles}", f"--web.listen-address=127.0.0.1:{node_port}"],
            stdout=log, stderr=subprocess.STDOUT))
        with open(f"{tmp}/prometheus.yml", "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{node_port}']\n")
        children.append(subprocess.Popen(
            [prometheus, f"--config.file={tmp}/prometheus.yml", f"--storage.tsdb.path={tmp}/data",
             f"--web.listen-address=127.0.0.1:{prom_port}"],
            stdout=log, stderr=subprocess.STDOUT))

        end = time.monotonic() + DEADLINE
        while True:
            try:
                if query(prom_port, "skavreld_verify_updated_timestamp_seconds"):
                    break
            except OSError:
                pass
            if time.monotonic() > end or any(c.poll() is not None for c in children):
                print(f"FAIL: no scrape of the fixture host's metrics within {DEADLINE} s")
                log.flush()
                print(open(f"{tmp}/log").read())
                return 1
            time.sleep(0.5)

        for q in queries:
            result = query(prom_port, q)
            if result:
                print(f"ok: {len(result)} series: {q}")
            else:
                print(f"FAIL: no data: {q}")
                failed = True
    finally:
        for c in children:
            c.terminate()
        for c in children:
            try:
                c.wait(timeout=10)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
