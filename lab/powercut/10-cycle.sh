[ -n "$BASH_VERSION" ] || exec bash "$0" "$@"
# One boot of the power-cut series (driven by lab/powercut.py). The kernel
# command line says what the previous boot was doing when the VM was killed:
#   lab.pc=fresh                 a new flash: attach, make the volumes, install a
#   lab.pc=N,M,OLD,NEW[,final]   cut N: the marker named set M holding image OLD,
#                                an update with image NEW (into the other set)
#                                was running
# This boot judges what the boot loader would boot now, then starts the next
# update and tells the host (CUT-READY) so that it can cut the power; with
# "final" it lets the update finish and checks the result instead.
. /lab/lib.sh
. /lab/checks/updater/flash.sh
set -u
img=/lab/disk/images
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p" | tail -1; }
pc=$(arg lab.pc)
modprobe lab_pnand
flash_nodes
lab_wait 10 test -e /dev/mtd2 || { lab_fail flash "lab_pnand gave no mtd2: $(dmesg | tail -5)"; exit 0; }
# which image set N holds ("a", "b"), by its script and kernel volumes
set_holds() {
  local s=$(( ($1 - 1) * 2 )) k=$(( ($1 - 1) * 2 + 1 )) i
  for i in a b; do
    [ "$(vol_is $s $i.script) $(vol_is $k $i.kernel)" = "ok ok" ] && { echo $i; return; }
  done
  echo "neither($(vol_state $s),$(vol_state $k))"
}
rootfs_holds() {
  local i
  for i in a b; do [ "$(vol_is 4 $i.rootfs)" = ok ] && { echo $i; return; }; done
  vol_state 4
}

if [ "$pc" = fresh ]; then
  lab_expect bad-blocks "mtd1:1 mtd2:64" \
    "$(for m in 0 1 2; do for b in $(labflash bad /dev/mtd$m); do echo -n "mtd$m:$b "; done; done | xargs)"
  ubi_format_phone || exit 0
  t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
  imgupdater $img/a.img >/dev/null 2>&1; rc=$?
  t1=$(cut -d' ' -f1 /proc/uptime | tr -d .)
  lab_expect install-a "0 2 a" "$rc $(labflash marker /dev/mtd1) $(set_holds 2)"
  echo "@@LAB powercut UPDATE-TIME $(( (t1 - t0) * 10 ))" >&3
  m=2; cur=a
else
  IFS=, read -r n oldm old new final <<<"$pc"
  modprobe ubi
  if ! out=$(ubiattach -m 2 2>&1); then
    lab_fail "cut-$n-attach" "$out $(dmesg | grep -i ubi | tail -5)"; exit 0
  fi
  flash_nodes
  m=$(labflash marker /dev/mtd1)
  other=$(( 3 - oldm ))
  if [ "$m" = "$oldm" ]; then
    # still the old set: it must be intact; the shared root file system may
    # be anything the update had got to
    h=$(set_holds "$m")
    if [ "$h" = "$old" ]; then lab_pass "cut-$n-boots-old-set-$m (rootfs: $(rootfs_holds))"
    else lab_fail "cut-$n" "marker $m (old) but set $m holds $h, wanted $old"; fi
  elif [ "$m" = "$other" ]; then
    got="$(set_holds "$m") $(rootfs_holds)"
    if [ "$got" = "$new $new" ]; then lab_pass "cut-$n-boots-new-set-$m"
    else lab_fail "cut-$n" "marker $m (new) but set/rootfs hold $got, wanted $new $new"; fi
  else
    lab_fail "cut-$n" "marker reads '$m' (was $oldm)"
  fi
  cur=$(set_holds "$m")
  case $cur in a|b) ;; *) exit 0 ;; esac
fi

next=a; [ "$cur" = a ] && next=b
if [ "${final:-}" = final ]; then
  imgupdater $img/$next.img >/tmp/final.out 2>&1; rc=$?
  lab_expect final-update "0 $(( 3 - m )) $next $next" "$rc $(labflash marker /dev/mtd1) $(set_holds $(( 3 - m ))) $(rootfs_holds)"
  ubidetach -m 2 >/dev/null && ubiattach -m 2 >/dev/null && flash_nodes
  lab_expect final-reattach "$(( 3 - m )) $next $next" "$(labflash marker /dev/mtd1) $(set_holds $(( 3 - m ))) $(rootfs_holds)"
  exit 0
fi
echo "@@LAB powercut CUT-READY $m $cur $next" >&3
t0=$(cut -d' ' -f1 /proc/uptime | tr -d .)
imgupdater $img/$next.img >/dev/null 2>&1; rc=$?
t1=$(cut -d' ' -f1 /proc/uptime | tr -d .)
echo "@@LAB powercut UPDATE-DONE $rc $(( (t1 - t0) * 10 ))" >&3
sleep 1000     # the host cuts the power
