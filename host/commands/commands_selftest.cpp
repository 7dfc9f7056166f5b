// SPDX-License-Identifier: Apache-2.0
// tavek-tpm selftest: the first thing to run on a new machine. It checks
// the device node, loads the plug-in, probes, then runs every operation
// once and checks each result the way a relying party would.
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/device_node.hpp"
#include "backend/openssl_ptr.hpp"
#include "commands.hpp"
#include "diagnosis/hints.hpp"
#include "diagnosis/loaded_handles.hpp"
#include "diagnosis/selftest.hpp"
#include "failure.hpp"
#include "formats/ec_keys.hpp"
#include "formats/json.hpp"
#include "formats/quote_check.hpp"
#include "formats/quote_parse.hpp"

namespace tavek::host {

// Returns nullopt when the quote passes, otherwise the text of the first check that failed. The
// key comes from ak_point, which the caller got from the plug-in separately, and not from the
// public key field inside the quote. A quote signed by some other key therefore fails even if it
// carries that key along.
std::optional<std::string> selftest_quote_failure(std::span<const std::uint8_t> result,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> ak_point) {
    const auto fields = parse_quote(result);
    if (!fields) {
        return "not a quote result: " + fields.error();
    }
    const PkeyPtr key = key_from_point(ak_point);
    if (!key) {
        return std::string("the attestation key's public key is not a P-256 point");
    }
    // Only success or the error text matters here; the facts are dropped, whereas verify-quote
    // prints them.
    const auto facts = check_quote(*fields, nonce, key.get());
    if (!facts) {
        return facts.error();
    }
    return std::nullopt;
}

namespace {

// What one step found: nullopt reason means it passed.
struct Finding {
    // Presence decides, not content: even an empty string in here makes the step fail.
    std::optional<std::string> failure;
    // Shown as the reason of the step, but only when there is no failure text to show instead.
    std::string note;
    std::string hint;
};

Finding passed(std::string note = {}) { return {std::nullopt, std::move(note), {}}; }

// A plug-in call that returned -1: its reason and hint, as the commands
// print them.
Finding plugin_failed(const std::string& function) {
    // Read once and used twice, for the message and for the hint lookup. An empty reason falls
    // back to the function name plus "failed", and the hint may still be empty.
    const std::string event = last_plugin_reason();
    Finding finding;
    finding.failure = event.empty() ? function + " failed" : event_message(event);
    finding.hint = hint_for({function, event}).value_or("");
    return finding;
}

// Runs one step and turns its outcome into a report row. A Failure thrown by the body becomes a
// failed step, so the steps after it still get their turn; exceptions of other types pass through.
StepResult timed(const std::string& name, const std::function<Finding()>& body) {
    const auto start = std::chrono::steady_clock::now();
    Finding finding;
    try {
        finding = body();
    } catch (const Failure& failure) {
        // When body throws, the assignment to finding never happened, so note and hint are still
        // empty and only the failure text is set.
        finding.failure = failure.what();
    }
    StepResult result;
    result.step = name;
    // The cast drops fractions, so a step that took 1.9 ms is reported as 1 and one below a
    // millisecond as 0.
    result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    result.outcome = finding.failure ? StepResult::Outcome::failed : StepResult::Outcome::passed;
    result.reason = finding.failure.value_or(finding.note);
    result.hint = finding.hint;
    return result;
}

// The node the plug-in will use exists and opens for reading and writing.
Finding check_device() {
    NodeState state = look_at_nodes({});
    // Both fields hold errno values, with 0 for no error. The open is tried only when the look at
    // the nodes found nothing wrong, so an error found earlier is kept.
    if (state.stat_error == 0 && state.open_error == 0) {
        // The selftest talks to the TPM anyway: it tries the open itself.
        const int fd = ::open(state.node, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, before another call can overwrite errno. Storing it in state lets
            // node_hint and the message below treat it like an error found by look_at_nodes.
            state.open_error = errno;
        } else {
            ::close(fd);
        }
    }
    // Has to come after the trial open, because the hint is worked out from state, including an
    // open_error set just above.
    const std::string hint = node_hint(state).value_or("");
    // Handled apart from other stat errors: with no node present the message names no path.
    if (state.stat_error == ENOENT) {
        return {std::string("no TPM device node"), {}, hint};
    }
    if (state.stat_error != 0) {
        return {std::string("cannot look at ") + state.node + ": " + std::strerror(state.stat_error), {}, hint};
    }
    if (state.open_error != 0) {
        return {
            "cannot open " + describe_node(state.node, state.st) + ": " + std::strerror(state.open_error), {}, hint};
    }
    std::string note = describe_node(state.node, state.st) + " opens";
    // Without a resource manager what programs leave loaded stays, and a
    // TPM holds only a few: the count shows how close it is to full.
    if (std::string_view(state.node) == tpm_node) {
        // A count that cannot be taken only leaves the note shorter; the device step still passes.
        if (const std::optional<LoadedHandles> loaded = count_loaded(state.node)) {
            note += "; " + describe_loaded(*loaded);
        }
    }
    return passed(note);
}

// Gives the steps fresh input on each run, so a fixed or left-over answer from the plug-in does
// not match by accident.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        exit_with_failure("no random bytes available");
    }
    return bytes;
}

