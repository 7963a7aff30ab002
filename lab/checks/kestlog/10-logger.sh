# The logger module's /dev/kest/logger: the level page the programs map and
# the write request, through the logging client (lab_kestlog links it) and
# the real programs; and the same table read by the modules.
. /lab/lib.sh
since_mark() { dmesg | tail -n +$(( $(cat /tmp/log.mark) + 1 )); }
mark() { dmesg | wc -l >/tmp/log.mark; }
logged() { since_mark | grep -qF -- "$1"; }

lab_check load modprobe kestlog
lab_check node test -c /dev/kest/logger
lab_expect page-ids "19068201 5bffca1f" "$(lab_kestlog page)"
# Every category starts at the module's level (error), and the client reads it.
lab_expect default-level 1 "$(lab_kestlog get 539)"
lab_expect default-inactive 0 "$(lab_kestlog active 539 3)"
# A level set by one process is what the next one reads: the page is the
# logger's, not a copy.
lab_kestlog set 539 3
lab_expect level-shared 3 "$(lab_kestlog get 539)"
lab_expect level-active 1 "$(lab_kestlog active 539 3)"
lab_expect level-not-above 0 "$(lab_kestlog active 539 4)"
# An unset category takes the level of OTHER (604).
lab_kestlog set 600 0
lab_kestlog set 604 2
lab_expect unset-takes-other "2 1 0" "$(lab_kestlog get 600) $(lab_kestlog active 600 2) $(lab_kestlog active 600 3)"
lab_kestlog set 604 1

mark
lab_kestlog log 539 3 "lab-token-1"
lab_check line-logged logged "kestlog[539/3] lab_kestlog["
lab_check line-text logged "]: lab-token-1"
lab_kestlog log 539 1 'first\nsecond'
lab_check multiline-split sh -c "dmesg | grep -q ']: first\$' && dmesg | grep -q ']: second\$'"
lab_kestlog long 539 900
n=$(since_mark | sed -n 's/.*]: long:\(x*\)\[\.\.\.\]$/\1/p' | tr -d '\n' | wc -c)
lab_expect truncated-line 858 "$n"

# The real programs log through the device, not to their terminal.
mark
out=$(imgupdater /nonexistent/rom.img 2>&1)
lab_check program-logs-to-device sh -c "dmesg | tail -n +$(( $(cat /tmp/log.mark) + 1 )) | grep -q 'kestlog\[539/1\] imgupdater\['"
case "$out" in
  *"[UPDATER-Error"*) lab_fail program-not-on-tty "$out" ;;
  *) lab_pass program-not-on-tty ;;
esac

# The modules read the same table: raise the keyboard driver's category
# from user space and its load message appears.
mark
lab_kestlog set 219 4
lab_check module-load modprobe kest_kbdrv
lab_check module-sees-level logged "kestlog[219/4] orvikkbd_init ready, retval = 0"
lab_check module-unload rmmod kest_kbdrv
lab_kestlog set 219 1

mark
lab_expect abuse "null-record=EFAULT wild-record=EFAULT header-into-hole=EFAULT text-into-hole=EFAULT overlong=EINVAL bad-category=EINVAL bad-level=EINVAL unknown-cmd=ENOTTY map-offset=EINVAL map-two-pages=EINVAL map-private=EINVAL good=0" \
  "$(lab_kestlog abuse | tr '\n' ' ' | sed 's/ $//')"
lab_check abuse-survived logged "]: lab: abuse survived"
lab_expect abuse-logged-nothing-else "" "$(since_mark | grep 'lab: ' | grep -v 'abuse survived')"

# A program's mapping holds the module; once it is gone the module unloads.
lab_kestlog hold 30 >/tmp/hold &
h=$!
lab_wait 5 grep -q mapped /tmp/hold
lab_check unload-refused-while-mapped sh -c '! rmmod kestlog 2>/dev/null'
kill $h; wait $h 2>/dev/null
rmmod kest_utils 2>/dev/null
lab_check unload rmmod kestlog
lab_check node-gone sh -c '! test -e /dev/kest/logger'
# Without the logger the client falls back to the terminal.
lab_expect fallback-no-page "no page" "$(lab_kestlog page)"
exit 0
