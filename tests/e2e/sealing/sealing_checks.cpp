/*
 * Helpers for tests that look at sealed blobs and at what a call did to the TPM. The raw calls
 * pass pointers straight to the library and return status, output and events as one Call. A test
 * then takes the blob apart, or filters the harness's wire log and picks commands out of it by
 * name. The log, open counts and census belong to the harness, so their results depend on what ran
 * before.
 */
#include "sealing_checks.hpp"

#include <gtest/gtest.h>
#include <tss2/tss2_mu.h>

#include "tpm_fixture.hpp"

namespace tavek::testing {

std::optional<SealedParts> split_sealed_blob(const Bytes& blob) {
    if (blob.size() < 4) {
        return std::nullopt;
    }
    // Little-endian: 2E 00 00 00 gives 46. Each byte is widened first, so the shift by 24 cannot
    // reach a sign bit.
    const std::size_t length = std::size_t{blob[0]} | std::size_t{blob[1]} << 8 | std::size_t{blob[2]} << 16 |
                               std::size_t{blob[3]} << 24;
    // Subtracting cannot wrap after the check above, whereas 4 + length could where size_t has 32
    // bits.
    if (blob.size() - 4 < length) {
        return std::nullopt;
    }
    SealedParts parts;
    const auto private_end = blob.begin() + static_cast<std::ptrdiff_t>(4 + length);
    parts.private_part.assign(blob.begin() + 4, private_end);
    parts.public_bytes.assign(private_end, blob.end());
    // Bytes after the public area are not refused here; they stay in public_bytes, beyond
    // public_consumed.
    if (Tss2_MU_TPMT_PUBLIC_Unmarshal(parts.public_bytes.data(), parts.public_bytes.size(),
                                      &parts.public_consumed, &parts.public_area) != TSS2_RC_SUCCESS) {
        return std::nullopt;
    }
    return parts;
}

namespace {

template <class Invoke>
Call run_raw(Invoke&& invoke) {
    // Must exist before the call to catch its events.
    CaptureSink sink;
    Call call;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    call.status = invoke(&out, &size);
    // Output is read and freed only on success; an empty result skips the copy but is still freed.
    if (call.status == 0) {
        if (size != 0) {
            call.bytes.assign(out, out + size);
        }
        tavek_tpm_free(out, size);
    }
    call.events = sink.take();
    return call;
}

}  // namespace

Call seal_raw(const std::uint8_t* data, std::size_t size) {
    return run_raw([&](std::uint8_t** out, std::size_t* out_size) { return tavek_tpm_seal(data, size, out, out_size); });
}

Call unseal_raw(const std::uint8_t* blob, std::size_t size) {
    return run_raw(
        [&](std::uint8_t** out, std::size_t* out_size) { return tavek_tpm_unseal(blob, size, out, out_size); });
}

std::uint64_t device_opens() {
    return swtpm::node_stats(swtpm::Node::tpmrm0).opens + swtpm::node_stats(swtpm::Node::tpm0).opens;
}

namespace {

// TpmTest::commands() is protected; this reaches it for the helpers here.
struct WireLog : TpmTest {
    using TpmTest::commands;
};

}  // namespace

std::vector<swtpm::WireRecord> commands_without_retries() {
    std::vector<swtpm::WireRecord> kept;
    for (auto& record : WireLog::commands()) {
        const std::uint32_t rc = record.response_code;
        // A faulted record stays even with one of these codes, so injected answers remain visible.
        if (record.fault.empty() && (rc == TPM2_RC_RETRY || rc == TPM2_RC_YIELDED || rc == TPM2_RC_TESTING)) {
            continue;
        }
        kept.push_back(std::move(record));
    }
    return kept;
}

std::vector<std::string> names_of(const std::vector<swtpm::WireRecord>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) {
        names.push_back(record.name);
    }
    return names;
}

// The pointers refer into records, which must outlive them unchanged; never pass a temporary.
std::vector<const swtpm::WireRecord*> all_named(const std::vector<swtpm::WireRecord>& records,
                                                const std::string& name) {
    std::vector<const swtpm::WireRecord*> found;
    for (const auto& record : records) {
        if (record.name == name) {
            found.push_back(&record);
        }
    }
    return found;
}

void expect_tpm_empty() {
    const swtpm::Census left = swtpm::census();
    EXPECT_TRUE(left.transient.empty()) << left.transient.size() << " transient object(s) left";
    EXPECT_TRUE(left.loaded_sessions.empty()) << left.loaded_sessions.size() << " loaded session(s) left";
    EXPECT_TRUE(left.saved_sessions.empty()) << left.saved_sessions.size() << " saved session(s) left";
}

}  // namespace tavek::testing
