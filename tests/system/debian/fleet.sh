# The fleet's chain in the Debian guest, sourced by check.sh (its say,
# section, wait_for, timed, now, disks, pids_titled and qmp helpers):
# Prometheus scrapes the guest's node_exporter and loads a copy of
# skavreld's alert rules, Alertmanager mails root through the guest's exim4.
# With them running, sda's verifier is stopped for a while, and two disks
# come and go: a second scsi_debug disk with unreadable blocks and a good
# virtio-scsi disk. Reports the alerts, the mails, the times and every
# dashboard query's answer; the host judges. Both are stopped at the end, so
# later checks see the guest as before.
fleet_start=$(now)
fleet=/run/skv-fleet
prom=http://127.0.0.1:9090
mkdir -p "$fleet"

# The rules as shipped, but SkavreldVerifierStalled after 75 s without an
# update for 4 s instead of 900 s for 5 minutes: a verifier writes once a
# minute, and a test cannot wait a quarter of an hour.
sed -e 's/\(skavreld_verify_updated_timestamp_seconds\) > 900$/\1 > 75/' \
    -e '/alert: SkavreldVerifierStalled/,/for:/s/for: 5m/for: 4s/' \
    /usr/lib/skv-test/skavreld.rules.yml >"$fleet/rules.yml"
diff /usr/lib/skv-test/skavreld.rules.yml "$fleet/rules.yml" | section fleet_rules_diff
promtool check rules "$fleet/rules.yml" >"$fleet/promtool.out" 2>&1
say "fleet_promtool_rules=$?"

# Only the textfile collector: the rest of node_exporter's scrape would cost
# this emulated machine's one CPU for nothing. Every 4 s, not 2: a scrape
# may not take longer than its interval, a failed one makes every series
# stale and every alert resolve, and here one can take longer than 2 s.
cat >"$fleet/prometheus.yml" <<'EOF'
global:
  scrape_interval: 4s
  scrape_timeout: 4s
  evaluation_interval: 2s
rule_files: [/run/skv-fleet/rules.yml]
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:9093']
scrape_configs:
  - job_name: node
    params:
      collect[]: [textfile]
    static_configs:
      - targets: ['127.0.0.1:9100']
EOF
# The subject leaves the alert's name out: check.sh counts the daemon's own
# mails by "unreadable" in theirs.
cat >"$fleet/alertmanager.yml" <<'EOF'
global:
  smtp_smarthost: 127.0.0.1:25
  smtp_from: alertmanager@skv-debian
  smtp_hello: skv-debian
  smtp_require_tls: false
route:
  receiver: root
  group_by: [alertname, instance, device]
  group_wait: 1s
  group_interval: 5s
  repeat_interval: 4h
receivers:
  - name: root
    email_configs:
      - to: root@localhost
        send_resolved: true
        headers:
          Subject: 'Prometheus alert {{ .Status }}: {{ .CommonLabels.device }} on {{ .CommonLabels.instance }}'
        html: ''
        text: |
          {{ range .Alerts }}{{ .Labels.alertname }} {{ .Status }} device={{ .Labels.device }} serial={{ .Labels.serial }} instance={{ .Labels.instance }}
          {{ .Annotations.summary }}
          {{ end }}
EOF
chown -R prometheus:prometheus "$fleet"
t=$(now)
# Without a network the cluster listener has no address to bind: none.
systemd-run --quiet --unit=skv-fleet-alertmanager --uid=prometheus --gid=prometheus \
    /usr/bin/prometheus-alertmanager --config.file="$fleet/alertmanager.yml" \
    --storage.path="$fleet/alertmanager" --web.listen-address=127.0.0.1:9093 --cluster.listen-address=
systemd-run --quiet --unit=skv-fleet-prometheus --uid=prometheus --gid=prometheus \
    /usr/bin/prometheus --config.file="$fleet/prometheus.yml" --storage.tsdb.path="$fleet/prometheus" \
    --web.listen-address=127.0.0.1:9090
# Ready: Alertmanager answers and Prometheus has scraped skavreld's series.
fleet_up() {
    curl -sf 127.0.0.1:9093/-/ready >/dev/null &&
        curl -sf "$prom/api/v1/query?query=skavreld_disk_verified" | grep -q '"device"'
}
timed fleet_ready 120 fleet_up
say "fleet_prometheus=$(systemctl is-active skv-fleet-prometheus.service)"
say "fleet_alertmanager=$(systemctl is-active skv-fleet-alertmanager.service)"

# alert NAME DEVICE STATE: Prometheus has the alert for the disk in that state.
alerts() { curl -sf "$prom/api/v1/alerts" | sed 's/{"labels"/\n&/g'; echo; }
alert() { alerts | grep -F "\"alertname\":\"$1\"" | grep -F "\"device\":\"$2\"" | grep -qF "\"state\":\"$3\""; }
no_alert() { ! alerts | grep -F "\"alertname\":\"$1\"" | grep -qF "\"device\":\"$2\""; }
# scraped DEVICE: Prometheus has the disk's skavreld_disk_verified at 1.
scraped() {
    curl -sf -G "$prom/api/v1/query" --data-urlencode "query=skavreld_disk_verified{device=\"$1\"} == 1" |
        grep -qF "\"device\":\"$1\""
}
epoch() { date +%s.%N; }
mbox=/var/mail/mail
fleet_mail() { grep -q "^Subject: Prometheus alert $1: $2 on" "$mbox" 2>/dev/null; }
model_of() { cat "/sys/block/$1/device/model" 2>/dev/null; }

