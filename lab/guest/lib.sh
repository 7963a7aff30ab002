# Helpers for the guest side of a check group; sourced by its *.sh scripts
# (". /lab/lib.sh"). Every result is one line on the results port:
#   @@LAB GROUP PASS CHECK
#   @@LAB GROUP FAIL CHECK: DETAIL
# A check name is one word ([A-Za-z0-9_.-]); DETAIL is free text on one line.

lab_pass() { echo "@@LAB $LAB_GROUP PASS $1" >&3; echo "@@LAB $LAB_GROUP PASS $1"; }
lab_fail() {
  local n=$1; shift
  local d=$(printf '%s' "$*" | tr '\n' '|' | cut -c1-1500)
  echo "@@LAB $LAB_GROUP FAIL $n: $d" >&3; echo "@@LAB $LAB_GROUP FAIL $n: $d"
  : >/tmp/lab-failed
}
# lab_check NAME CMD...: PASS when CMD succeeds, FAIL with its output otherwise.
lab_check() {
  local n=$1 out; shift
  if out=$("$@" 2>&1); then lab_pass "$n"; else lab_fail "$n" "$* -> $out"; fi
}
# lab_expect NAME WANTED GOT: PASS when the two texts are equal.
lab_expect() {
  if [ "$2" = "$3" ]; then lab_pass "$1"; else lab_fail "$1" "wanted [$2] got [$3]"; fi
}
# lab_port NAME: the guest device of a port the group's lab.conf declared.
lab_port() { awk -v n="$1" '$1 == n { print $2 }' /lab/ports; }
# lab_wait SECONDS CMD...: polls CMD every 50 ms until it succeeds.
lab_wait() {
  local t=$(( $1 * 20 )); shift
  while [ $t -gt 0 ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; t=$((t - 1)); done
  return 1
}
