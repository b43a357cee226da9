# What the verifiers say stays true at any pace (group pace), sourced by
# check.sh with its helpers (say, section, wait_for, timed, now, elapsed,
# disks, pids_titled, verifier_of, qmp, mbox). Three parts, overlapping:
#
# clean  a scsi_debug disk's pass 1 meets unreadable blocks while the mail
#        system refuses mail (while Prometheus starts); its week is made to
#        have passed (the state's last pass start moved back a week, the
#        service stopped), its blocks are made readable, and pass 2 is clean
#        (while sda is busy); once mail works, the completed-pass warning
#        of pass 1 still arrives.
# busy   sda's verifier begins a pass (its week made to be over too) and
#        reads ahead of its week on the idle disk (a GiB, 8 to 25 s); then
#        direct reads keep the disk busy: for 105 s, past the stalled
#        alert's threshold (shortened as in fleet.sh), its update time
#        stays fresh on node_exporter and no SkavreldVerifierStalled fires
#        for it in Prometheus, while the SIGSTOPped verifier of the disk
#        with unreadable blocks gets one; its saved place is where it
#        stopped reading; SIGKILLed while the disk is still busy, it is
#        started again by the service and resumes there.
# crowd  a second disk like the clean one keeps its pending warning; it
#        comes back as the last of 36 scsi_debug disks (the others added
#        before it), so its verifier's turn is some six minutes off; a start
#        of the service delivers its warning within a minute.
# At the end the added disks and hosts go, the medium errors and the
# transport are as they were, and the service runs again.
pa=/run/skv-pace
pa_t0=$(now)
pa_state=/var/lib/skavreld
pa_prom=http://127.0.0.1:9092
pa_sd=/sys/bus/pseudo/drivers/scsi_debug
mkdir -p "$pa"