# sda's verifier stops answering: the stall's clock starts now, and runs
# while the other disks come and go.
stopped=$(pids_titled "skavreld: /dev/sda verifying")
say "fleet_stopped_pids=$(echo $stopped)"
say "fleet_stopped_at=$(epoch)"
[ -n "$stopped" ] && kill -STOP $stopped

# Two disks come while the service runs: a second scsi_debug disk with the
# same unreadable blocks, on which the chain's times are measured, and a
# good virtio-scsi disk with a serial number of its own (the scsi_debug
# disks share one), to be verified and removed.
before=$(disks)
echo 1 >/sys/bus/pseudo/drivers/scsi_debug/add_host
qmp scsi-add
t=$(now)
fleet_new() {
    new2=""
    hp2=""
    for d in $(disks | grep -vxF "$before"); do
        case "$(model_of "$d")" in
        BADBLOCKS*) new2=$d ;;
        HOTPLUG*) hp2=$d ;;
        esac
    done
    [ -n "$new2" ] && [ -n "$hp2" ]
}
timed fleet_new_seen 60 fleet_new
say "fleet_disk=$new2"
say "fleet_hp_disk=$hp2"
if [ -n "$new2" ]; then
    read_error() {
        journalctl -b -o short-unix -t skavreld --no-pager --grep "read error on /dev/$new2 at block" |
            grep -v '^--' | head -n 1 | grep .
    }
    timed fleet_read_error_wait 150 read_error
    say "fleet_t_read_error=$(read_error | cut -d' ' -f1)"
    t=$(now)
    timed fleet_firing_wait 150 alert SkavreldUnreadableBlocks "/dev/$new2" firing
    say "fleet_t_firing=$(epoch)"
    alerts | section fleet_alerts_firing
    curl -sf localhost:9100/metrics | grep '^skavreld_disk_info' | section fleet_disk_info
    t=$(now)
    timed fleet_mail_wait 90 fleet_mail firing "/dev/$new2"
    say "fleet_t_mail=$(epoch)"
fi
[ -n "$hp2" ] && timed fleet_hp_scraped 90 scraped "/dev/$hp2"

# The stopped verifier, past the shortened threshold: stalled.
t=$(now)
timed fleet_stalled_wait 150 alert SkavreldVerifierStalled /dev/sda firing
say "fleet_t_stalled=$(epoch)"
alerts | section fleet_alerts_stalled
[ -n "$stopped" ] && kill -CONT $stopped
say "fleet_continued_at=$(epoch)"

# Both go: the scsi_debug disk's series go with it and its alert resolves;
# the verified virtio-scsi disk is a verified disk gone.
say "fleet_removed_at=$(epoch)"
[ -n "$new2" ] && echo 1 >"/sys/block/$new2/device/delete"
[ -n "$hp2" ] && qmp scsi-del
t=$(now)
[ -n "$hp2" ] && timed fleet_gone_wait 120 alert SkavreldVerifiedDiskGone "/dev/$hp2" firing
if [ -n "$new2" ]; then
    timed fleet_resolved_wait 60 no_alert SkavreldUnreadableBlocks "/dev/$new2"
    timed fleet_resolved_mail_wait 60 fleet_mail resolved "/dev/$new2"
fi
alerts | section fleet_alerts_gone

# Every query of the example dashboard, against this Prometheus.
while IFS= read -r q; do
    echo "@@ $q"
    curl -sf -G "$prom/api/v1/query" --data-urlencode "query=$q"
    echo
done </usr/lib/skv-test/dashboard-queries | section fleet_dashboard
say "fleet_dashboard_queries=$(grep -c . /usr/lib/skv-test/dashboard-queries)"
say "fleet_sda_verifier_running=$(pids_titled "skavreld: /dev/sda verifying" | wc -w)"
# Whether scrapes failed while it ran (a failed one resolves every alert).
for q in 'min_over_time(up[10m])' 'count_over_time(up[10m])' 'max_over_time(scrape_duration_seconds[10m])' \
    'avg_over_time(scrape_duration_seconds[10m])'; do
    echo "$q $(curl -sf -G "$prom/api/v1/query" --data-urlencode "query=$q" |
        sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p')"
done | section fleet_scrapes

tail -n 100 /var/log/exim4/mainlog 2>/dev/null | section fleet_exim_log
section fleet_mbox <"$mbox"
systemctl stop skv-fleet-prometheus.service skv-fleet-alertmanager.service
journalctl -b -o short-monotonic --no-pager -u skv-fleet-prometheus.service -u skv-fleet-alertmanager.service |
    grep -iE 'level=(warn|error)' | tail -n 20 | section fleet_daemons_log
say "fleet_stopped=$(systemctl is-active skv-fleet-prometheus.service skv-fleet-alertmanager.service | tr '\n' ' ')"
say "fleet_took=$(elapsed "$fleet_start")"
