#!/usr/bin/env bash
# Starts Tolvane on a demo database, with every site served on loopback by the test servers:
#   Example Shop    backs up in a few steps, then downloads its archive quickly
#   Club Website    its server reports an error in the second step: the backup fails
#   Company Blog    backs up in a few steps, then downloads its archive slowly
#   Photo Archive, Travel Journal, Sports Club
#                   a server that takes its time, step by step (two backups at a time, so the
#                   last waits in the queue)
#   Old Portfolio   no schedule: stays idle; a history of earlier downloads is planted for it,
#                   the newest nine days old, so it shows as stale, with a retention rule
# One more server speaks HTTPS with a self-signed certificate and belongs to no site: its address
# is printed, for adding a site with the wizard (Ctrl+N) and pinning its certificate in the
# editor.
# Every site but the last is scheduled daily since yesterday, so its backup starts as soon as
# the window shows. The demo installation is portable and lives in a temporary folder that is
# removed at the end, together with the servers.
#
#   scripts/demo.sh                     until the window is closed (Exit)
#   scripts/demo.sh --screenshot FILE   waits until the sites have reached their states
#                                       (DEMO_SETTLE_SECONDS, default 30), saves a PNG of the
#                                       screen (ImageMagick's import) and ends
#   scripts/demo.sh --wizard-screenshot FILE
#                                       opens the new-site wizard with Ctrl+N (xdotool), fills
#                                       its first page for the HTTPS server and saves a PNG
#   scripts/demo.sh --retention-screenshot FILE
#                                       opens the editor of Old Portfolio on its Retention tab
#                                       (xdotool) and saves a PNG
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

screenshot=""
mode=""
if [[ ${1:-} == --screenshot || ${1:-} == --wizard-screenshot ||
    ${1:-} == --retention-screenshot ]]; then
    mode=$1
    screenshot=$(realpath -m "${2:?$1 needs a file}")
fi

scripts/build-app.sh
build=$repo/build/app

