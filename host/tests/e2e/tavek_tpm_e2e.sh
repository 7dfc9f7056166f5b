#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End to end test of tavek-tpm against the software TPM. Runs inside the
# harness (testing/software-tpm/run), which puts a TPM behind /dev/tpmrm0
# and names its provisioned material in TAVEK_TPM_* variables.
#
#   tavek_tpm_e2e.sh TAVEK_TPM PLUGIN FAKE_PLUGIN GROUP [FOREIGN_DIR] [CASE...]
#
# PLUGIN is the diagnostic plug-in; the silent one lies beside it.
#
# Every case is a function case_NAME, named by what it checks, that makes
# what it needs in a directory of its own and runs in a subshell of its own:
# no case reads what another left. The table at the end puts each case in a
# group, one harness layout each; GROUP runs one group (or, for "main", every
# main.* group), and CASE... only the cases named. The summary names every
# case that failed.
#
# The cases are in tavek_tpm/, a file for each group (the groups of a TPM
# in a given state share tpm_states.sh), over the helpers of
# tavek_tpm/helpers.sh; this file reads the arguments, holds the table and
# runs it.
#
# GROUP main.*:       every subcommand's main path on a working TPM, and the
#                     bad-input table (FOREIGN_DIR: blobs of another TPM)
# GROUP make-foreign: write blobs made on this TPM into FOREIGN_DIR, so that
#                     a later run (another TPM) can offer them as foreign
# GROUP no-tpm:       no device node at all
# GROUP denied:       /dev/tpmrm0 refuses every open
# GROUP owner-auth:   the owner hierarchy has a password
# GROUP lockout:      the TPM is in dictionary-attack lockout
# GROUP no-ek-cert:   no certificate at NV 0x01C0000A (none at all, or an RSA
#                     one at 0x01C00002 only)
# GROUP ek-padded:    the certificate is followed by padding in NV
# GROUP help:         every command's help, and a plug-in that ends the
#                     process or gets a signal (no TPM needed)
# GROUP interrupted:  every writing command killed at random points
#                     (TAVEK_KILL_RUNS runs per command, 100 by default)
set -uo pipefail

tool=$1 plugin=$2 fake_plugin=$3 group=$4 foreign=${5:-}
shift $(($# < 5 ? $# : 5))
only_cases=("$@")
silent_plugin=$(dirname "$plugin")/libtavek_tpm_plugin.so
fatal_plugin=$(dirname "$fake_plugin")/fake_plugin_fatal.so
quiet_plugin=$(dirname "$fake_plugin")/fake_plugin_silent.so
cases_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/tavek_tpm" && pwd) || exit
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit

# The helpers, then the cases by group (tavek_tpm/: one file a group).
# shellcheck source=tavek_tpm/helpers.sh
. "$cases_dir/helpers.sh"
# shellcheck source=tavek_tpm/tpm_states.sh
. "$cases_dir/tpm_states.sh"
# shellcheck source=tavek_tpm/help.sh
. "$cases_dir/help.sh"
# shellcheck source=tavek_tpm/basics.sh
. "$cases_dir/basics.sh"
# shellcheck source=tavek_tpm/attestation.sh
. "$cases_dir/attestation.sh"
# shellcheck source=tavek_tpm/diagnosis.sh
. "$cases_dir/diagnosis.sh"
# shellcheck source=tavek_tpm/tools.sh
. "$cases_dir/tools.sh"
# shellcheck source=tavek_tpm/outputs.sh
. "$cases_dir/outputs.sh"
# shellcheck source=tavek_tpm/interrupted.sh
. "$cases_dir/interrupted.sh"
# shellcheck source=tavek_tpm/bad_input.sh
. "$cases_dir/bad_input.sh"

# --- the table ------------------------------------------------------------------
# Every row: group, case. A group runs in one harness layout (see the top).
table=(
  "no-tpm no_tpm_probe_and_seal"
  "no-tpm no_tpm_selftest_says_why"
  "denied denied_hints"
  "owner-auth owner_password_hint"
  "lockout lockout_hints_and_reset"
  "no-ek-cert ek_cert_not_provisioned"
  "ek-padded ek_cert_padding_dropped"
  "help help_every_command"
  "help fatal_plugin_last_words"
  "help not_dumpable_from_start"
  "help twin_hint_only_for_silent"
  "help tss2_log_warnings"
  "help signal_during_call"
  "main.basics probe_and_help"
  "main.basics seal_unseal_sizes"
  "main.basics sign_and_verify"
  "main.basics ek_cert_as_stored"
  "main.basics build_tree_and_version"
  "main.basics unsealed_secret_modes"
  "main.basics selftest_passes"
  "main.attestation quote_and_verify"
  "main.attestation forged_quotes"
  "main.attestation ak_public_tpm_copy_differs"
  "main.attestation quote_nonces"
  "main.diagnosis plugin_reason_and_hint"
  "main.diagnosis failure_mode_and_self_test"
  "main.diagnosis silent_plugin_names_twin"
  "main.diagnosis tss2_log_lines"
  "main.tools blob_export_to_tpm2_tools"
  "main.tools blob_import_from_tpm2_create"
  "main.tools import_keeps_the_promise"
  "main.tools blob_export_pair_whole"
  "main.outputs output_targets"
  "main.outputs unwritable_directory_as_user"
  "main.outputs blob_planted_before_rename"
  "main.outputs output_edges"
  "interrupted interrupted_outputs"
  "main.bad_input bad_input_table"
  "main.bad_input endless_standard_input"
  "main.bad_input wrong_kind_refused_before_tpm"
)

# run_case NAME: the case in a fresh directory and subshell; its counts come
# back through a file.
failed_cases=()
ran=0
run_case() {
  local name=$1 case_checks case_failures
  mkdir "$work/case.$name"
  (
    cd "$work/case.$name" || exit 2
    checks=0 failures=0
    # A row whose case no file defines fails: it would check nothing.
    if declare -F "case_$name" >/dev/null; then "case_$name"; else fail_check "no function case_$name"; fi
    echo "$checks $failures" >"$work/.counts"
  )
  read -r case_checks case_failures <"$work/.counts" 2>/dev/null || case_checks=0 case_failures=1
  rm -f "$work/.counts"
  checks=$((checks + case_checks)) failures=$((failures + case_failures)) ran=$((ran + 1))
  if [ "$case_failures" -eq 0 ]; then
    echo "ok   $name ($case_checks checks)"
  else
    echo "FAIL $name ($case_failures of $case_checks checks failed)"
    failed_cases+=("$name")
  fi
}

if [ "$group" = make-foreign ]; then
  mkdir -p "$foreign"
  head -c 16 /dev/urandom >secret
  tpm seal --force secret "$foreign/sealed.blob" >/dev/null &&
    tpm signer-create --force "$foreign/signer.blob" >/dev/null &&
    tpm ak-create --force "$foreign/ak.blob" >/dev/null
  exit $?
fi

for row in "${table[@]}"; do
  read -r row_group name <<<"$row"
  [ "$row_group" = "$group" ] || { [ "$group" = main ] && [[ $row_group == main.* ]]; } || continue
  if [ "${#only_cases[@]}" -gt 0 ] && [[ " ${only_cases[*]} " != *" $name "* ]]; then
    continue
  fi
  run_case "$name"
done
if [ "$ran" -eq 0 ]; then
  echo "no case in group '$group'${only_cases[*]:+ named ${only_cases[*]}}" >&2
  exit 2
fi
echo "$ran cases, $checks checks, $failures failed${failed_cases[*]:+; failed cases: ${failed_cases[*]}}"
[ "$failures" -eq 0 ]
