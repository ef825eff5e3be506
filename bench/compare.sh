# Sourced by the whole-process benchmarks: alternating timed runs and their medians.
# Before `compare`, set: runs (how many of each), tmp (a scratch folder), and optionally
# pin (a command prefix such as "taskset -c 0", as an array) and name_width.

# Microseconds of one whole run of "$@", output thrown away.
once() {
  local start end
  start=$(date +%s%N)
  "${pin[@]}" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

# Milliseconds, two decimals, of the median of the microsecond figures on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] / 1000 }'; }

# compare NAME -- A... -- B...: alternating runs after one of each unmeasured, medians and
# their ratio on one line.
compare() {
  local name=$1; shift; shift
  local x=() y=()
  while [ "$1" != "--" ]; do x+=("$1"); shift; done
  shift
  y=("$@")
  once "${x[@]}" >/dev/null; once "${y[@]}" >/dev/null
  : >"$tmp/x"; : >"$tmp/y"
  for _ in $(seq "$runs"); do
    once "${x[@]}" >>"$tmp/x"
    once "${y[@]}" >>"$tmp/y"
  done
  local mx my
  mx=$(median <"$tmp/x"); my=$(median <"$tmp/y")
  printf "%-${name_width:-34}s %8s ms %8s ms %7sx\n" "$name" "$mx" "$my" \
    "$(awk -v a="$mx" -v b="$my" 'BEGIN { printf "%.2f", a / b }')"
}
