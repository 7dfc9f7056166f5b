# shellcheck shell=bash
# SPDX-License-Identifier: Apache-2.0
# The cases of the group "interrupted": every writing command killed at random points.
# Sourced by ../tavek_tpm_e2e.sh after helpers.sh, whose names these use.
# shellcheck disable=SC2154

# Every writing command, killed at random points by SIGKILL, SIGINT, SIGTERM,
# SIGHUP and SIGQUIT in turn, TAVEK_KILL_RUNS times each (100 unless set), in every
# other round of five over outputs that exist (replaced with --force where
# the command needs it): what it leaves is its complete output, the old
# file or nothing, both files of a pair from the same run, and no other file
# (a secret least of all). SIGKILL alone cannot be held: one that lands in
# the single system call between the two names of a pair, or between the
# second name of a replacing commit and its rename, leaves half a pair or
# that name. Such ends are counted and may be at most 2 % of the SIGKILL
# runs (a new file named from the start, for one, leaves half of them).
case_interrupted_outputs() {
  needs sealed32 signer ak exported_signer msg
  local runs=${TAVEK_KILL_RUNS:-100}
  ulimit -c 0 # SIGQUIT: no core of a process that holds a secret
  writers=(
    "seal|seal FORCE secret32 k/out|out|size"
    "unseal|unseal sealed32.blob k/out|out|same"
    "signer-create|signer-create FORCE k/out|out|size"
    "signer-public|signer-public signer.blob k/out|out|same"
    "sign|sign signer.blob msg k/out|out|size"
    "ak-create|ak-create FORCE k/out|out|size"
    "ak-public|ak-public ak.blob k/out|out|same"
    "quote|quote --nonce $nonce ak.blob k/out|out|size"
    "ek-cert|ek-cert k/out|out|same"
    "blob-import|blob-import FORCE exported_signer/pub.bin exported_signer/priv.bin k/out|out|same"
    "blob-export|blob-export FORCE signer.blob k|pub.bin priv.bin|same"
  )
  local signals=(KILL INT TERM HUP QUIT) total=0 leftovers=0 partial=0 killed=0 sigkills=0 sigkill_ends=0
  for row in "${writers[@]}"; do
    IFS='|' read -r command args outputs compare <<<"$row"
    # A run to the end: what a complete output is, and how long one takes.
    rm -rf k reference && mkdir k
    local start end
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    tpm ${args//FORCE/} >/dev/null 2>&1 || fail_check "interrupted_$command: the reference run failed"
    end=$(date +%s%N)
    mv k reference
    local span=$(((end - start) / 1000 + 2000)) i
    for ((i = 0; i < runs; i++)); do
      local signal=${signals[$((i % 5))]} existing=$((i / 5 % 2)) file
      rm -rf k && mkdir k
      if [ "$existing" -eq 1 ]; then
        for file in $outputs; do echo old >"k/$file"; done
      fi
      local cmd=${args//FORCE/$([ "$existing" -eq 1 ] && echo --force)}
      # shellcheck disable=SC2086
      env --default-signal "$tool" --plugin "$plugin" $cmd >/dev/null 2>&1 &
      local pid=$!
      local delay=$(((RANDOM * 32768 + RANDOM) % (span + 1)))
      sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
      kill -s "$signal" "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      local rc=$? new=0 old=0 faults=()
      total=$((total + 1))
      [ "$signal" = KILL ] && sigkills=$((sigkills + 1))
      [ "$rc" -ne 0 ] && killed=$((killed + 1))
      while IFS= read -r file; do
        if [[ " $outputs " != *" $file "* ]]; then
          leftovers=$((leftovers + 1))
          faults+=("left k/$file")
          continue
        fi
        if [ "$existing" -eq 1 ] && [ "$(cat "k/$file")" = old ]; then
          old=$((old + 1))
          continue
        fi
        new=$((new + 1))
        if [ "$compare" = same ]; then
          cmp -s "k/$file" "reference/$file" || fail_check "interrupted_$command by SIG$signal: k/$file is not complete"
        else
          [ "$(stat -c %s "k/$file")" = "$(stat -c %s "reference/$file")" ] ||
            fail_check "interrupted_$command by SIG$signal: k/$file has $(stat -c %s "k/$file") bytes"
        fi
      done < <(find k -mindepth 1 -maxdepth 1 -printf '%f\n')
      if [ "$new" -ne 0 ] && [ "$new" -ne "$(echo "$outputs" | wc -w)" ]; then
        partial=$((partial + 1))
        faults+=("a partial pair ($new new, $old old): $(ls -A k | tr '\n' ' ')")
      fi
      if [ "${#faults[@]}" -gt 0 ]; then
        if [ "$signal" = KILL ]; then
          sigkill_ends=$((sigkill_ends + 1))
          echo "note: interrupted_$command by SIGKILL: ${faults[*]}"
        else
          fail_check "interrupted_$command by SIG$signal: ${faults[*]}"
        fi
      fi
    done
    rm -rf k reference
  done
  checks=$((checks + total + 1))
  echo "interrupted: $total runs ($killed ended by the signal), $leftovers files left behind, $partial partial pairs;" \
    "$sigkill_ends of $sigkills SIGKILL runs left either"
  [ $((sigkill_ends * 50)) -le "$sigkills" ] || fail_check "interrupted: $sigkill_ends of $sigkills SIGKILL runs left files or half a pair"
}
