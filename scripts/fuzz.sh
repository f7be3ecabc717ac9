#!/usr/bin/env bash
# Runs the libFuzzer targets from their checked-in seeds and dictionaries.
#   scripts/fuzz.sh check             every target has seeds under
#                                     fuzz/<area>/corpus/<target>/ and, when it
#                                     reads text, fuzz/<area>/<target>.dict;
#                                     generated seeds match their writer
#   scripts/fuzz.sh short [target...] check, then each target for
#                                     AW_FUZZ_SECONDS (default 10) on a scratch
#                                     copy of its seeds, -j of them at once
#                                     (what scripts/test.sh runs)
#   scripts/fuzz.sh run [target...]   long run of one or all targets: corpus and
#                                     findings kept in $AW_FUZZ_WORK/<target>/
#                                     (default ~/.cache/amberward-fuzz), seeded
#                                     from the checked-in seeds, dictionary used
#   scripts/fuzz.sh merge [target...] adds the long-run inputs (up to
#                                     AW_FUZZ_MERGE_MAX_BYTES, default 1024) that
#                                     reach code no seed reaches to the
#                                     checked-in seeds
#   scripts/fuzz.sh seeds             rewrites the generated (binary) seeds
# Options (after the command): -b DIR fuzz build tree (default build-fuzz,
# configured with clang and built when needed), -t SECONDS per target for run
# (default 3600), -j N targets at once for short and run (default 1), -- then more
# libFuzzer flags for run. Nothing is written into the repository except by
# merge and seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
    exit 2
}
die() {
    echo "fuzz.sh: $*" >&2
    exit 1
}

[ $# -gt 0 ] || usage
cmd=$1
shift
build="build-fuzz"
seconds=3600
parallel=1
targets=()
extra=()
while [ $# -gt 0 ]; do
    case $1 in
        -b) build=${2:?-b needs a folder}; shift 2 ;;
        -t) seconds=${2:?-t needs seconds}; shift 2 ;;
        -j) parallel=${2:?-j needs a count}; shift 2 ;;
        --) shift; extra=("$@"); break ;;
        -*) usage ;;
        *) targets+=("$1"); shift ;;
    esac
done
case $cmd in check | short | run | merge | seeds) ;; *) usage ;; esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/aw-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# ---- the build and what it declares ----

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DAW_BUILD_FUZZ=ON -DAW_BUILD_TESTS=OFF -DAW_BUILD_BENCH=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" -j "$(nproc)" 2>&1); then
    echo "$log"
    die "building $build failed"
fi
manifest=$build/fuzz/fuzz_targets.txt
[ -f "$manifest" ] || die "$build has no fuzz targets (configure it with -DAW_BUILD_FUZZ=ON)"

declare -A BIN DIR INPUT
names=()
writers=()
while IFS=$'\t' read -r kind name bin dir input; do
    case $kind in
        target) names+=("$name"); BIN[$name]=$bin; DIR[$name]=$dir; INPUT[$name]=$input ;;
        seeds) writers+=("$name"); BIN[$name]=$bin; DIR[$name]=$dir ;;
    esac
done <"$manifest"