demo=$(mktemp -d /tmp/tolvane-demo-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap cleanup EXIT

# Waits up to 15 s for a server to write its port number; prints it.
port_of() {
    local file=$1
    for _ in $(seq 150); do
        if [[ -s $file ]]; then
            cat "$file"
            return
        fi
        sleep 0.1
    done
    echo "demo: a test server did not start (see $demo/*.log)" >&2
    exit 1
}

# start_api NAME SWITCHES...: a remote backup API server; prints its address.
start_api() {
    local name=$1
    shift
    /usr/bin/python3 tests/peers/xmlrpc_server.py --port-file "$demo/$name.port" "$@" \
        >"$demo/$name.log" 2>&1 &
    pids+=($!)
}

# The archive parts the servers name, a few MiB each, served by one fast FTP server and one
# slow one.
mkdir -p "$demo/ftp" "$demo/downloads"
base=site-www.example.com-20240301-101500
for part in k01 k02 kta; do
    head -c $((4 * 1024 * 1024)) /dev/urandom >"$demo/ftp/$base.$part"
done
# start_ftp NAME BYTES_PER_SECOND
start_ftp() {
    /usr/bin/python3 tests/peers/pyftpd_server.py --root "$demo/ftp" --user backup \
        --password ftp-demo --port-file "$demo/$1.port" --rate "$2" >"$demo/$1.log" 2>&1 &
    pids+=($!)
}
start_ftp fastftp $((8 * 1024 * 1024))
start_ftp slowftp $((256 * 1024))
start_api shop --steps 6
start_api club --steps 6 --error-at "2:Not enough free space on the server"
start_api blog --steps 4
start_api slow --steps 100000
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout "$demo/tls.key" \
    -out "$demo/tls.crt" 2>"$demo/openssl.log"
start_api secure --cert "$demo/tls.crt" --key "$demo/tls.key" --steps 6

# A portable installation: the program with its database, languages and help beside it.
app=$demo/Tolvane
mkdir -p "$app"
cp "$build/src/app/tolvane" "$build/src/cli/tolvane-cli" "$app/"
cp -r "$build/src/app/languages" "$build/src/app/help" "$app/"
printf '[Global]\nPortable=1\n' >"$app/tolvane.ini"
cli() { "$app/tolvane-cli" --db "$app/tlv.sqlite" "$@" >/dev/null; }

yesterday=$(date -d yesterday +%F)
# add_site NAME SERVER FTP [FIELD=VALUE...]
add_site() {
    local name=$1 server=$2 ftp=$3
    shift 3
    local folder=$demo/downloads/${name// /-}
    mkdir -p "$folder"
    cli add --name "$name" \
        --url "http://127.0.0.1:$(port_of "$demo/$server.port")/remote/index.php" \
        --user admin --password s3cret --ftp-host 127.0.0.1 --ftp-port "$(port_of "$demo/$ftp.port")" \
        --ftp-user backup --ftp-password ftp-demo --ftp-dir / --download-dir "$folder" --no-probe
    cli set "$name" "$@"
}
schedule=(ScheduleEnabled=1 ScheduleFrequency=daily "StartDate=$yesterday" StartTime=00:00)
# Sites queue in this order; two back up at a time.
add_site "Example Shop" shop fastftp "${schedule[@]}" Throttling=1 DownloadWhenDone=1
add_site "Club Website" club fastftp "${schedule[@]}" Throttling=1
add_site "Photo Archive" slow fastftp "${schedule[@]}" Throttling=2
add_site "Company Blog" blog slowftp "${schedule[@]}" Throttling=1 DownloadWhenDone=1
add_site "Travel Journal" slow fastftp "${schedule[@]}" Throttling=2
add_site "Sports Club" slow fastftp "${schedule[@]}" Throttling=2
add_site "Old Portfolio" shop fastftp Throttling=0 DownloadWhenDone=1
cli options BackupQueueSize 2

# Old Portfolio never runs here: its records tell of earlier downloads, so that the windows have a
# last verified copy, a stale mark and copies for its retention rule to choose from. Setting the
# rule makes the record tables; the history goes straight into them.
cli set "Old Portfolio" "Retention=last=2 weekly=3"
/usr/bin/python3 - "$app/tlv.sqlite" "$demo/downloads/Old-Portfolio" <<'PY'
import sqlite3, sys, time

db = sqlite3.connect(sys.argv[1])
folder = sys.argv[2]
site = db.execute("SELECT SiteID FROM Sites WHERE SiteName = 'Old Portfolio'").fetchone()[0]
now = int(time.time())
for days in (9, 10, 12, 16, 23, 40, 70):
    at = now - days * 86400
    name = time.strftime("site-www.example.com-%Y%m%d-%H%M%S", time.gmtime(at))
    copy = db.execute("INSERT INTO LocalCopies (SiteID, ArchiveName, Folder, CompletedAt) "
                      "VALUES (?, ?, ?, ?)", (site, name + ".k01", folder, at)).lastrowid
    for index, extension in enumerate(("k01", "k02", "kta")):
        db.execute("INSERT INTO LocalCopyParts (CopyID, PartIndex, FileName, Size, SHA256, "
                   "ServerDigest) VALUES (?, ?, ?, ?, ?, 'SHA-256')",
                   (copy, index, f"{name}.{extension}", 4 << 20, "0" * 64))
    db.execute("INSERT INTO RunHistory (SiteID, Kind, StartedAt, EndedAt, Outcome, Bytes) "
               "VALUES (?, 'download', ?, ?, 'success', ?)", (site, at - 20, at, 12 << 20))
db.commit()
PY

secure_url="https://127.0.0.1:$(port_of "$demo/secure.port")/remote/index.php"
echo "demo: an HTTPS site to add with the wizard: $secure_url (admin / s3cret);" \
    "its FTP server: 127.0.0.1 port $(port_of "$demo/fastftp.port") (backup / ftp-demo)"

if [[ -z $screenshot ]]; then
    "$app/tolvane"
    exit
fi

"$app/tolvane" &
program=$!
pids+=($program)
mkdir -p "$(dirname "$screenshot")"
if [[ $mode == --wizard-screenshot ]]; then
    # Typed as a user would: Ctrl+N in the main window, then the first page's boxes in tab order.
    # Without a window manager nothing hands out the focus: it is given to each window here.
    window=$(xdotool search --sync --onlyvisible --pid "$program" | head -1)
    xdotool windowfocus --sync "$window"
    xdotool key ctrl+n
    sleep 2
    wizard=$(xdotool search --onlyvisible --pid "$program" | grep -vx "$window" | tail -1)
    xdotool windowfocus --sync "$wizard"
    xdotool type --delay 20 "Secure Shop"
    xdotool key Tab
    xdotool type --delay 20 "$secure_url"
    xdotool key Tab
    xdotool type --delay 20 admin
    xdotool key Tab
    xdotool type --delay 20 s3cret
    sleep 1
    import -window root -trim +repage "$screenshot"
    echo "demo: saved $screenshot"
    exit
fi
if [[ $mode == --retention-screenshot ]]; then
    # The last row's editor (Ctrl+End, Ctrl+E), on its last tab.
    window=$(xdotool search --sync --onlyvisible --pid "$program" | head -1)
    xdotool windowfocus --sync "$window"
    xdotool key ctrl+End ctrl+e
    sleep 2
    editor=$(xdotool search --onlyvisible --pid "$program" | grep -vx "$window" | tail -1)
    xdotool windowfocus --sync "$editor"
    xdotool key ctrl+shift+Tab
    sleep 1
    import -window "$editor" +repage "$screenshot"
    echo "demo: saved $screenshot"
    exit
fi
# Long enough for the shop's backup and download and the club's failure, whatever the machine.
sleep "${DEMO_SETTLE_SECONDS:-30}"
# Without a window manager the window sits in the top-left corner on a black screen: the black
# is trimmed away.
import -window root -trim +repage "$screenshot"
echo "demo: saved $screenshot"
