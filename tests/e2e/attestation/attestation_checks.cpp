#include "attestation_checks.hpp"

#include <tss2/tss2_mu.h>

#include "client/tavek_swtpm_client.h"

namespace tavek::testing {

std::optional<std::vector<Bytes>> length_prefixed_fields(const Bytes& bytes) {
    std::vector<Bytes> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            return std::nullopt;
        }
        const std::size_t length = std::size_t{bytes[at]} | std::size_t{bytes[at + 1]} << 8 |
                                   std::size_t{bytes[at + 2]} << 16 | std::size_t{bytes[at + 3]} << 24;
        at += 4;
        if (bytes.size() - at < length) {
            return std::nullopt;
        }
        fields.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return fields;
}

std::optional<BlobParts> split_blob(const Bytes& blob) {
    if (blob.size() < 4) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{blob[0]} | std::size_t{blob[1]} << 8 | std::size_t{blob[2]} << 16 |
                               std::size_t{blob[3]} << 24;
    if (blob.size() - 4 < length) {
        return std::nullopt;
    }
    BlobParts parts;
    const auto private_end = blob.begin() + static_cast<std::ptrdiff_t>(4 + length);
    parts.private_part.assign(blob.begin() + 4, private_end);
    parts.public_bytes.assign(private_end, blob.end());
    std::size_t offset = 0;
    if (Tss2_MU_TPMT_PUBLIC_Unmarshal(parts.public_bytes.data(), parts.public_bytes.size(), &offset,
                                      &parts.public_area) != TSS2_RC_SUCCESS ||
        offset != parts.public_bytes.size()) {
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

std::optional<TPMS_ATTEST> unmarshal_attest(const Bytes& bytes) {
    TPMS_ATTEST attest{};
    std::size_t offset = 0;
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(bytes.data(), bytes.size(), &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != bytes.size()) {
        return std::nullopt;
    }
    return attest;
}

Bytes bytes_of(const TPM2B_DATA& data) { return Bytes(data.buffer, data.buffer + data.size); }
Bytes bytes_of(const TPM2B_DIGEST& digest) { return Bytes(digest.buffer, digest.buffer + digest.size); }

Call quote_raw(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* nonce, std::size_t nonce_len) {
    CaptureSink sink;
    Call call;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    call.status = tavek_tpm_quote(blob, blob_len, nonce, nonce_len, &out, &size);
    if (call.status == 0) {
        call.bytes.assign(out, out + size);
        tavek_tpm_free(out, size);
    }
    call.events = sink.take();
    return call;
}

std::uint64_t device_opens() {
    if (!swtpm::harness_available()) {
        return 0;
    }
    return swtpm::node_stats(swtpm::Node::tpmrm0).opens + swtpm::node_stats(swtpm::Node::tpm0).opens;
}

std::optional<std::uint32_t> last_response_code(const std::string& name) {
    if (!swtpm::harness_available()) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> rc;
    for (const auto& record : swtpm::wire_log(swtpm::Node::tpmrm0)) {
        if (record.name == name) {
            rc = record.response_code;
        }
    }
    return rc;
}

}  // namespace tavek::testing
