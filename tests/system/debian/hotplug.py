#!/usr/bin/env python3
"""The host's half of the Debian scenario's hot-plug checks.

The guest asks for a device to come or go by writing a line
"@@@ qmp ACTION" on its results port (a file on the host); this follows that
file and carries each request out through QEMU's monitor (QMP), one at a
time and in order, logging every command, its answer and the time to LOG.
The guest needs no answer: it watches for the device itself, with bounded
waits, and reports what it saw. Ends at "@@@ poweroff", when QEMU closes the
monitor, or after TIMEOUT seconds.

usage: hotplug.py QMP_SOCKET RESULTS_FILE LOG_FILE [TIMEOUT]
"""
import json
import os
import socket
import sys
import time

# The disks that can come and go; their block nodes are on QEMU's command line.
ACTIONS = {
    "scsi-add": [("device_add", {"driver": "scsi-hd", "id": "hp0", "bus": "scsi0.0", "drive": "hp0",
                                 "serial": "SKVHP0001", "vendor": "SKV", "product": "HOTPLUG DISK"})],
    "scsi-del": [("device_del", {"id": "hp0"})],
    # Ten events in ten seconds, one a second on the action's own clock: a
    # slow removal on a busy host does not push the later ones back.
    "scsi-burst": [step for k in range(5) for step in (
        ("at", 2.0 * k), ("device_add", {"driver": "scsi-hd", "id": "hp0", "bus": "scsi0.0", "drive": "hp0",
                                         "serial": "SKVHP0001", "vendor": "SKV", "product": "HOTPLUG DISK"}),
        ("at", 2.0 * k + 1), ("device_del", {"id": "hp0"}))],
    "nvme-add": [("device_add", {"driver": "nvme", "id": "nv1", "bus": "rp1", "drive": "nv1",
                                 "serial": "SKVNV0001"})],
    "nvme-del": [("device_del", {"id": "nv1"})],
}
# How long a removal may take: an NVMe controller leaves only when the
# guest's PCIe hot-plug driver lets it (about five seconds).
DELETE_WAIT = {"hp0": 10.0, "nv1": 30.0}


class Monitor:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buf = b""
        self.events = []
        self.read_message(30.0)  # the greeting
        self.command("qmp_capabilities", {})

    def read_message(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise EOFError("monitor closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, args, timeout=30.0):
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        while True:
            msg = self.read_message(timeout)
            if msg is None:
                return {"error": {"desc": "no answer in %gs" % timeout}}
            if "event" in msg:
                self.events.append(msg)
                continue
            return msg

    def wait_deleted(self, dev_id, timeout):
        end = time.monotonic() + timeout
        while True:
            for i, ev in enumerate(self.events):
                if ev.get("event") == "DEVICE_DELETED" and ev.get("data", {}).get("device") == dev_id:
                    del self.events[i]
                    return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            msg = self.read_message(left)
            if msg is not None and "event" in msg:
                self.events.append(msg)


def main():
    qmp_path, results, log_path = sys.argv[1:4]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 1800.0
    t0 = time.monotonic()
    deadline = t0 + timeout
    with open(log_path, "a", buffering=1) as log:
        def note(text, at=None):
            log.write("%.2f %s\n" % ((time.monotonic() if at is None else at) - t0, text))

        try:
            mon = Monitor(qmp_path, t0 + 60.0)
        except (OSError, EOFError, ValueError) as e:
            note("no monitor: %s" % e)
            return 1
        note("monitor ready")
        pos = 0
        pending = b""
        while time.monotonic() < deadline:
            try:
                with open(results, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except OSError:
                data = b""
            pos += len(data)
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            for raw in lines:
                line = raw.decode("utf-8", "replace").strip("\r ")
                if line.startswith("@@@ poweroff"):
                    note("guest powers off")
                    return 0
                if not line.startswith("@@@ qmp "):
                    continue
                action = line.split()[2]
                steps = ACTIONS.get(action)
                if steps is None:
                    note("%s: unknown request" % action)
                    continue
                try:
                    begun = time.monotonic()
                    for name, args in steps:
                        if name == "at":
                            time.sleep(max(0.0, begun + args - time.monotonic()))
                            continue
                        sent = time.monotonic()
                        reply = mon.command(name, args)
                        outcome = "ok" if "return" in reply else "error %s" % reply.get("error", {}).get("desc")
                        if name == "device_del" and "return" in reply:
                            if not mon.wait_deleted(args["id"], DELETE_WAIT[args["id"]]):
                                outcome = "error not deleted in %gs" % DELETE_WAIT[args["id"]]
                        # When it was asked for: the removal's wait is the guest's.
                        note("%s: %s %s" % (action, name, outcome), sent)
                except (OSError, EOFError, ValueError) as e:
                    note("%s: monitor gone: %s" % (action, e))
                    return 0
            time.sleep(0.2)
        note("timed out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
