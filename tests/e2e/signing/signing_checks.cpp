/*
 * Runs the signer calls on raw pointers and collects status, output bytes and logged events into a
 * Call. Both calls go through one template that installs the sink and frees the output. The blob
 * splitter yields a public area, from which the coordinates can be joined into an uncompressed
 * point. The device helpers read the harness's records; activity is a running total, so the effect
 * of one call is the difference between two readings.
 */
#include "signing_checks.hpp"

#include <tss2/tss2_mu.h>

#include "client/tavek_swtpm_client.h"

namespace tavek::testing {
namespace {

template <class Invoke>
Call captured(Invoke&& invoke) {
    CaptureSink sink;
    Call call;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    call.status = invoke(&out, &size);
    // On failure `out` is neither read nor freed, so `bytes` stays empty.
    if (call.status == 0) {
        call.bytes.assign(out, out + size);
        tavek_tpm_free(out, size);
    }
    call.events = sink.take();
    return call;
}

}  // namespace

Call signer_public_raw(const std::uint8_t* blob, std::size_t blob_len) {
    return captured([&](auto out, auto size) { return tavek_tpm_signer_public(blob, blob_len, out, size); });
}

Call signer_sign_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* msg, std::size_t msg_len) {
    return captured(
        [&](auto out, auto size) { return tavek_tpm_signer_sign(blob, blob_len, msg, msg_len, out, size); });
}

std::optional<SignerBlobParts> split_signer_blob(const Bytes& blob) {
    if (blob.size() < 4) {
        return std::nullopt;
    }
    SignerBlobParts parts;
    // Each byte is widened before its shift, as a plain `blob[3] << 24` would work on a signed
    // int. Bytes 20 01 00 00 (hex) give 288, so the blob needs at least 292 bytes.
    parts.private_length = std::uint32_t{blob[0]} | std::uint32_t{blob[1]} << 8 | std::uint32_t{blob[2]} << 16 |
                           std::uint32_t{blob[3]} << 24;
    if (blob.size() - 4 < parts.private_length) {
        return std::nullopt;
    }
    const auto private_end = blob.begin() + 4 + static_cast<std::ptrdiff_t>(parts.private_length);
    parts.private_part.assign(blob.begin() + 4, private_end);
    parts.public_bytes.assign(private_end, blob.end());
    // Bytes left over after the public area are accepted here; they show as `public_consumed`
    // being smaller than `public_bytes.size()`.
    if (Tss2_MU_TPMT_PUBLIC_Unmarshal(parts.public_bytes.data(), parts.public_bytes.size(), &parts.public_consumed,
                                      &parts.public_area) != TSS2_RC_SUCCESS) {
        return std::nullopt;
    }
    return parts;
}

Bytes sec1_point(const TPMT_PUBLIC& area) {
    Bytes point{0x04};
    const TPM2B_ECC_PARAMETER& x = area.unique.ecc.x;
    const TPM2B_ECC_PARAMETER& y = area.unique.ecc.y;
    point.insert(point.end(), x.buffer, x.buffer + x.size);
    point.insert(point.end(), y.buffer, y.buffer + y.size);
    return point;
}

Bytes message_of_size(std::size_t size) {
    Bytes message(size);
    std::uint32_t state = 0x12345678;
    for (auto& byte : message) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of a generator modulo 2^32 repeat quickly.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return message;
}

DeviceActivity device_activity() {
    if (!swtpm::harness_available()) {
        return {};
    }
    DeviceActivity activity;
    for (swtpm::Node node : {swtpm::Node::tpmrm0, swtpm::Node::tpm0}) {
        const swtpm::NodeStats stats = swtpm::node_stats(node);
        // Denied opens count too, so an attempt that never got the device still changes the total.
        activity.opens += stats.opens + stats.denied_opens;
        activity.commands += stats.commands;
    }
    return activity;
}

std::optional<std::uint32_t> last_response_code(const std::string& name) {
    if (!swtpm::harness_available()) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> rc;
    for (const auto& record : swtpm::wire_log(swtpm::Node::tpmrm0)) {
        if (record.name == name) {
            // No early exit: a later record of the same name replaces an earlier one.
            rc = record.response_code;
        }
    }
    return rc;
}

::testing::AssertionResult has_label_and_cause(const std::string& text, const std::string& label) {
    if (text.rfind(label, 0) != 0) {
        return ::testing::AssertionFailure() << '"' << text << "\" does not start with \"" << label << '"';
    }
    if (text.size() == label.size()) {
        return ::testing::AssertionFailure() << '"' << text << "\" has no cause after the label";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavek::testing