if [ ${#targets[@]} -eq 0 ]; then
    targets=("${names[@]}")
else
    for n in "${targets[@]}"; do
        [ "${INPUT[$n]:-}" ] || die "unknown fuzz target $n (targets: ${names[*]})"
    done
fi

corpus_of() { echo "${DIR[$1]}/corpus/$1"; }
dict_of() { echo "${DIR[$1]}/$1.dict"; }
shown() { echo "${1#"$repo"/}"; }
# The libFuzzer line with the final coverage: runs, cov, ft, corpus.
summary() {
    grep -o '#[0-9]*[[:space:]]*DONE.*' "$1" | tail -1 |
        sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1 runs, \2/'
}

# ---- check: the rule every target follows ----

check() {
    local bad=0 n f rel area out d
    # A program that links the fuzzer main but was not declared.
    while IFS= read -r f; do
        n=$(basename "$f")
        [ "${BIN[$n]:-}" ] && continue
        echo "error: $n is not declared with aw_add_fuzzer(... INPUT text|binary ...)" >&2
        bad=1
    done < <(find "$build/fuzz" -type f -name 'fuzz_*' ! -name '*.*' -perm -u+x)
    for n in "${names[@]}"; do
        if [ -z "$(ls -A "$(corpus_of "$n")" 2>/dev/null)" ]; then
            echo "error: fuzz target $n has no seeds: add a few small valid inputs (from the" \
                "test fixtures or sample files) to $(shown "$(corpus_of "$n")")/" >&2
            bad=1
        fi
        if [ "${INPUT[$n]}" = text ] && [ ! -f "$(dict_of "$n")" ]; then
            echo "error: fuzz target $n reads text and has no dictionary: add" \
                "$(shown "$(dict_of "$n")") (punctuation, every key it looks up, the values" \
                "it compares)" >&2
            bad=1
        fi
    done
    # Seeds or dictionaries left behind by a renamed or removed target.
    for area in $(printf '%s\n' "${DIR[@]}" | sort -u); do
        for f in "$area"/corpus/* "$area"/*.dict; do
            [ -e "$f" ] || continue
            n=$(basename "$f" .dict)
            [ "${INPUT[$n]:-}" ] && continue
            echo "error: $(shown "$f") belongs to no fuzz target" >&2
            bad=1
        done
    done
    # Generated seeds are what their writer writes today.
    for n in "${writers[@]}"; do
        out=$scratch/seeds/$n
        "${BIN[$n]}" "$out" || die "seed writer $n failed"
        while IFS= read -r f; do
            rel=${f#"$out"/}
            d=${DIR[$n]}/corpus/$rel
            cmp -s "$f" "$d" && continue
            echo "error: $(shown "$d") is not what $n writes: run scripts/fuzz.sh seeds" >&2
            bad=1
        done < <(find "$out" -type f | sort)
    done
    [ $bad = 0 ] || die "every fuzz target needs seeds, and a dictionary when it reads text (README, Fuzzing)"
}

# libFuzzer flags shared by every run of target $1.
dict_flag() {
    local d
    d=$(dict_of "$1")
    if [ -f "$d" ]; then echo "-dict=$d"; fi
}

short_one() {
    local n=$1 copy log
    local secs=${AW_FUZZ_SECONDS:-10}
    copy=$scratch/corpus/$n
    mkdir -p "$copy"
    cp -L "$(corpus_of "$n")"/* "$copy"/
    log=${BIN[$n]}.log
    # shellcheck disable=SC2046
    if "${BIN[$n]}" -max_total_time="$secs" -artifact_prefix="${BIN[$n]}." \
        $(dict_flag "$n") "$copy" >"$log" 2>&1; then
        echo "-- $n: $(summary "$log")"
    else
        cat "$log"
        echo "-- $n: FAILED (log above; a failing input is saved as ${BIN[$n]}.<kind>-<hash>)"
        touch "$scratch/failed.$n"
    fi
}

# Short runs, -j of them at once (each target is single-threaded).
short() {
    local n failed=0
    for n in "${targets[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
        short_one "$n" &
    done
    wait
    for n in "${targets[@]}"; do [ ! -e "$scratch/failed.$n" ] || failed=1; done
    [ $failed = 0 ] || die "a fuzz target failed"
}

run_one() {
    local n=$1 dir=$work/$1
    mkdir -p "$dir/corpus"
    rm -f "$dir/failed"
    # shellcheck disable=SC2046
    if "${BIN[$n]}" -max_total_time="$seconds" -artifact_prefix="$dir/" -print_final_stats=1 \
        $(dict_flag "$n") "${extra[@]}" "$dir/corpus" "$(corpus_of "$n")" >"$dir/fuzz.log" 2>&1; then
        echo "-- $n: $(summary "$dir/fuzz.log")"
    else
        touch "$dir/failed"
        echo "-- $n: FAILED, see $dir/fuzz.log and the input saved in $dir/"
    fi
}

long_runs() {
    local n failed=0
    for n in "${targets[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
        echo "-- $n: running for $seconds s (log: $work/$n/fuzz.log)"
        run_one "$n" &
    done
    wait
    for n in "${targets[@]}"; do [ ! -e "$work/$n/failed" ] || failed=1; done
    [ $failed = 0 ] || die "a fuzz target failed"
}

merge() {
    local n src pick corpus before after
    local max=${AW_FUZZ_MERGE_MAX_BYTES:-1024}
    for n in "${targets[@]}"; do
        src=$work/$n/corpus
        if [ ! -d "$src" ]; then
            echo "-- $n: no long-run corpus in $src, skipped"
            continue
        fi
        corpus=$(corpus_of "$n")
        pick=$scratch/merge/$n
        mkdir -p "$pick"
        find "$src" -maxdepth 1 -type f -size -$((max + 1))c -exec cp {} "$pick"/ \;
        before=$(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l)
        # Edges only (no hit counts): an input is kept for code no seed reaches.
        "${BIN[$n]}" -merge=1 -use_counters=0 -artifact_prefix="$scratch/" "$corpus" "$pick" \
            >"$scratch/$n.merge.log" 2>&1 || {
            cat "$scratch/$n.merge.log"
            die "merging into $n failed"
        }
        after=$(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l)
        echo "-- $n: $((after - before)) new seed(s) in $(shown "$corpus")/"
    done
    echo "Review them (git status), keep what is worth keeping, and commit."
}

work=${AW_FUZZ_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/amberward-fuzz}
if [ "$cmd" = run ] || [ "$cmd" = merge ]; then
    mkdir -p "$work"
    work=$(cd "$work" && pwd -P)
    case $work/ in "$repo"/*) die "AW_FUZZ_WORK ($work) must be outside the repository" ;; esac
fi

case $cmd in
    check) check && echo "${#names[@]} fuzz targets have their seeds and dictionaries" ;;
    short) check && short ;;
    run) long_runs ;;
    merge) merge ;;
    seeds)
        for n in "${writers[@]}"; do
            "${BIN[$n]}" "${DIR[$n]}/corpus" || die "seed writer $n failed"
            echo "-- $n: seeds written under $(shown "${DIR[$n]}/corpus")/"
        done
        ;;
esac
