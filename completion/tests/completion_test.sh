#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion of tavek-tpm, run the way bash runs it (through
# bash-completion's own helpers): a table of command lines and what each
# must offer, then every command and option tavek-tpm itself lists in its
# help must be offered where it applies.
#
#   completion_test.sh COMPLETION_FILE TAVEK_TPM
set -uo pipefail
completion=$1 tool=$2
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "FAIL: bash-completion is not installed" >&2; exit 1; }
# shellcheck disable=SC1090
source "$completion"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# offered LINE: the words completion offers with the cursor at the end of LINE.
offered() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tavek_tpm tavek-tpm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# check LINE WANTED [UNWANTED]: WANTED words must all be offered, none of
# UNWANTED.
check() {
  local line=$1 want=$2 unwanted=${3:-} got word
  got=$(offered "$line")
  for word in $want; do
    grep -qxF -- "$word" <<<"$got" || fail "'$line' does not offer $word (offers: $(echo $got))"
  done
  for word in $unwanted; do
    grep -qxF -- "$word" <<<"$got" && fail "'$line' offers $word, which does not apply there"
  done
}

cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch plugin.so other.txt

check 'tavek-tpm sig' 'sign signer-create signer-public' 'seal verify'
check 'tavek-tpm ver' 'verify verify-quote' 'sign'
check 'tavek-tpm --' '--plugin --help --version'
check 'tavek-tpm --plugin ' 'plugin.so' 'other.txt'
check 'tavek-tpm --plugin plugin.so pro' 'probe'
check 'tavek-tpm sign --' '--der --help --plugin' '--raw --nonce'
check 'tavek-tpm verify-quote --' '--ak --accept-any-key --nonce --pcrs --help' '--plugin'
check 'tavek-tpm verify --' '--help' '--plugin'
check 'tavek-tpm verify-quote --pcrs ' 'other.txt plugin.so'
check 'tavek-tpm seal ' 'other.txt' 'probe seal'
check 'tavek-tpm quote --nonce ' '' 'other.txt'

# Whatever tavek-tpm lists is offered.
mapfile -t commands < <("$tool" --help | awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[ "${#commands[@]}" -ge 11 ] || fail "could not read the commands from tavek-tpm --help"
check 'tavek-tpm ' "${commands[*]}"
for command in "${commands[@]}"; do
  listed=$("$tool" "$command" --help | awk '/^options:/ { on = 1; next } on && /^  --/ { print $1 } on && /^$/ { exit }')
  # --plugin is global; which commands take it is checked above.
  check "tavek-tpm $command --" "$(grep -vxF -- --plugin <<<"$listed")"
done

[ "$failures" -eq 0 ] || exit 1
echo "completion: ${#commands[@]} commands checked"