Finding check_sealing(const Plugin& plugin) {
    const auto secret = random_bytes(32);
    const auto blob = plugin.seal(secret);
    if (!blob) {
        return plugin_failed("tavek_tpm_seal");
    }
    const auto back = plugin.unseal(*blob);
    if (!back) {
        return plugin_failed("tavek_tpm_unseal");
    }
    // The form with four iterators compares lengths too. If 31 of the 32 bytes came back, all of
    // them correct, the step would still fail.
    if (!std::equal(back->begin(), back->end(), secret.begin(), secret.end())) {
        return {std::string("the unsealed secret differs from the sealed one"), {}, {}};
    }
    return passed("32 bytes sealed and unsealed");
}

// Ties three plug-in calls together: the signature made with the blob has to verify under the
// public key reported for the same blob. OpenSSL does the verification, so the plug-in does not
// judge its own result.
Finding check_signing(const Plugin& plugin) {
    const auto blob = plugin.signer_create();
    if (!blob) {
        return plugin_failed("tavek_tpm_signer_create");
    }
    const auto point = plugin.signer_public(*blob);
    if (!point) {
        return plugin_failed("tavek_tpm_signer_public");
    }
    const PkeyPtr key = key_from_point(*point);
    if (!key) {
        return {std::string("the signer's public key is not a P-256 point"), {}, {}};
    }
    const auto message = random_bytes(48);
    const auto signature = plugin.signer_sign(*blob, message);
    if (!signature) {
        return plugin_failed("tavek_tpm_signer_sign");
    }
    if (!verify_signature(key.get(), message, *signature)) {
        return {std::string("OpenSSL does not verify the signature"), {}, {}};
    }
    return passed("signature verified by OpenSSL");
}

// Creates an attestation key, reads its public point and has it quote a fresh nonce. The same
// nonce and point go into the check, which ties the result to this key and this run.
Finding check_attestation(const Plugin& plugin) {
    const auto blob = plugin.ak_create();
    if (!blob) {
        return plugin_failed("tavek_tpm_ak_create");
    }
    // signer_public is used for attestation key blobs as well as signer blobs; the signer-public
    // command accepts both kinds too.
    const auto point = plugin.signer_public(*blob);
    if (!point) {
        return plugin_failed("tavek_tpm_signer_public");
    }
    const auto nonce = random_bytes(32);
    const auto result = plugin.quote(*blob, nonce);
    if (!result) {
        return plugin_failed("tavek_tpm_quote");
    }
    if (auto failure = selftest_quote_failure(*result, nonce, *point)) {
        return {std::move(failure), {}, {}};
    }
    return passed("quote verified against the key and nonce");
}

// Passes when the stored bytes begin with a certificate that parses. Bytes after it are ignored,
// since the step does not look at how far p moved, and neither the issuer nor the validity dates
// are examined.
Finding check_ek_certificate(const Plugin& plugin) {
    const auto stored = plugin.ek_certificate();
    if (!stored) {
        return plugin_failed("tavek_tpm_ek_certificate");
    }
    const unsigned char* p = stored->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(stored->size())));
    if (!cert) {
        return {std::string("NV index 0x01C0000A does not hold a DER X.509 certificate"), {}, {}};
    }
    return passed("X.509 certificate parsed");
}

