#!/usr/bin/env python3
"""Writes skavreld's example Grafana dashboard (data/skavreld-dashboard.json)
from the list of panels below, the one place its queries live:

    python3 scripts/make-dashboard.py > data/skavreld-dashboard.json
    python3 scripts/make-dashboard.py --queries   # each query, one a line

One row per host (repeated over the instance variable); in it, one panel per
question, each over the disks chosen by the device variable."""
import json
import sys

# The disks of one row: the instance of the row, the devices chosen.
SEL = 'instance=~"$instance",device=~"$device"'

# The legend of a disk's series.
DISK = "{{device}} {{serial}}"

# (title, what it answers, panel type, unit, query, its legend, thresholds)
# thresholds: (value, colour) steps after the base green, or None.
PANELS = [
    ("Verify progress",
     "How far each disk's current verify pass has got.",
     "bargauge", "percentunit",
     f"skavreld_verify_position_bytes{{{SEL}}} / skavreld_disk_capacity_bytes{{{SEL}}}", DISK,
     None),
    ("Unreadable blocks, this pass",
     "Blocks the current pass could not read so far.",
     "stat", "none",
     f"skavreld_verify_unreadable_blocks{{{SEL}}}", DISK,
     [(1, "red")]),
    ("Unreadable blocks, last completed pass",
     "Blocks the last completed pass could not read; 0 until a pass has completed.",
     "stat", "none",
     f"skavreld_verify_last_pass_unreadable_blocks{{{SEL}}}", DISK,
     [(1, "red")]),
    ("Since its pass's start on its schedule",
     "Time since the start, on its schedule, of each disk's pass under way "
     "(between passes: of the next, so less than nothing while it rests): "
     "a pass completes within its week, sooner on an idle disk. The clock of "
     "the SkavreldVerifyOverdue alert, which fires a day past the week. For "
     "a verifier of an older version, which writes no deadline: since its "
     "last completed pass, or before its first completes, since it started.",
     "stat", "s",
     f"time() - skavreld_verify_pass_deadline_timestamp_seconds{{{SEL}}} + 7 * 86400"
     f" or time() - skavreld_verify_last_pass_completed_timestamp_seconds{{{SEL}}}"
     f" or time() - skavreld_verify_first_pass_started_timestamp_seconds{{{SEL}}}", DISK,
     [(7 * 86400 + 3600, "orange"), (8 * 86400, "red")]),
    ("Since the verifier's last update",
     "The verifier writes its figures at least once a minute, whether it "
     "reads or waits (for an idle disk, the next pass, its turn, a mail): "
     "past a quarter of an hour it is stalled (its reads hang, it died, or "
     "its disk went away).",
     "stat", "s",
     f"time() - skavreld_verify_updated_timestamp_seconds{{{SEL}}}", DISK,
     [(300, "orange"), (900, "red")]),
    ("Stalled verifiers",
     "Verifiers silent for more than a quarter of an hour, per host.",
     "stat", "none",
     'count by (instance) (time() - skavreld_verify_updated_timestamp_seconds{instance=~"$instance"} > 900)'
     ' or on (instance) 0 * skavreld_start_timestamp_seconds{instance=~"$instance"}', "{{instance}}",
     [(1, "red")]),
    ("SMART monitored",
     "1 when smartd is set to watch the disk.",
     "stat", "none",
     f"skavreld_disk_smart_monitored{{{SEL}}}", DISK,
     None),
    ("Verified",
     "1 when the disk's surface is verified.",
     "stat", "none",
     f"skavreld_disk_verified{{{SEL}}}", DISK,
     None),
    ("Warnings waiting for the mail system",
     "1 while a warning about the disk waits for the mail system to accept "
     "it (retried 1, 5, 15, 60 minutes after a refusal, then hourly).",
     "stat", "none",
     f"skavreld_verify_mail_pending{{{SEL}}}", DISK,
     [(1, "red")]),
    ("Pass behind schedule",
     "How far the current pass was behind its week at its last save; a pass "
     "six hours behind for an hour cannot finish in its week.",
     "stat", "s",
     f"skavreld_verify_behind_seconds{{{SEL}}}", DISK,
     [(3600, "orange"), (6 * 3600, "red")]),
]

WIDTH, HEIGHT, PER_LINE = 8, 6, 3


def panel(n, y, title, description, kind, unit, query, legend, thresholds):
    steps = [{"color": "green", "value": None}]
    steps += [{"color": colour, "value": value} for value, colour in thresholds or []]
    return {
        "id": n + 2,
        "type": kind,
        "title": title,
        "description": description,
        "datasource": {"type": "prometheus", "uid": "${datasource}"},
        "gridPos": {"x": n % PER_LINE * WIDTH, "y": y + n // PER_LINE * HEIGHT, "w": WIDTH, "h": HEIGHT},
        "fieldConfig": {
            "defaults": {"unit": unit, "thresholds": {"mode": "absolute", "steps": steps}},
            "overrides": [],
        },
        "options": {"reduceOptions": {"calcs": ["lastNotNull"], "fields": "", "values": False}},
        "targets": [{"refId": "A", "expr": query, "instant": True, "legendFormat": legend,
                     "datasource": {"type": "prometheus", "uid": "${datasource}"}}],
    }


def variable(name, label, query):
    return {
        "name": name, "label": label, "type": "query",
        "datasource": {"type": "prometheus", "uid": "${datasource}"},
        "query": {"query": query, "refId": name},
        "definition": query, "refresh": 2, "sort": 1,
        "multi": True, "includeAll": True, "allValue": ".*",
        "current": {"selected": True, "text": ["All"], "value": ["$__all"]},
    }


def dashboard():
    row = {"id": 1, "type": "row", "title": "$instance", "collapsed": False, "repeat": "instance",
           "gridPos": {"x": 0, "y": 0, "w": WIDTH * PER_LINE, "h": 1}, "panels": []}
    panels = [row] + [panel(n, 1, *p) for n, p in enumerate(PANELS)]
    return {
        "title": "skavreld: disk surface verify",
        "uid": "skavreld",
        "description": "Every disk skavreld verifies, one row per host, from node_exporter's textfile collector.",
        "tags": ["skavreld", "disks"],
        "editable": True,
        "schemaVersion": 39,
        "time": {"from": "now-7d", "to": "now"},
        "refresh": "1m",
        "templating": {"list": [
            {"name": "datasource", "label": "Data source", "type": "datasource", "query": "prometheus",
             "current": {}, "hide": 0},
            variable("instance", "Host", "label_values(skavreld_start_timestamp_seconds, instance)"),
            variable("device", "Device", 'label_values(skavreld_disk_info{instance=~"$instance"}, device)'),
        ]},
        "panels": panels,
    }


def queries():
    """Every panel's query and the variables', as Grafana sends them with All chosen."""
    d = dashboard()
    qs = [t["expr"] for p in d["panels"] for t in p.get("targets", [])]
    qs += [v["query"]["query"].replace("label_values(", "", 1).rsplit(",", 1)[0]
           for v in d["templating"]["list"] if v["type"] == "query"]
    return [q.replace("$instance", ".*").replace("$device", ".*") for q in qs]


if __name__ == "__main__":
    if sys.argv[1:] == ["--queries"]:
        print("\n".join(queries()))
    elif sys.argv[1:]:
        sys.exit("usage: make-dashboard.py [--queries]")
    else:
        print(json.dumps(dashboard(), indent=2, ensure_ascii=False))
