#!/usr/bin/env python3
"""Judges what the Debian guest reported for the group pace (debian/pace.sh):
a verifier kept waiting by a busy disk, a clean pass after a refused
completed-pass mail, a pending warning on the last of a crowd of disks.
Prints "ok: ...", "FAIL: ..." and "note: ..." lines as judge.py does.

usage: judge-pace.py RESULTS_DIR
"""
import email
import email.policy
import json
import mailbox
import os
import re
import sys
import tempfile

res = sys.argv[1]
values = {}
try:
    with open(os.path.join(res, "values"), encoding="utf-8", errors="replace") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            values[k] = v
except OSError:
    pass


def value(key):
    return values.get(key, "")


def number(key):
    try:
        return float(value(key))
    except ValueError:
        return None


def section(name):
    try:
        with open(os.path.join(res, name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def check(what, good, detail=""):
    print(("ok: " if good else "FAIL: ") + "pace: " + what + (": " + detail if detail else ""))


def note(text):
    print("note: pace: " + text)


MiB = 1 << 20
disk = value("pace_disk")
capacity = number("pace_capacity") or 0
# A slice is a week's minute of the disk.
slice_ = capacity // 10080 if capacity else 0
# Where its reading stood when the disk turned busy: where the pass took
# up, and what the disk read since (the verifier's reads only).
begun = number("pace_pass_from") or 0
read_bytes = number("pace_read_before_busy")
# All it read, from the disk's reads at the end of the busy time less the
# foreground reads; the reads just before the busy time began tell it
# less exactly, since it reads ahead at a few hundred MB/s.
if number("pace_verifier_read") is not None:
    read_bytes = number("pace_verifier_read")
read = begun + read_bytes if read_bytes is not None else None
note("busy disk /dev/%s, %d bytes, slices of %d; state before: %s; pass from byte %d; idle %s s, then busy %s s; "
     "the group took %s s" % (disk, capacity, slice_, value("pace_state_before"), begun, value("pace_idle_s"),
                              value("pace_busy_s"), value("pace_took")))

# ---- busy
check("its verifier read ahead while the disk was idle",
      disk != "" and read_bytes is not None and slice_ > 0 and read_bytes >= 10 * slice_,
      "read %s bytes in %s s (%.0f slices)" % (value("pace_read_before_busy"), value("pace_idle_s"),
                                              read_bytes / slice_ if read_bytes and slice_ else 0))
samples = []
for line in section("pace_samples").splitlines():
    f = dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
    f["t"] = line.split()[0]
    samples.append(f)
ages = [int(s["age"]) for s in samples if s.get("age", "none").lstrip("-").isdigit()]
for s in samples:
    note("busy %s s: update %s s old, saved offset %s, read %s, stalled alert: this disk %s, the stopped one %s" %
         (s["t"], s.get("age"), s.get("offset"), s.get("read"), s.get("stalled_mine"), s.get("stalled_other")))
check("while the disk is busy for over 100 s its update time stays at most 75 s old (node_exporter)",
      len(ages) >= 12 and len(ages) == len(samples) and max(ages) <= 75,
      "%d looks, oldest %s s" % (len(samples), max(ages) if ages else "-"))
fired = []
try:
    fired = [r["metric"].get("device", "") for r in json.loads(section("pace_fired"))["data"]["result"]]
except (ValueError, KeyError, TypeError):
    pass
up_min = number("pace_up_min")
check("Prometheus scraped node_exporter throughout", up_min == 1 and (number("pace_scrapes") or 0) >= 20,
      "min up %s over %s scrapes" % (value("pace_up_min"), value("pace_scrapes")))
check("SkavreldVerifierStalled never fires for the waiting verifier",
      disk != "" and "/dev/" + disk not in fired and all(s.get("stalled_mine") == "none" for s in samples),
      "fired in Prometheus for: %s; seen by the looks: %s" %
      (" ".join(fired) or "none", " ".join(sorted({s.get("stalled_mine", "") for s in samples}))))
other = value("pace_other")
check("SkavreldVerifierStalled fires for a SIGSTOPped verifier (/dev/%s)" % other,
      value("pace_other_stopped") != "" and "/dev/" + other in fired and number("pace_other_fired_after") is not None,
      "%s s after SIGSTOP" % value("pace_other_fired_after"))
check("the verifier is alive after the busy time", value("pace_verifier_alive") == "1", value("pace_verifier_alive"))
saved = number("pace_offset_busy")
# It stopped reading when the disk turned busy; a save may lag by the
# slice under way, and the kernel's own reads at the disk's arrival count.
slack = 2 * slice_ + 4 * MiB
if saved == 0 and read is not None and capacity and read >= capacity - slice_:
    note("the pass ended before the disk turned busy: the place checks below cannot hold")
check("its saved place is where it stopped reading",
      saved is not None and read is not None and read - slack <= saved <= read + 4 * MiB,
      "saved offset %s, read up to %d before the busy time (%.1f MB behind, %.1f MB allowed)" %
      (value("pace_offset_busy"), read or 0,
       (read - saved) / 1e6 if saved is not None and read is not None else 0, slack / 1e6))
for l in section("pace_kill_journal").splitlines():
    note("after the SIGKILL: " + l)
at = number("pace_resumed_at")
check("SIGKILLed while the disk is busy, the verifier started again by the service resumes at its saved place",
      at is not None and saved is not None and read is not None and abs(at - saved) <= slice_
      and at >= read - slack,
      "resumed at byte %s (%s s after the kill), saved %s, read up to %d" %
      (value("pace_resumed_at") or "none", value("pace_restart_wait"), value("pace_offset_busy"), read or 0))
for l in section("pace_status").splitlines():
    note("skavreld-status while busy: " + l)


def state(name):
    return dict(l.split(" ", 1) for l in section(name).splitlines() if " " in l)


def mails():
    with tempfile.NamedTemporaryFile("w", suffix=".mbox", delete=False) as f:
        f.write(section("pace_mbox"))
    try:
        box = mailbox.mbox(f.name, factory=lambda fp: email.message_from_binary_file(fp, policy=email.policy.default))
        return [box[k] for k in box.keys()]
    finally:
        os.unlink(f.name)


# ---- clean
d2 = value("pace_clean_disk")
p1, p2 = state("pace_clean_pass1"), state("pace_clean_pass2")
note("clean: /dev/%s; pass 1 %s s, pass 2 %s s after the start; state after pass 1: passes %s last_bad_blocks %s "
     "pending %s mail_failures %s; after pass 2: passes %s last_bad_blocks %s pending %s" %
     (d2, value("pace_pass1_wait"), value("pace_pass2_wait"), p1.get("passes"), p1.get("last_bad_blocks"),
      p1.get("pending"), p1.get("mail_failures"), p2.get("passes"), p2.get("last_bad_blocks"), p2.get("pending")))
check("clean: pass 1 met unreadable blocks and its completed-pass mail was refused",
      p1.get("passes", "").isdigit() and int(p1["passes"]) >= 1 and p1.get("last_bad_blocks", "0") not in ("", "0")
      and int(p1.get("pending", "0")) & 4 != 0 and p1.get("mail_failures", "0") not in ("", "0")
      and value("pace_clean_mails_pass1") == "0",
      "%s mails about it in the box" % value("pace_clean_mails_pass1"))
check("clean: pass 2 completed without unreadable blocks",
      p2.get("passes", "").isdigit() and int(p2["passes"]) >= 2 and p2.get("last_bad_blocks") == "0",
      "passes %s, last_bad_blocks %s" % (p2.get("passes"), p2.get("last_bad_blocks")))
# Only the mails that came once mail worked again: earlier disks bore the
# same names.
try:
    box = mails()[int(value("pace_mbox_before")):]
except ValueError:
    box = []
done = [m for m in box if str(m.get("Subject", "")).endswith("/dev/%s, verify pass completed" % d2)]
bad = p1.get("last_bad_blocks", "?")
check("clean: once mail works, pass 1's completed-pass warning arrives, with its unreadable blocks",
      d2 != "" and len(done) >= 1 and str(done[0].get("Subject", "")).split(": ", 1)[-1].startswith("%s unreadable" % bad),
      "%d such mails, %s s after the start with mail working" % (len(done), value("pace_clean_mail_wait")))

# ---- crowd
d3 = value("pace_crowd_disk_back")
inventory = [re.sub(r".*block=(/dev/\S+).*", r"\1", l) for l in section("pace_inventory").splitlines()]
check("crowd: the disk with the pending warning is the last of the crowd, turns 10 s apart",
      d3 != "" and value("pace_crowd_last") == d3 and int(value("pace_crowd_scsi_debug") or 0) >= 36
      and inventory[-1:] == ["/dev/" + d3],
      "/dev/%s (was /dev/%s), pending %s, %s scsi_debug disks of %s; turn %d, first read %d s after the start" %
      (d3, value("pace_crowd_disk"), value("pace_crowd_pending"), value("pace_crowd_scsi_debug"),
       value("pace_crowd_disks"), len(inventory) - 1, 10 * (len(inventory) - 1)))
wait = number("pace_crowd_mail_wait")
check("crowd: a start of the service delivers its pending warning within a minute",
      wait is not None and wait <= 60 and value("pace_crowd_pending") not in ("", "0"),
      "%s s" % value("pace_crowd_mail_wait"))
note("crowd: 20-odd seconds on, the state's pid %s, its verifier %s" %
     (value("pace_crowd_state_pid"), value("pace_crowd_verifier")))
for l in section("pace_subjects").splitlines():
    note("mail: " + l)
for l in section("pace_crowd_journal").splitlines():
    note("journal: " + l)
for l in section("pace_transport").splitlines()[-12:]:
    note("transport: " + l)
restored = value("pace_restored").split()
check("back as it was: exim4's sendmail, the service active", restored[:2] == ["exim4", "active"],
      value("pace_restored"))