int selftest(Invocation& call) {
    SelftestReport report;
    const bool json = call.flag("--json");
    // The table is printed a row at a time, so the steps that passed are
    // on the terminal even if the plug-in ends the process in a later one.
    if (!json) {
        std::fputs(selftest_header().c_str(), stdout);
    }
    // Every step goes through here, so the printed table and the report hold the same rows in the
    // same order. The row is printed first because the result is moved into the report afterwards.
    const auto add = [&](StepResult result) {
        if (!json) {
            std::fputs(selftest_row(result).c_str(), stdout);
            std::fflush(stdout);
        }
        report.steps.push_back(std::move(result));
    };
    add(timed("device", check_device));
    // Stays null if loading the plug-in throws inside the next step. The probe is then left out,
    // and usable remains false so that the operations are skipped.
    const Plugin* plugin = nullptr;
    add(timed("plug-in", [&] {
        // Set before path and version are read, so a Failure from either of those would not keep
        // the probe from running.
        plugin = &call.plugin();
        report.plugin_path = plugin->path();
        report.interface_version = plugin->interface_version();
        return passed(plugin->path());
    }));
    bool usable = false;
    if (plugin != nullptr) {
        add(timed("probe", [&] {
            // Written from inside the lambda and read by the loop below: this one answer decides
            // whether the four operations run.
            usable = plugin->available();
            if (!usable) {
                // Called for its hint; the failure text is then replaced, so that an empty reason
                // reads "no usable TPM" and not "tavek_tpm_available failed".
                Finding finding = plugin_failed("tavek_tpm_available");
                const std::string event = last_plugin_reason();
                finding.failure = event.empty() ? std::string("no usable TPM") : event_message(event);
                return finding;
            }
            return passed("TPM available");
        }));
    }
    // Run in this order. An operation that fails does not stop the ones after it, since each check
    // creates or reads what it needs by itself.
    const std::pair<const char*, Finding (*)(const Plugin&)> operations[] = {
        {"seal-unseal", check_sealing},
        {"sign", check_signing},
        {"quote", check_attestation},
        {"ek-cert", check_ek_certificate},
    };
    for (const auto& [name, check] : operations) {
        // Skipped operations still get a row. If the plug-in does not load, the report has six
        // rows: device, plug-in and four skipped ones. If only the probe fails, it has seven.
        if (!usable) {
            add({name, StepResult::Outcome::skipped, 0, "no usable TPM", {}});
            continue;
        }
        // The init-capture gives the lambda its own copy of the function pointer, because C++17
        // does not let a lambda capture a structured binding. Dereferencing plugin is valid here,
        // as usable becomes true only through a non-null plugin.
        add(timed(name, [&, run = check] { return run(*plugin); }));
    }
    // In JSON mode this is the first output, so standard output holds one document. In table mode
    // the rows are already out and only the footer is left.
    const std::string text = json ? selftest_json(report) : selftest_footer(report);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // Tested only after the report has been written and flushed, so a failed run still shows all
    // its rows.
    if (!report.passed()) {
        exit_with_failure("not every step passed");
    }
    return exit_ok;
}

}  // namespace

std::vector<Command> selftest_commands() {
    return {
        {"selftest",
         "",
         0,
         0,
         "Check this machine's TPM and the plug-in: run every operation once.",
         "Checks that the TPM device node exists and opens, loads the plug-in, probes\n"
         "the TPM, then runs every operation once and checks its result: a seal and\n"
         "unseal round trip compares the secret, OpenSSL verifies a signer key's\n"
         "signature, a quote by a new attestation key is verified against that key and\n"
         "the nonce, and the EK certificate is read and parsed. Prints one line per\n"
         "step (result, time in milliseconds, reason), or with --json the same as JSON\n"
         "for a bug report. Needs no root when the device node lets the user in.\n"
         "Exits 0 only when every step passed.",
         {{"--json", "", "print the results as JSON"}},
         selftest},
    };
}

}  // namespace tavek::host
