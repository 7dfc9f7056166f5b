// SPDX-License-Identifier: Apache-2.0
#pragma once
// The attestation commands that are not the attestation key's own, each in
// a file of its own; attestation_commands() lists them after ak-create,
// ak-public and quote.
#include "cli.hpp"

namespace tavek::host {

Command verify_quote_command();  // commands_verify_quote.cpp: needs no TPM
Command ek_cert_command();       // commands_ek_cert.cpp

}  // namespace tavek::host
