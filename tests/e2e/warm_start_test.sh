#!/usr/bin/env bash
# Warm start: vtrd stops, its sets are destroyed as a reboot would, vtrd
# starts again and puts back the members it had added, with what was left of
# their timeouts, so that a connection to an address answered before the
# "reboot" takes its target without a new DNS query. A restart of vtrd alone
# finds its sets full and restores nothing; a truncated file, a corrupt one
# and a file for other targets each give a cold start.
# The state file is at its default path, /opt/var/lib/vtrd/members, on the
# test namespace's own /opt.
source "$(dirname "$0")/lib.sh"

FILE=/opt/var/lib/vtrd/members
rm -f "$FILE"

lab_setup
set_conf clearIPSet false
set_conf IpsetEnableTimeout true
set_conf IpsetTimeout 600

# "SET ADDRESS" of every member, sorted.
members() { router ipset save | awk '$1 == "add" { print $2, $3 }' | sort; }
# "SET ADDRESS TIMEOUT" of every member with a timeout.
timed_members() { router ipset save | awk '$1 == "add" && $5 > 0 { print $2, $3, $5 }' | sort; }
reboot_sets() {
  router conntrack -F >/dev/null 2>&1 || true
  router ipset destroy
}
# timeouts_within BEFORE AFTER: every member of AFTER is in BEFORE, with a
# timeout above 0 and not above the one it had there. The file and the
# kernel's listing count whole seconds (the save, the restore, the listing
# each cut a second short), so within 2 s.
timeouts_within() {
  awk 'NR == FNR { had[$1 " " $2] = $3; next }
       !(($1 " " $2) in had) || $3 <= 0 || $3 > had[$1 " " $2] + 2 { bad = 1; print "  unexpected:", $0 }
       END { exit bad }' <(echo "$1") <(echo "$2")
}

expect "first start" start_vtrd || exit 1
expect_eq "the first run says so" 1 "$(log_count "[INFO] Warm start: no state file $FILE yet (first run), cold start")"
expect_eq "www.video.test leaves by" "Streaming ppp0" "$(road www.video.test A | cut -d' ' -f2-)"
expect_eq "v6.video.test leaves by" "Streamingv6 ppp0" "$(road v6.video.test AAAA | cut -d' ' -f2-)"
expect_eq "login.secure.test leaves by" "vpn0 vpn0" "$(road login.secure.test A | cut -d' ' -f2-)"
expect_eq "first stop, status" 0 "$(stop_vtrd)"
expect "the stop saved the members it added" grep -qF "[INFO] State file $FILE: saved 3 members of" "$STATE/vtrd.log"
expect "the state file is there" test -s "$FILE"
before=$(members)
timed_before=$(timed_members)
expect_eq "three answered members had a timeout" 3 "$(grep -c . <<<"$timed_before")"

# A reboot: the kernel's sets are gone, the state file stays.
reboot_sets
expect "second start, after the \"reboot\"" start_vtrd || exit 1
expect "the log counts the members restored" grep -qF \
  "[INFO] Warm start: restored 3 members into 3 sets from $FILE (skipped: 0 expired, 0 of targets gone, 0 of another family, 0 into sets not empty)" \
  "$STATE/vtrd.log"
expect_same "the same members as before the reboot" "$before" "$(members)"
expect "each with what was left of its timeout" timeouts_within "$timed_before" "$(timed_members)"
expect_eq "the CIDR block stays permanent" 1 \
  "$(router ipset save Streaming | grep -c '^add Streaming 203.0.113.128/25 timeout 0$')"
expect_eq "without a new DNS answer 198.51.100.10 leaves by" ppp0 "$(lab connect 198.51.100.10)"
expect_eq "without a new DNS answer 2001:db8:d0::10 leaves by" ppp0 "$(lab connect 2001:db8:d0::10)"
expect_eq "without a new DNS answer 203.0.113.40 leaves by" vpn0 "$(lab connect 203.0.113.40)"

# A restart of vtrd alone: its sets are full, nothing is added.
expect_eq "second stop, status" 0 "$(stop_vtrd)"
# Each start begins a new log: this run's stop wrote nothing.
expect_eq "nothing changed, nothing written" 0 "$(log_count "[INFO] State file $FILE: saved")"
saved=$(md5sum <"$FILE")
expect "third start, vtrd alone" start_vtrd || exit 1
expect "the full sets are left alone" grep -qF \
  "[INFO] Warm start: restored 0 members into 0 sets from $FILE (skipped: 0 expired, 0 of targets gone, 0 of another family, 3 into sets not empty)" \
  "$STATE/vtrd.log"
expect_same "the members are the same" "$before" "$(members)"
expect_eq "third stop, status" 0 "$(stop_vtrd)"
expect_eq "the file is as it was" "$saved" "$(md5sum <"$FILE" 2>/dev/null)"

# Files that cannot be used: one line each, a cold start, and vtrd serves.
cidr_only=$(grep -E ' (203\.0\.113\.128/25|2001:db8:d0:cafe::/64)$' <<<"$before")
cold_start() {  # cold_start WHAT LOG_LINE
  reboot_sets
  expect "start with a $1 state file" start_vtrd || return
  expect "the log says: $2" grep -qF -- "$2" "$STATE/vtrd.log"
  expect_same "only the CIDR blocks are in the sets" "$cidr_only" "$(members)"
  expect_eq "www.video.test still leaves by" "Streaming ppp0" "$(road www.video.test A | cut -d' ' -f2-)"
  expect_eq "stop, status" 0 "$(stop_vtrd)"
}
good=$(mktemp)
cp "$FILE" "$good"
head -c 40 "$good" >"$FILE"
cold_start truncated \
  "[WARN] Warm start: state file unusable, cold start: $FILE: checksum mismatch (truncated or corrupt)"
cp "$good" "$FILE"
python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[40] ^= 0x20; open(sys.argv[1], "wb").write(b)' "$FILE"
cold_start corrupt "[WARN] Warm start: state file unusable, cold start: $FILE: checksum mismatch (truncated or corrupt)"
# A valid file whose sets belong to targets this configuration has not.
python3 - "$FILE" <<'EOF'
import ipaddress, struct, sys, time, zlib
now = int(time.time())
body = b"VTRDMEMB" + struct.pack(">IqI", 1, now, 2)
for name, addr in ((b"Elsewhere", "198.51.100.10"), (b"Elsewhere2", "198.51.100.11")):
    body += struct.pack(">BB", 4, len(name)) + name + struct.pack(">I", 1)
    body += ipaddress.IPv4Address(addr).packed + struct.pack(">qI", now, 600)
open(sys.argv[1], "wb").write(body + struct.pack(">I", zlib.crc32(body)))
EOF
cold_start "other targets'" \
  "[INFO] Warm start: restored 0 members into 0 sets from $FILE (skipped: 0 expired, 2 of targets gone, 0 of another family, 0 into sets not empty)"
rm -f "$good"
