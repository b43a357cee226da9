#!/usr/bin/env python3
"""Judges what the Debian guest reported for the groups of checks beyond the
base ones: mail, journal, metrics, hotplug, mends, powercut. Prints one "ok: ..." or
"FAIL: ..." line a check and "note: ..." lines for what was seen; the
scenario counts them. A group not named is not judged.

usage: judge.py RESULTS_DIR QMP_LOG GROUP[,GROUP...]
"""
import calendar
import email
import email.policy
import json
import mailbox
import os
import re
import sys
import tempfile
import time

res, qmp_log, groups = sys.argv[1], sys.argv[2], [g for g in sys.argv[3].split(",") if g]
values = {}
try:
    with open(os.path.join(res, "values"), encoding="utf-8", errors="replace") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            values[k] = v
except OSError:
    pass


def value(key, default=""):
    return values.get(key, default)


def section(name):
    try:
        with open(os.path.join(res, name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def check(what, good, detail=""):
    print(("ok: " if good else "FAIL: ") + what + (": " + detail if detail else ""))


def note(text):
    print("note: " + text)


def seconds(key):
    """A waited time the guest reported, or None when it timed out."""
    try:
        return float(value(key))
    except ValueError:
        return None


def within(what, key, bound):
    s = seconds(key)
    check("%s within %ds" % (what, bound), s is not None and s <= bound,
          "%s s" % value(key) if s is not None else "not seen (%s)" % (value(key) or "no report"))


bad = value("bad_disk")
vpd_serial = value("bad_disk_vpd80")
# The daemon's inventory line for the disk with unreadable blocks.
inventory = next((l for l in section("journal").splitlines() if "block=/dev/%s " % bad in l), "")
m = re.search(r"serial=(\S*)", inventory)
inventory_serial = m.group(1) if m else ""
note("disk with unreadable blocks: /dev/%s, VPD 0x80 serial '%s', inventory: %s" % (bad, vpd_serial, inventory))
serials = [s for s in (vpd_serial, inventory_serial) if s]


def mails(name):
    """The messages of a mailbox section."""
    text = section(name)
    with tempfile.NamedTemporaryFile("w", suffix=".mbox", delete=False) as f:
        f.write(text)
    try:
        box = mailbox.mbox(f.name, factory=lambda fp: email.message_from_binary_file(fp, policy=email.policy.default))
        return [box[k] for k in box.keys()]
    finally:
        os.unlink(f.name)


def body(msg):
    part = msg.get_body(preferencelist=("plain",)) if msg.is_multipart() else msg
    try:
        return part.get_content()
    except (LookupError, AttributeError):
        return str(part.get_payload())


def unreadable_mails(msgs):
    """The first warnings of a pass ("...: unreadable blocks on DEV")."""
    return [m for m in msgs if ": unreadable blocks on " in str(m.get("Subject", "")).lower()]


def completed_mails(msgs):
    """The mails of a pass that completed with unreadable blocks: a pass reads
    ahead of its week on an idle disk, and the 16 MiB disk's ends in seconds."""
    return [m for m in msgs if "verify pass completed" in str(m.get("Subject", "")).lower()]


if "mail" in groups:
    note("mailbox %s; first mail %s s after the read error; restart checked after %s s" %
         (value("mail_box"), value("mail_wait"), value("mail_after_restart_s")))
    first = mails("mbox_first")
    for m in first:
        note("mail: From %s, Subject: %s" % (m.get("From"), m.get("Subject")))
    found = unreadable_mails(first)
    check("mail: one mail about the unreadable blocks", len(found) == 1, "%d such of %d" % (len(found), len(first)))
    check("mail: at most one of the pass's end", len(completed_mails(first)) <= 1,
          "%d of %d" % (len(completed_mails(first)), len(first)))
    if found:
        msg = found[0]
        text = body(msg)
        subject = str(msg.get("Subject", ""))
        check("mail: its subject names the device", "/dev/" + bad in subject or " %s" % bad in subject, subject)
        check("mail: its body names the first unreadable block, 2",
              re.search(r"(?im)^.*\bblocks?\b.*(?<![\d.])2(?![\d.])", text) is not None, "")
        check("mail: its body gives the disk's serial number", any(s in text for s in serials),
              "looked for %s" % " or ".join(serials))
        headers = {
            "To": lambda v: "root" in v,
            "Auto-Submitted": lambda v: v.strip() == "auto-generated",
            "MIME-Version": lambda v: v.strip() == "1.0",
            # The parser gives the parameter back quoted, as it may be written.
            "Content-Type": lambda v: v.replace(" ", "").replace('"', "").lower() == "text/plain;charset=utf-8",
            "Date": lambda v: v.strip() != "",
        }
        for h, good in headers.items():
            v = msg.get(h)
            check("mail: header %s" % h, v is not None and good(str(v)), str(v))
        print("---- the mail")
        print(section("mbox_first").split("\nFrom ")[0][:3000] if len(first) == 1 else text[:3000])
        print("----")
    after = unreadable_mails(mails("mbox_after_restart"))
    ended = completed_mails(mails("mbox_after_restart"))
    s = seconds("mail_after_restart_s")
    check("mail: a minute after a restart, still one about the unreadable blocks (and at most one of the pass's end)",
          len(after) == 1 and len(ended) <= 1 and s is not None and s >= 60,
          "%d and %d, %s s after the restart" % (len(after), len(ended), value("mail_after_restart_s")))
    check("mail: smartd's test mail (-M test) arrives", int(value("mail_test_mails", "0") or 0) >= 1,
          "%s test mails, %s s after SIGHUP" % (value("mail_test_mails"), value("mail_test_wait")))
    check("mail: it was the service's smartd, in its unit",
          value("mail_smartd_unit") == "skavreld.service" and value("mail_smartd_pid") != ""
          and value("mail_smartd_pid") == value("mail_smartd_pid_after"),
          "smartd %s (%s) before, %s after" % (value("mail_smartd_pid"), value("mail_smartd_unit"),
                                               value("mail_smartd_pid_after")))
    try:
        before, accepted, after_stop = (int(value(k)) for k in
                                        ("mail_stop_test_mails_before", "mail_stop_accepted",
                                         "mail_stop_test_mails_after"))
        check("mail: what the transport accepted before the stop is delivered",
              accepted >= 1 and after_stop >= before + accepted and value("mail_stop_queue") == "0",
              "%d accepted, %d test mails before, %d after, %s queued" % (accepted, before, after_stop,
                                                                        value("mail_stop_queue")))
    except ValueError:
        check("mail: what the transport accepted before the stop is delivered", False, "no report")

if "journal" in groups:
    entry = {}
    for line in section("journal_read_error_json").splitlines():
        try:
            entry = json.loads(line)
            break
        except ValueError:
            continue
    msg = entry.get("MESSAGE", "")
    check("journal: the read-error entry", ("read error on /dev/%s at block 2:" % bad) in msg, msg)
    want = {
        "SYSLOG_IDENTIFIER": lambda v: v == "skavreld",
        "PRIORITY": lambda v: v == "3",
        "SKAVRELD_MODULE": lambda v: v == "verify",
        "SKAVRELD_LABEL": lambda v: v != "",
        "SKAVRELD_DEVICE": lambda v: v == "/dev/" + bad,
        "SKAVRELD_SERIAL": lambda v: v in serials,
        "SKAVRELD_MODEL": lambda v: v != "",
        "SKAVRELD_BLOCK": lambda v: v == "2",
        "MESSAGE_ID": lambda v: re.fullmatch(r"[0-9a-f]{32}", v) is not None,
    }
    for k, good in want.items():
        v = entry.get(k)
        check("journal: %s on it" % k, isinstance(v, str) and good(v), repr(v))
    x = section("journal_read_error_x")
    catalog = [l for l in x.splitlines() if l.lstrip().startswith("\u2591\u2591")]
    check("journal: journalctl -x shows its catalog text", len(catalog) >= 2,
          "%d catalog lines%s" % (len(catalog), ", after journalctl --update-catalog by hand"
                                  if value("journal_catalog_updated_by_hand") else ""))
    for l in catalog[:12]:
        note("catalog: " + l.strip())

if "metrics" in groups:
    text = section("metrics")
    samples = []
    for line in text.splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)", line)
        if not m or line.startswith("#"):
            continue
        labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        samples.append((m.group(1), labels, m.group(4)))
    note("%d skavreld and textfile samples on node_exporter's /metrics, %s s after the read error" %
         (len(samples), value("metrics_wait")))
    disks = sorted({re.sub(r"^/dev/", "", l.get("device", "")) for n, l, v in samples
                    if n == "skavreld_disk_info"})
    check("metrics: skavreld_disk_info for sda and the disk with unreadable blocks",
          "sda" in disks and bad in disks, " ".join(disks))

    def sample(name, disk):
        for n, l, v in samples:
            if n == name and re.sub(r"^/dev/", "", l.get("device", "")) == disk and "serial" in l:
                return v
        return None

    per_disk = ["skavreld_disk_info", "skavreld_disk_capacity_bytes", "skavreld_disk_smart_monitored",
                "skavreld_disk_verified", "skavreld_verify_position_bytes",
                "skavreld_verify_pass_started_timestamp_seconds", "skavreld_verify_unreadable_blocks",
                "skavreld_verify_last_pass_unreadable_blocks", "skavreld_verify_updated_timestamp_seconds",
                "skavreld_verify_behind_seconds"]

    def resting(disk):
        """Its pass ran ahead and ended: no pass under way until its week is over."""
        done = sample("skavreld_verify_passes_completed_total", disk)
        return done is not None and float(done) >= 1 and sample("skavreld_verify_position_bytes", disk) == "0"
    for name in per_disk:
        missing = [d for d in ("sda", bad) if sample(name, d) is None
                   and not (name == "skavreld_verify_pass_started_timestamp_seconds" and resting(d))]
        check("metrics: %s with device and serial for every disk" % name, not missing,
              "missing for " + " ".join(missing) if missing else "")
    check("metrics: skavreld_start_timestamp_seconds",
          any(n == "skavreld_start_timestamp_seconds" for n, l, v in samples))
    for disk, size in (("sda", 8589934592), (bad, 16777216)):
        v = sample("skavreld_disk_capacity_bytes", disk)
        check("metrics: capacity of %s" % disk, v is not None and float(v) == size, str(v))
        v = sample("skavreld_disk_verified", disk)
        check("metrics: %s is verified" % disk, v is not None and float(v) == 1, str(v))
    v = sample("skavreld_verify_unreadable_blocks", bad)
    last = sample("skavreld_verify_last_pass_unreadable_blocks", bad)
    check("metrics: unreadable blocks of %s above 0, in this pass or the last" % bad,
          v is not None and last is not None and (float(v) > 0 or float(last) > 0), "%s, last pass %s" % (v, last))
    v = sample("skavreld_verify_unreadable_blocks", "sda")
    check("metrics: no unreadable blocks on sda", v is not None and float(v) == 0, str(v))
    errs = [v for n, l, v in samples if n == "node_textfile_scrape_error"]
    check("metrics: node_textfile_scrape_error 0", errs == ["0"], " ".join(errs))
    status = section("status")
    check("metrics: skavreld-status exits 0", value("status_exit") == "0", value("status_exit"))
    check("metrics: skavreld-status prints every disk",
          re.search(r"\bsda\b", status) is not None and re.search(r"\b%s\b" % bad, status) is not None)
    print("---- skavreld-status")
    print(status.rstrip())
    print("----")

if "metrics" in groups:
    # skavreld-status with no option: it reads its default prefix, which must
    # be the service's, and shows every disk whose verifier ran then, each as
    # a heading "/dev/NAME: ..." (not "no disk has been verified yet").
    bare = section("status_bare")
    running = value("status_bare_verified").split()
    check("status: bare skavreld-status exits 0", value("status_bare_exit") == "0", value("status_bare_exit"))
    missing = [d for d in running if re.search(r"(?m)^/dev/%s: " % re.escape(d), bare) is None]
    check("status: bare skavreld-status lists every verified disk",
          bool(running) and not missing,
          ("missing " + " ".join(missing)) if missing else "verified: " + (" ".join(running) or "none"))
    print("---- skavreld-status, typed bare")
    print(bare.rstrip())
    print("----")

# A line that says why a probe ran: loosely, disks that changed or an event.
PROBE = re.compile(r"(?i)(re-?prob|probing|disks? (have |has )?(changed|appeared|arrived|added|removed|gone|came|went)"
                   r"|device (event|change)|uevent)")


def journal_lines(name):
    return [l for l in section(name).splitlines() if l.strip() and not l.startswith("-- ")]


def fresh_passes(lines, disks):
    """Disks whose verifier started a pass from byte 0 in these lines."""
    fresh = []
    for i, l in enumerate(lines):
        for d in disks:
            if "starting verify of /dev/%s " % d in l:
                rest = [r for r in lines[i + 1:] if "/dev/%s " % d in r]
                if not rest or "resuming verify of /dev/%s " % d not in rest[0]:
                    fresh.append(d)
    return fresh


if "hotplug" in groups:
    try:
        with open(qmp_log, encoding="utf-8") as f:
            log = f.read().splitlines()
    except OSError:
        log = []
    for l in log:
        note("qmp: " + l)
    acts = [l for l in log if re.search(r": device_(add|del) ", l)]
    scsi_errors = [l for l in acts if "scsi-" in l and " ok" not in l]
    check("hotplug: QEMU carried out every virtio-scsi request", len(acts) > 0 and not scsi_errors,
          "; ".join(scsi_errors))
    old = [d for d in ("sda", bad) if d]
    new = value("hp_add_disk")
    check("hotplug: the hot-added virtio-scsi disk appears in the guest", new not in ("", "none"),
          "%s after %s s" % (new, value("hp_add_seen")))
    within("hotplug: a verifier for the hot-added disk", "hp_add_verifier", 60)
    add_journal = journal_lines("hp_add_journal")
    why = [l for l in add_journal if PROBE.search(l)]
    check("hotplug: the journal says why the probe ran", len(why) >= 1, "%d lines" % len(why))
    for l in why:
        note("probe line: " + l)
    fresh = fresh_passes(add_journal, old)
    check("hotplug: the other verifiers carry on where they stood", not fresh,
          "a pass from byte 0 on " + " ".join(fresh) if fresh else "")
    conf = section("hp_add_conf")
    note("smartd.conf after the hot-add: " + " | ".join(conf.splitlines()))
    check("hotplug: smartd runs after the hot-add", value("hp_add_smartd") != "")
    check("hotplug: after the hot-add the unit is active", value("hp_add_active") == "active", value("hp_add_active"))
    within("hotplug: the removed disk leaves the guest", "hp_del_seen", 30)
    if seconds("hp_add_verifier") is not None:
        within("hotplug: no verifier remains for the removed disk", "hp_del_verifier_gone", 60)
    else:
        check("hotplug: no verifier remains for the removed disk", False, "it never had one")
    if new not in ("", "none") and re.search(r"(?m)^/dev/%s " % new, conf):
        check("hotplug: its smartd line goes with it", not re.search(r"(?m)^/dev/%s " % new, section("hp_del_conf")))
    else:
        note("the hot-added disk had no smartd line")
    check("hotplug: after the removal the unit is active", value("hp_del_active") == "active", value("hp_del_active"))
    first, now = value("hp_smartd_first"), value("hp_smartd_now")
    check("hotplug: the service's smartd was started again", first != "" and now != "" and first != now,
          "before %s, after %s" % (first or "none", now or "none"))
    check("hotplug: a smartd with the same command line that is not the service's is never signalled",
          value("hp_lookalike_pid") != "" and value("hp_lookalike") == "alive",
          "pid %s: %s" % (value("hp_lookalike_pid") or "none started", value("hp_lookalike")))
    fresh = fresh_passes(journal_lines("hp_del_journal"), old)
    check("hotplug: after the removal the other verifiers carry on", not fresh,
          "a pass from byte 0 on " + " ".join(fresh) if fresh else "")
    burst = journal_lines("hp_burst_journal")
    probes = [l for l in burst if PROBE.search(l)]
    starts = [l for l in burst if re.search(r"systemd\[1\]: (Started|Starting) skavreld", l)]
    burst_log = [l for l in log if "scsi-burst:" in l]
    note("burst: %d QMP commands from %s to %s s; the disk gone %s s and settled %s s after the request; "
         "%d probe lines, %d starts of the unit, NRestarts %s -> %s" %
         (len(burst_log), burst_log[0].split()[0] if burst_log else "-", burst_log[-1].split()[0] if burst_log else "-",
          value("hp_burst_gone"), value("hp_burst_settled"), len(probes), len(starts),
          value("hp_nrestarts_before"), value("hp_burst_nrestarts")))
    for l in probes:
        note("burst probe line: " + l)
    if len(burst_log) == 10:
        span = float(burst_log[-1].split()[0]) - float(burst_log[0].split()[0])
        check("hotplug: the burst is ten events within ten seconds", span <= 10.0, "%.1f s" % span)
    else:
        check("hotplug: the burst is ten events within ten seconds", False, "%d commands" % len(burst_log))
    check("hotplug: after ten events in ten seconds the unit is active, not failed",
          value("hp_burst_active") == "active" and value("hp_burst_result") == "success"
          and not any("repeated too quickly" in l or "Failed with result" in l for l in burst),
          "%s, result %s" % (value("hp_burst_active"), value("hp_burst_result")))
    present, verifying = set(value("hp_burst_disks").split()), set(value("hp_burst_verified").split())
    check("hotplug: after the burst it settles with the verifiers it had before",
          value("hp_burst_settled") not in ("", "none"),
          "%s s; verifiers before %s, after %s" % (value("hp_burst_settled"), value("hp_burst_verified_before"),
                                                 value("hp_burst_verified")))
    check("hotplug: after the burst no verifier for a disk not present", verifying <= present,
          "disks %s, verifiers %s" % (" ".join(sorted(present)), " ".join(sorted(verifying))))
    check("hotplug: after the burst every disk present has its verifier", present <= verifying,
          "no verifier for %s" % " ".join(sorted(present - verifying)) if present - verifying else "")
    check("hotplug: a burst leads to a few probes, not one an event", 1 <= len(probes) + len(starts) <= 5,
          "%d probe lines, %d starts" % (len(probes), len(starts)))
    nvme = value("hp_nvme_disk")
    nvme_acts = [l for l in log if "nvme-" in l]
    if nvme in ("", "none"):
        note("NVMe hot-plug on the PCIe root port: no namespace appeared in the guest; QEMU said: "
             + "; ".join(nvme_acts))
        for l in section("hp_nvme_why").splitlines()[-20:]:
            note("guest: " + l)
    else:
        note("NVMe hot-plug: %s appeared after %s s on controller %s" %
             (nvme, value("hp_nvme_seen"), value("hp_nvme_controller")))
        within("hotplug: a smartd line for the hot-added NVMe controller", "hp_nvme_conf", 60)
        within("hotplug: a verifier for the hot-added NVMe namespace", "hp_nvme_verifier", 60)
        note("smartd.conf with the NVMe disk: " + " | ".join(section("hp_nvme_add_conf").splitlines()))
        for what, seen, gone in (("smartd line", "hp_nvme_conf", "hp_nvme_conf_gone"),
                                 ("verifier", "hp_nvme_verifier", "hp_nvme_verifier_gone")):
            if seconds(seen) is not None:
                within("hotplug: the NVMe %s goes with the controller" % what, gone, 60)
            else:
                check("hotplug: the NVMe %s goes with the controller" % what, False, "it never had one")
    check("hotplug: the unit is active at the end", value("hp_active_end") == "active", value("hp_active_end"))

if "mends" in groups:
    state = dict(l.split(" ", 1) for l in section("mends_state").splitlines() if " " in l)
    note("state of /dev/%s after %s s: %s" % (bad, value("mends_wait"), value("mends_state_file")))
    journal = section("mends_bad_journal")
    for l in journal.splitlines()[:20]:
        note("journal: " + l)
    def number(key):
        try:
            return int(state.get(key, ""))
        except ValueError:
            return -1
    offset, passes = number("offset"), number("passes")
    check("mends: the verifier reads on past wholly unreadable slices",
          value("mends_verifier_of_bad") == "1" and (offset >= 6656 or passes >= 1) and "has gone away" not in journal,
          "verifier %s, saved offset %d, passes %d" % (value("mends_verifier_of_bad"), offset, passes))
    # A pass that ran ahead has ended: its count is the last pass's.
    bad_blocks = number("bad_blocks") if passes < 1 else number("last_bad_blocks")
    check("mends: the unreadable blocks counted once each (blocks 2-9)", 0 < bad_blocks <= 8, str(bad_blocks))

    def unhex(h):
        try:
            return bytes.fromhex(h.strip()).decode("utf-8", "replace")
        except ValueError:
            return h
    ident = unhex(state.get("serial", "")) + " " + unhex(state.get("unique", ""))
    check("mends: the verifier's identity holds the disk's VPD serial", vpd_serial != "" and vpd_serial in ident,
          "serial %r unique %r" % (unhex(state.get("serial", "")), unhex(state.get("unique", ""))))

if "fleet" in groups:
    # The alerts as Prometheus' /api/v1/alerts gave them at a moment (the
    # guest broke the answer into lines before each alert).
    def alerts(name):
        text = "".join(section(name).splitlines())
        try:
            return json.loads(text)["data"]["alerts"]
        except (ValueError, KeyError, TypeError):
            return []

    def firing(name, alertname):
        return [a for a in alerts(name)
                if a.get("labels", {}).get("alertname") == alertname and a.get("state") == "firing"]

    def epoch(key):
        try:
            return float(value(key))
        except ValueError:
            return None

    check("fleet: promtool accepts the shortened copy of the rules", value("fleet_promtool_rules") == "0",
          value("fleet_promtool_rules"))
    for l in section("fleet_rules_diff").splitlines():
        note("rules copy: " + l)
    check("fleet: Prometheus and Alertmanager run and Prometheus has scraped skavreld's series",
          seconds("fleet_ready") is not None,
          "%s s; prometheus %s, alertmanager %s" % (value("fleet_ready"), value("fleet_prometheus"),
                                                    value("fleet_alertmanager")))
    new, hp = value("fleet_disk"), value("fleet_hp_disk")
    # The serial the daemon exports for the disk.
    info = {}
    for line in section("fleet_disk_info").splitlines():
        d = re.search(r'device="([^"]*)"', line)
        sn = re.search(r'serial="([^"]*)"', line)
        if d and sn:
            info[d.group(1)] = sn.group(1)
    new_serial = info.get("/dev/" + new, "")
    note("hot-added: /dev/%s with unreadable blocks (serial '%s' in skavreld_disk_info), /dev/%s; "
         "both seen %s s after the add" % (new, new_serial, hp, value("fleet_new_seen")))
    check("fleet: the hot-added disk's verifier meets its unreadable blocks",
          new != "" and epoch("fleet_t_read_error") is not None,
          "read error %s s after the add" % value("fleet_read_error_wait"))
    fired = firing("fleet_alerts_firing", "SkavreldUnreadableBlocks")
    for a in fired:
        note("firing: %s" % json.dumps(a["labels"], sort_keys=True))
    mine = [a for a in fired if a["labels"].get("device") == "/dev/" + new]
    check("fleet: SkavreldUnreadableBlocks fires for the hot-added disk with its device and serial",
          new != "" and len(mine) == 1 and new_serial != "" and mine[0]["labels"].get("serial") == new_serial,
          "%s s after the read error was seen" % value("fleet_firing_wait"))
    first = [a for a in fired if a["labels"].get("device") == "/dev/" + bad]
    check("fleet: SkavreldUnreadableBlocks fires for the first disk with unreadable blocks, its serial too",
          len(first) == 1 and first[0]["labels"].get("serial") in serials,
          json.dumps(first[0]["labels"], sort_keys=True) if first else "not firing")
    others = sorted(a["labels"].get("device", "") for a in fired
                    if a["labels"].get("device") not in ("/dev/" + new, "/dev/" + bad))
    check("fleet: SkavreldUnreadableBlocks for no other disk", not others, " ".join(others))

    box = mails("fleet_mbox")
    am = [m for m in box if "alertmanager@" in str(m.get("From", ""))]
    for m in am:
        note("Alertmanager's mail: To %s, Subject: %s" % (m.get("To"), m.get("Subject")))
    about = [m for m in am if str(m.get("Subject", "")).startswith("Prometheus alert firing: /dev/%s " % new)
             and "SkavreldUnreadableBlocks firing" in body(m)]
    check("fleet: Alertmanager's mail about it in root's mailbox, naming the disk and its serial",
          new != "" and len(about) >= 1 and ("serial=%s" % new_serial) in body(about[0])
          and "/dev/%s" % new in body(about[0]),
          "%d such of %d from Alertmanager, %s s after the alert was seen firing" %
          (len(about), len(am), value("fleet_mail_wait")))
    if about:
        print("---- Alertmanager's mail")
        print("Subject: %s\n\n%s" % (about[0].get("Subject"), body(about[0]).rstrip()))
        print("----")

    stalled = firing("fleet_alerts_stalled", "SkavreldVerifierStalled")
    devices = sorted(a["labels"].get("device", "") for a in stalled)
    stop, seen = epoch("fleet_stopped_at"), epoch("fleet_t_stalled")
    check("fleet: SkavreldVerifierStalled fires for sda's stopped verifier, and for no other",
          value("fleet_stopped_pids") != "" and devices == ["/dev/sda"] and seconds("fleet_stalled_wait") is not None,
          "%s; %s s after SIGSTOP" % (" ".join(devices) or "none",
                                     "%.1f" % (seen - stop) if stop and seen else "-"))
    check("fleet: sda's verifier runs again after SIGCONT", value("fleet_sda_verifier_running") not in ("", "0"),
          value("fleet_sda_verifier_running"))

    gone = firing("fleet_alerts_gone", "SkavreldVerifiedDiskGone")
    devices = sorted(a["labels"].get("device", "") for a in gone)
    for a in gone:
        note("gone: %s" % json.dumps(a["labels"], sort_keys=True))
    mine = [a for a in gone if a["labels"].get("device") == "/dev/" + hp]
    # The virtio-scsi disk has no serial number to the daemon (serial="",
    # which Prometheus keeps as no label): the rule matches it on the device.
    # The removed scsi_debug disk is not gone to the rule: its serial stays
    # on the first one, as a disk's that moved to another name would.
    check("fleet: SkavreldVerifiedDiskGone fires for the verified disk without a serial number removed, "
          "and for no other disk",
          hp != "" and info.get("/dev/" + hp) == "" and devices == ["/dev/" + hp]
          and "serial" not in mine[0]["labels"],
          "%s; %s s after the removal (scraped as verified %s s after its add)" %
          (" ".join(devices) or "none", value("fleet_gone_wait"), value("fleet_hp_scraped")))
    left = [a for a in alerts("fleet_alerts_gone") if a["labels"].get("alertname") == "SkavreldUnreadableBlocks"]
    check("fleet: with the scsi_debug disk's series gone, its SkavreldUnreadableBlocks resolves",
          new != "" and seconds("fleet_resolved_wait") is not None
          and "/dev/" + new not in [a["labels"].get("device") for a in left],
          "%s s after the removal; still: %s" % (value("fleet_resolved_wait"),
                                                 " ".join(a["labels"].get("device", "") for a in left)))
    resolved = [m for m in am if str(m.get("Subject", "")).startswith("Prometheus alert resolved: /dev/%s " % new)]
    check("fleet: Alertmanager mails its resolution", new != "" and len(resolved) >= 1,
          "%d, %s s after the removal" % (len(resolved), value("fleet_resolved_mail_wait")))

    # Every query of the dashboard answers with data for the test's disks.
    answers = section("fleet_dashboard").split("@@ ")[1:]
    check("fleet: the guest evaluated every query of the dashboard",
          len(answers) == int(value("fleet_dashboard_queries", "0") or 0) > 0,
          "%d answers, %s queries" % (len(answers), value("fleet_dashboard_queries")))
    for a in answers:
        q, _, rest = a.partition("\n")
        try:
            result = json.loads(rest)["data"]["result"]
        except (ValueError, KeyError, TypeError):
            result = []
        got = sorted({r["metric"].get("device", "") for r in result})
        want = ["/dev/sda", "/dev/" + bad] if 'device=~"' in q else []
        missing = [d for d in want if d not in got]
        check("fleet: dashboard query answers for the test's disks: " + q, bool(result) and not missing,
              "%d series%s" % (len(result), "; missing " + " ".join(missing) if missing else ""))

    t0 = epoch("fleet_t_read_error")
    t1 = epoch("fleet_t_firing") if seconds("fleet_firing_wait") is not None else None
    t2 = epoch("fleet_t_mail") if seconds("fleet_mail_wait") is not None else None
    if t0 is not None and t1 is not None:
        # Prometheus' own time of the firing (no "for:": active is firing).
        active = None
        for a in fired:
            m = re.match(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?Z$", a.get("activeAt", ""))
            if a["labels"].get("device") == "/dev/" + new and m:
                active = calendar.timegm(tuple(int(x) for x in m.groups()[:6])) + float(m.group(7) or 0)
        note("chain: first unreadable block (the daemon's journal line) -> SkavreldUnreadableBlocks firing in "
             "Prometheus %s s (its activeAt; the test's poll saw it at %.1f s) -> Alertmanager's mail in root's "
             "mailbox (the test's poll saw it at %s s)" %
             ("%.1f" % (active - t0) if active is not None else "-", t1 - t0,
              "%.1f" % (t2 - t0) if t2 is not None else "-"))
        # exim's delivery of Alertmanager's mail, by its Message-Id (the log
        # counts whole seconds: the delivery was within that second).
        if about:
            mid = str(about[0].get("Message-Id", "")).strip().strip("<>")
            log = [l.split() for l in section("fleet_exim_log").splitlines()]
            ids = [l[2] for l in log if len(l) > 3 and l[3] == "<=" and ("id=" + mid) in l]
            done = [l for l in log if ids and len(l) > 3 and l[2] == ids[0] and l[3] == "=>"]
            if mid and done:
                at = calendar.timegm(time.strptime(" ".join(done[0][:2]), "%Y-%m-%d %H:%M:%S"))
                note("chain: exim delivered Alertmanager's mail to root's mailbox %.1f to %.1f s after the "
                     "first unreadable block (its log's second)" % (at - t0, at + 1 - t0))
    note("the fleet checks took %s s of the boot" % value("fleet_took"))
    check("fleet: Prometheus and Alertmanager stopped at the end", value("fleet_stopped").split() == ["inactive"] * 2,
          value("fleet_stopped"))
    for l in section("fleet_scrapes").splitlines():
        note("scrapes over the last 10 minutes: " + l)
    for l in section("fleet_daemons_log").splitlines():
        note("prometheus/alertmanager: " + l)

if "powercut" in groups:
    # Four power cuts in one pass (debian/powercut.sh); per cut what the
    # verifiers had recorded, what the disk kept, where they took up again.
    def state(key):
        """(shape, offset, pending, mailed) of a pc_*_before/after value."""
        parts = value(key).split()
        offset = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        fields = dict(zip(parts[2::2], parts[3::2]))
        return (parts[0] if parts else "no report"), offset, fields.get("pending"), fields.get("mailed")

    note("state directory: ext4 over dm-flakey on %s; %s s for the cuts" % (value("pc_device"), value("pc_total_s")))
    cuts = [n for n in ("1", "2", "3", "4") if value("pc_%s_name" % n)]
    check("powercut: four cuts made", len(cuts) == 4, "%d: %s" % (len(cuts), " ".join(value("pc_%s_name" % n) for n in cuts)))
    for n in cuts:
        name = value("pc_%s_name" % n)
        what = "powercut %s (%s)" % (n, name)
        b_shape, b_off, b_pend, b_mail = state("pc_%s_bad_before" % n)
        a_shape, a_off, a_pend, a_mail = state("pc_%s_bad_after" % n)
        sb_shape, sb_off, _, _ = state("pc_%s_sda_before" % n)
        sa_shape, sa_off, _, _ = state("pc_%s_sda_after" % n)
        resumed = {}
        for d in (bad, "sda"):
            r = value("pc_%s_%s_resumed" % (n, d))
            resumed[d] = int(r) if r.isdigit() else r or "no report"
        note("%s at %s s (waited %s s): %s; /dev/%s recorded %s offset %s pending %s mailed %s, kept %s offset %s "
             "pending %s mailed %s, resumed at %s; sda recorded %s %s, kept %s %s, resumed at %s; "
             "unreadable-block mails so far %s; %s" %
             (what, value("pc_%s_at" % n), value("pc_%s_wait" % n), value("pc_%s_in_unit" % n), bad, b_shape, b_off,
              b_pend, b_mail, a_shape, a_off, a_pend, a_mail, resumed[bad], sb_shape, sb_off, sa_shape, sa_off,
              resumed["sda"], value("pc_%s_mails" % n), value("pc_%s_mount" % n)))
        check("%s: its moment came" % what, value("pc_%s_wait" % n) not in ("", "none"),
              "after %s s" % value("pc_%s_wait" % n))
        if name in ("mail-held", "mail-accepted"):
            check("%s: the cut fell while the transport ran, the warning saved as pending" % what,
                  b_pend == "1" and value("pc_%s_in_unit" % n).endswith("transports 1/1"),
                  "pending %s, %s" % (b_pend, value("pc_%s_in_unit" % n)))
        v = value("pc_%s_in_unit" % n)
        m = re.match(r"verifiers (\d+)/(\d+) transports (\d+)/(\d+)", v)
        check("%s: the verifiers%s are in the service's cgroup" % (what, " and the transport" if n in ("2", "3") else ""),
              m is not None and m.group(1) == m.group(2) == "2" and m.group(3) == m.group(4)
              and (n not in ("2", "3") or m.group(4) == "1"), v)
        check("%s: the service's cgroup emptied, the file system unmounted, no one holding the device" % what,
              value("pc_%s_left_in_unit" % n) == "0" and value("pc_%s_umount" % n) == "0 open 0",
              "%s left, umount %s" % (value("pc_%s_left_in_unit" % n), value("pc_%s_umount" % n)))
        for disk, shape, before, after, at in ((bad, a_shape, b_off, a_off, resumed[bad]),
                                               ("sda", sa_shape, sb_off, sa_off, resumed["sda"])):
            check("%s: /dev/%s's state is whole or absent after the recovery" % (what, disk),
                  shape in ("whole", "absent"), shape)
            kept = after if shape == "whole" else 0
            # Still in its pending mail when the next cut came: it had read
            # what was kept, and had not yet said where it goes on.
            check("%s: /dev/%s resumes no further than it had recorded" % (what, disk),
                  (before is None and kept == 0 or before is not None and kept <= before)
                  and (at == "not-yet" or isinstance(at, int) and at <= kept),
                  "recorded %s, kept %s, resumed at %s" % (before, after, at))
        if name == "after-save":
            # Saved seven seconds before the cut: the file system's journal
            # had committed its name by then, so its data must be there too.
            check("%s: the save before the cut survives it" % what,
                  a_shape == "whole" and a_off == b_off and a_pend == b_pend and a_mail == b_mail,
                  "recorded offset %s pending %s mailed %s, kept %s offset %s pending %s mailed %s" %
                  (b_off, b_pend, b_mail, a_shape, a_off, a_pend, a_mail))
    try:
        mails = int(value("pc_final_mails"))
    except ValueError:
        mails = -1
    # Only the cut between exim4's acceptance and the verifier's save may
    # bring a second copy.
    allowed = 1 + sum(1 for n in cuts if value("pc_%s_name" % n) == "mail-accepted")
    check("powercut: the warning about the unreadable blocks reached root's mailbox, at most once more than the "
          "cuts after an acceptance allow", 1 <= mails <= allowed, "%d mails, at most %d allowed" % (mails, allowed))
    for l in section("pc_subjects").splitlines():
        note("powercut mail: " + l)
    verified = value("pc_final_verified").split()
    check("powercut: after the last cut the watch goes on (both verifiers, smartd, the unit active)",
          bad in verified and "sda" in verified and value("pc_final_smartd") == "1"
          and value("pc_final_active") == "active",
          "verifiers %s, smartd %s, %s, after %s s" % (" ".join(verified), value("pc_final_smartd"),
                                                      value("pc_final_active"), value("pc_watch_wait")))
    final = value("pc_final_bad").split()
    check("powercut: nothing pending at the end", len(final) > 3 and final[3] == "0", value("pc_final_bad"))
    check("powercut: the state directory and the transport back as they were",
          value("pc_restored").endswith(" active") and "sendmail.skv" not in value("pc_restored"),
          value("pc_restored"))
    for l in section("pc_transport").splitlines():
        note("transport: " + l)

if "scsismart" in groups:
    bad = value("bad_disk")
    line = re.compile(r"(?m)^/dev/%s -d scsi -d removable -a -m \S+ -M daily$" % re.escape(bad))
    check("scsismart: the service sets SKAVRELD_SCSI_SMART=1", value("ss_env") == "SKAVRELD_SCSI_SMART=1",
          value("ss_env"))
    check("scsismart: no line for the scsi_debug disk while its SMART is off",
          bad != "" and not re.search(r"(?m)^/dev/%s " % re.escape(bad), section("ss_conf_before")),
          " | ".join(section("ss_conf_before").splitlines()))
    why = [l for l in section("ss_why").splitlines() if "/dev/%s: not given to smartd: " % bad in l]
    check("scsismart: the journal says why, and how to turn it on",
          len(why) >= 1 and ("SMART is off (DEXCPT set in mode page 0x1C); `smartctl -s on /dev/%s` turns it on"
                             % bad) in why[0], section("ss_why").strip())
    note("smartctl -s on /dev/%s: exit status %s: %s" % (bad, value("ss_smartctl_on"),
                                                         " | ".join(section("ss_smartctl_on").splitlines()[-3:])))
    within("scsismart: after a reload the disk has its line", "ss_line", 90)
    check("scsismart: the line as written", bool(line.search(section("ss_conf"))),
          " | ".join(section("ss_conf").splitlines()))
    smartd_log = section("ss_smartd")
    for l in smartd_log.splitlines():
        note("smartd: " + l)
    check("scsismart: the service's smartd monitors it",
          bool(re.search(r"(?m)^Device: /dev/%s.*SMART capable\. Adding to \"monitor\" list" % re.escape(bad),
                         smartd_log))
          and bool(re.search(r"(?m)^Monitoring \d+ ATA/SATA, 1 SCSI/SAS and \d+ NVMe devices", smartd_log)))
    check("scsismart: smartd keeps running, the unit active",
          value("ss_smartd") != "" and value("ss_active") == "active",
          "smartd %s, %s" % (value("ss_smartd"), value("ss_active")))
    if "hotplug" in groups and value("hp_add_disk") not in ("", "none"):
        new = value("hp_add_disk")
        check("scsismart: the hot-added QEMU SCSI disk (no SMART page) gets no line, and smartd runs on",
              not re.search(r"(?m)^/dev/%s " % re.escape(new), section("hp_add_conf")) and value("hp_add_smartd") != "",
              " | ".join(section("hp_add_conf").splitlines()))
