#!/usr/bin/env bash
# A campaign in 1, 3 and 7 shards, each shard a process of its own, merged:
# the section, the CSV, the document and the exit status are those of one run
# over all cases, byte for byte. Then what merge must refuse, each with the
# name of what is wrong; and soaks in shards merged into one accounting.
#   tests/reliability/shards_test.sh KESTREL_RELIABILITY SCRATCH_DIR
set -euo pipefail
tool=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
fail() { echo "shards_test: $*" >&2; exit 1; }
# Every command and fault (a part each), two points each: a few seconds.
campaign=(campaign --points 2 --scale 0.2)
doc() { printf '# page\n\n<!-- campaign-host:begin -->\nold\n<!-- campaign-host:end -->\n\ntail\n' >"$1"; }

doc single.doc
status=0
"$tool" "${campaign[@]}" --doc single.doc --csv single.csv >single.md 2>/dev/null || status=$?
[ $status -le 1 ] || fail "the single run failed ($status)"
grep -q '^| 6 2 | repeated, all sensors | power-on reset | 2 |' single.md || fail "the single run has no table"

for n in 1 3 7; do
  pids=()
  for k in $(seq 1 "$n"); do
    "$tool" "${campaign[@]}" --shard "$k/$n" --results "shard-$k-of-$n.json" >/dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a shard of $n failed"; done
  doc "merged-$n.doc"
  merged=0
  "$tool" merge shard-*-of-"$n".json --doc "merged-$n.doc" --csv "merged-$n.csv" >"merged-$n.md" 2>/dev/null ||
    merged=$?
  [ $merged = $status ] || fail "$n shards: merge exits $merged, the single run $status"
  for f in md csv doc; do
    cmp "single.$f" "merged-$n.$f" || fail "$n shards: the merged .$f differs from the single run's"
  done
done

# refusals: the files given, and what stderr must name
cp shard-3-of-7.json again.json
"$tool" campaign --points 2 --scale 0.25 --shard 2/7 --results other-options.json >/dev/null 2>&1
sed 's/"build": "[^"]*"/"build": "0.0.0 (git another)"/' shard-2-of-7.json >other-build.json
echo '{"kestrel-reliability": "campaign"' >broken.json
all7=(shard-1-of-7.json shard-2-of-7.json shard-3-of-7.json shard-4-of-7.json shard-5-of-7.json shard-6-of-7.json shard-7-of-7.json)
refuse() {  # expected text, files...
  local want=$1 got=0
  shift
  "$tool" merge "$@" >/dev/null 2>err.txt || got=$?
  [ $got = 2 ] || fail "merge $* exits $got, not 2"
  grep -qF -- "$want" err.txt || fail "merge $*: '$(cat err.txt)' does not say '$want'"
}
refuse "shards 2/7, 5/7 missing" shard-1-of-7.json shard-3-of-7.json shard-4-of-7.json shard-6-of-7.json shard-7-of-7.json
refuse "shard 3/7 given twice (shard-3-of-7.json and again.json)" "${all7[@]}" again.json
refuse "are of different splits" shard-1-of-3.json shard-2-of-3.json shard-3-of-7.json
refuse "were run with different options" shard-1-of-7.json other-options.json
refuse "are of different builds" shard-1-of-7.json other-build.json
refuse "broken.json: not a results file" broken.json
refuse "cannot read nowhere.json" nowhere.json

# soaks: two of half a minute each, seeds 5 and 6, as one accounting
for k in 1 2; do "$tool" soak --minutes 1 --seed 5 --shard "$k/2" --results "soak-$k.json" >/dev/null 2>&1 & done
wait
"$tool" merge soak-2.json soak-1.json >soak.md 2>/dev/null || [ $? = 1 ] || fail "the soaks' merge failed"
grep -q '^- 2 independent soaks of 0.01 h each, seeds 5 to 6, merged$' soak.md || fail "no soaks in $(cat soak.md)"
refuse "holds a soak's results, not a campaign's" shard-1-of-1.json soak-1.json
echo "shards_test: 1, 3 and 7 shards merged as the single run; 7 refusals; 2 soaks merged"