pa_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# The state file whose verifier last read DEV (/dev/...).
pa_state_of() {
    h=$(pa_hex "$1")
    grep -lx "device $h" "$pa_state"/disk-???????????????? 2>/dev/null | head -n 1
}
pa_field() { sed -n "s/^$2 //p" "$1" 2>/dev/null | head -n 1; }
pa_read_sectors() { awk '{ print $3 }' "/sys/block/$1/stat" 2>/dev/null; }
pa_updated() {
    curl -sf -G localhost:9100/metrics --data-urlencode 'collect[]=textfile' |
        sed -n "s|^skavreld_verify_updated_timestamp_seconds{.*device=\"/dev/$1\".*} ||p" | head -n 1
}
pa_alerts() { curl -sf "$pa_prom/api/v1/alerts" | sed 's/{"labels"/\n&/g'; echo; }
# pa_alert NAME DEV: the state of the alert for the disk, or none.
pa_alert() {
    a=$(pa_alerts | grep -F "\"alertname\":\"$1\"" | grep -F "\"device\":\"$2\"" | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p')
    echo "${a:-none}"
}
pa_query() { curl -sf -G "$pa_prom/api/v1/query" --data-urlencode "query=$1"; }
pa_model() { cat "/sys/block/$1/device/model" 2>/dev/null; }
pa_host_of() { readlink -f "/sys/block/$1/device" | sed -n 's|.*/host\([0-9]*\)/target.*|\1|p'; }
pa_cursor() { journalctl -b -n 1 -q --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
pa_subjects() { grep -c "^Subject:.*$1" "$mbox" 2>/dev/null; }

# ---- the transport: exim4's sendmail, or a refusal while $pa/mail-down exists
cp -P /usr/sbin/sendmail "$pa/sendmail.orig"
cat >/usr/sbin/sendmail.skv <<'EOF'
#!/bin/sh
if [ -e /run/skv-pace/mail-down ]; then
    cat >/dev/null
    echo "$(date +%s) refused" >>/run/skv-pace/transport.log
    echo "mail system down" >&2
    exit 75
fi
echo "$(date +%s) passed on" >>/run/skv-pace/transport.log
exec /usr/sbin/exim4 "$@"
EOF
chmod 755 /usr/sbin/sendmail.skv
mv -f /usr/sbin/sendmail.skv /usr/sbin/sendmail
: >"$pa/transport.log"

# ---- Prometheus, the stalled alert shortened
sed -e '/alert: SkavreldVerifierStalled/,/for:/{s/ > 900$/ > 75/;s/for: 5m/for: 4s/}' \
    /usr/lib/skv-test/skavreld.rules.yml >"$pa/rules.yml"
diff /usr/lib/skv-test/skavreld.rules.yml "$pa/rules.yml" | section pace_rules_diff
cat >"$pa/prometheus.yml" <<'EOF'
global:
  scrape_interval: 4s
  scrape_timeout: 4s
  evaluation_interval: 2s
rule_files: [/run/skv-pace/rules.yml]
scrape_configs:
  - job_name: node
    params:
      collect[]: [textfile]
    static_configs:
      - targets: ['127.0.0.1:9100']
EOF
chown -R prometheus:prometheus "$pa"
systemd-run --quiet --unit=skv-pace-prometheus --uid=prometheus --gid=prometheus \
    /usr/bin/prometheus --config.file="$pa/prometheus.yml" --storage.tsdb.path="$pa/prometheus" \
    --web.listen-address=127.0.0.1:9092
# clean and crowd begin: two scsi_debug disks with unreadable blocks come
# while the mail system refuses mail, and read their first pass while
# Prometheus starts.
: >"$pa/mail-down"
before=$(disks)
echo 2 >"$pa_sd/add_host"
pa_two() {
    set -- $(disks | grep -vxF "$before" | while read -r d; do
        case "$(pa_model "$d")" in BADBLOCKS*) echo "$d" ;; esac
    done)
    d2=${1:-}
    d3=${2:-}
    [ -n "$d3" ]
}
t=$(now)
timed pace_two_seen 60 pa_two
say "pace_clean_disk=$d2"
say "pace_crowd_disk=$d3"
# Names come again: mails of earlier disks may bear them.
n2=$(pa_subjects "/dev/$d2[ ,]")
# Ready once Prometheus has sda's series.
pa_scraped() {
    pa_query 'skavreld_verify_updated_timestamp_seconds{device="/dev/sda"}' | grep -qF '"device":"/dev/sda"'
}
t=$(now)
timed pace_scraped_wait 120 pa_scraped
# Pass 1 met unreadable blocks and its warnings are refused.
pa_pass1() {
    f2=$(pa_state_of "/dev/$d2")
    f3=$(pa_state_of "/dev/$d3")
    [ -n "$f2" ] && [ -n "$f3" ] && [ "$(pa_field "$f2" passes)" -ge 1 ] 2>/dev/null &&
        [ "$(pa_field "$f2" pending)" != 0 ] && [ "$(pa_field "$f3" pending)" != 0 ]
}
timed pace_pass1_wait 150 pa_pass1
say "pace_clean_state=$f2"
say "pace_crowd_state=$f3"
section pace_clean_pass1 <"$f2"
say "pace_clean_mails_pass1=$(($(pa_subjects "/dev/$d2[ ,]") - n2))"

# sda (8 GiB, the largest disk the daemon keeps state for) begins a pass,
# and the clean disk its second: their weeks are made to be over, with the
# service stopped (a pass of sda under way goes on); the clean disk's
# blocks read again.
pd=sda
say "pace_disk=$pd"
pf=$(pa_state_of /dev/sda)
# A pass under way soon after the boot: it ends first, or a pass resumed
# near its end could end before the disk turns busy.
pa_sda_rests() { [ "$(pa_field "$pf" offset)" = 0 ] && [ "$(pa_field "$pf" passes)" -ge 1 ] 2>/dev/null; }
t=$(now)
timed pace_sda_rest_wait 300 pa_sda_rests
systemctl stop skavreld.service
say "pace_state_file=$pf"
say "pace_state_before=$(pa_field "$pf" offset) passes $(pa_field "$pf" passes) last_pass_started $(pa_field "$pf" last_pass_started)"
# pa_week_over FILE: the last pass started a week and ten minutes ago.
pa_week_over() {
    l=$(pa_field "$1" last_pass_started)
    [ "$(pa_field "$1" offset)" = 0 ] && [ -n "$l" ] && [ "$l" != 0 ] &&
        sed -i "s/^last_pass_started $l\$/last_pass_started $((l - 604800 - 600))/" "$1"
}
pa_week_over "$pf"
echo 0 >"$pa_sd/opts"
say "pace_clean_last_pass_started=$(pa_field "$f2" last_pass_started)"
pa_week_over "$f2"
pa_cur=$(pa_cursor)
r0=$(pa_read_sectors sda)
systemctl reset-failed skavreld.service 2>/dev/null
systemctl start skavreld.service
t=$(now)
timed pace_started_wait 60 sh -c "journalctl -b -q -o cat --no-pager -t skavreld --after-cursor '$pa_cur' | grep -q 'starting verify of /dev/sda '"
pa_verifier_at=$(now)
# Idle: it reads ahead, 8 s at least and a GiB (some 1,260 slices), or at
# most 25 s.
pa_read() { echo $((($(pa_read_sectors sda) - r0) * 512)); }
sleep 8
t=$pa_verifier_at
timed -a pace_idle_s 17 sh -c "[ \$(((\$(awk '{ print \$3 }' /sys/block/sda/stat) - $r0) * 512)) -ge 1073741824 ]"
say "pace_capacity=$(($(cat /sys/block/sda/size) * 512))"
say "pace_pass_from=$(journalctl -b -q -o cat --no-pager -t skavreld --after-cursor "$pa_cur" | sed -n 's|.*resuming verify of /dev/sda at byte ||p' | head -n 1)"
say "pace_read_before_busy=$(pa_read)"
say "pace_offset_before_busy=$(pa_field "$pf" offset)"
: >"$pa/busy"
: >"$pa/dd.count"
(
    while [ -e "$pa/busy" ]; do
        dd if="/dev/$pd" of=/dev/null bs=64k count=4 iflag=direct status=none
        printf . >>"$pa/dd.count"
        sleep 0.2
    done
) &
pa_dd=$!
pa_busy_at=$(now)
sdb_stopped=$(pids_titled "skavreld: /dev/$bad verifying")
say "pace_other=$bad"
say "pace_other_stopped=$(echo $sdb_stopped)"
[ -n "$sdb_stopped" ] && kill -STOP $sdb_stopped
pa_pid=$(pids_titled "skavreld: /dev/$pd verifying")
say "pace_pid=$pa_pid"
# 105 s of busy disk, a look every 5 s: the update time's age, the
# saved place, the alerts.
pa_other_fired=none
while awk -v a="$(now)" -v b="$pa_busy_at" 'BEGIN { exit !(a - b < 105) }'; do
    u=$(pa_updated "$pd")
    age=$(awk -v u="$u" -v n="$(date +%s)" 'BEGIN { if (u == "") print "none"; else printf "%.0f", n - u }')
    mine=$(pa_alert SkavreldVerifierStalled "/dev/$pd")
    other=$(pa_alert SkavreldVerifierStalled "/dev/$bad")
    [ "$other" = firing ] && [ "$pa_other_fired" = none ] && pa_other_fired=$(elapsed "$pa_busy_at")
    echo "$(elapsed "$pa_busy_at") age=$age offset=$(pa_field "$pf" offset) read=$(pa_read) stalled_mine=$mine stalled_other=$other"
    sleep 5
done >"$pa/samples"
section pace_samples <"$pa/samples"
say "pace_busy_s=$(elapsed "$pa_busy_at")"
# What the verifier read: the disk's reads but the 256 KiB of each dd.
say "pace_verifier_read=$(($(pa_read) - $(wc -c <"$pa/dd.count") * 262144))"
say "pace_other_fired_after=$pa_other_fired"
# What Prometheus itself kept of the two minutes: which stalled alerts
# fired, and whether any scrape failed (a failed one resolves every alert).
{
    pa_query 'max_over_time(ALERTS{alertname="SkavreldVerifierStalled",alertstate="firing"}[150s])'
    echo
} | section pace_fired
say "pace_up_min=$(pa_query 'min_over_time(up[150s])' | sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p')"
say "pace_scrapes=$(pa_query 'count_over_time(up[150s])' | sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p')"
say "pace_offset_busy=$(pa_field "$pf" offset)"
say "pace_verifier_alive=$(kill -0 "$pa_pid" 2>/dev/null && echo 1 || echo 0)"
skavreld-status --json >"$pa/status.json" 2>&1
echo >>"$pa/status.json"
section pace_status_json <"$pa/status.json"
skavreld-status >"$pa/status.txt" 2>&1
section pace_status <"$pa/status.txt"
[ -n "$sdb_stopped" ] && kill -CONT $sdb_stopped
systemctl stop skv-pace-prometheus.service

# Killed while the disk is busy: the service starts it again after its
# back-off (a minute), and it resumes where the saved place says.
pa_cur=$(pa_cursor)
say "pace_offset_at_kill=$(pa_field "$pf" offset)"
kill -KILL "$pa_pid"
pa_killed_at=$(now)

pa_resumed() {
    journalctl -b -q -o cat --no-pager -t skavreld --after-cursor "$pa_cur" | grep -E "(starting|resuming) verify of /dev/$pd "
}
t=$pa_killed_at
timed pace_restart_wait 100 sh -c "journalctl -b -q -o cat --no-pager -t skavreld --after-cursor '$pa_cur' | grep -q 'starting verify of /dev/$pd '"
sleep 2
pa_resumed | section pace_resumed
say "pace_resumed_at=$(pa_resumed | sed -n "s|.*resuming verify of /dev/$pd at byte ||p" | head -n 1)"
journalctl -b -q -o cat --no-pager -t skavreld --after-cursor "$pa_cur" | grep -F "/dev/$pd" | head -n 20 |
    section pace_kill_journal
rm -f "$pa/busy"
wait "$pa_dd"

# clean: pass 2, begun with sda's, is over.
pa_pass2() { [ "$(pa_field "$f2" passes)" -ge 2 ] 2>/dev/null; }
t=$(now)
timed pace_pass2_wait 150 pa_pass2
section pace_clean_pass2 <"$f2"

# crowd: the disk with the pending warning comes back after 34 others.
systemctl stop skavreld.service
say "pace_crowd_pending=$(pa_field "$f3" pending)"
h3=$(pa_host_of "$d3")
say "pace_crowd_host=$h3"
echo 1 >"/sys/block/$d3/device/delete"
before=$(disks)
echo 34 >"$pa_sd/add_host"
pa_crowd() { [ "$(disks | grep -vxF "$before" | wc -l)" -ge 34 ]; }
t=$(now)
timed pace_crowd_seen 120 pa_crowd
before=$(disks)
echo "- - -" >"/sys/class/scsi_host/host$h3/scan"
pa_back() {
    d3b=$(disks | grep -vxF "$before" | head -n 1)
    [ -n "$d3b" ] && [ "$(pa_host_of "$d3b")" = "$h3" ]
}
t=$(now)
timed pace_back_seen 60 pa_back
udevadm settle -t 30
say "pace_crowd_disk_back=$d3b"
say "pace_crowd_last=$(disks | awk '{ print length($0), $0 }' | sort -k1,1n -k2 | tail -n 1 | cut -d' ' -f2)"
say "pace_crowd_scsi_debug=$(for d in $(disks); do pa_model "$d"; done | grep -c BADBLOCKS)"
say "pace_crowd_disks=$(disks | wc -l)"
rm -f "$pa/mail-down"
n3=$(pa_subjects "/dev/$d3b[ ,]")
n2=$(pa_subjects "/dev/$d2, verify pass completed")
say "pace_mbox_before=$(grep -c '^From ' "$mbox" 2>/dev/null)"
pa_cur=$(pa_cursor)
t=$(now)
systemctl start skavreld.service
timed pace_crowd_mail_wait 65 sh -c "[ \"\$(grep -c '^Subject:.*/dev/$d3b[ ,]' $mbox)\" -gt $n3 ]"
timed pace_clean_mail_wait 20 sh -c "[ \"\$(grep -c '^Subject:.*/dev/$d2, verify pass completed' $mbox)\" -gt $n2 ]"
say "pace_crowd_verifier=$(pids_titled "skavreld: /dev/$d3b verifying")"
say "pace_crowd_state_pid=$(pa_field "$f3" pid)"
journalctl -b -q -o cat --no-pager -t skavreld --after-cursor "$pa_cur" | grep -E '^thing:.*block=' | section pace_inventory
journalctl -b -q -o cat --no-pager -t skavreld --after-cursor "$pa_cur" | grep -E "/dev/($d3b|$d2)[ ,:]" | head -n 20 |
    section pace_crowd_journal
grep -E "^Subject:.*/dev/($d3b|$d2)[ ,]" "$mbox" | section pace_subjects
section pace_mbox <"$mbox"
cat "$pa/transport.log" | section pace_transport
tail -n 40 /var/log/exim4/mainlog 2>/dev/null | section pace_exim_log

# ---- back as it was
systemctl stop skavreld.service
echo -36 >"$pa_sd/add_host"
echo 2 >"$pa_sd/opts"
cp -P "$pa/sendmail.orig" /usr/sbin/sendmail.skv && mv -f /usr/sbin/sendmail.skv /usr/sbin/sendmail
udevadm settle -t 30
systemctl reset-failed skavreld.service 2>/dev/null
systemctl start skavreld.service
wait_for 60 sh -c '[ -n "$(pidof smartd)" ]'
say "pace_restored=$(readlink /usr/sbin/sendmail) $(systemctl is-active skavreld.service) disks $(disks | wc -l)"
say "pace_took=$(elapsed "$pa_t0")"
