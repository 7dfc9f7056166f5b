// SPDX-License-Identifier: Apache-2.0
#include "checks.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tavek::vm {
namespace {

// Verifies plug-in results independently of the plug-in, using OpenSSL for signatures and digests
// and the TSS libraries for TPM structures and handles. A quote result is cut up by split_quote()
// and then judged by check_quote(), which can compare it with PCR values loaded from a provisioned
// file. census() talks to the TPM directly and lists the handles it holds. Bad quotes come back as
// nullopt or a message, while unreadable files and TPM errors throw.
template <auto Free>
struct Deleter {
    // The free function is a template argument, so the deleter has no state and each smart pointer
    // stays as small as a raw one.
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// Builds a public-only key from the encoded point, or returns null if any step fails. The builder
// only refers to the point's bytes until OSSL_PARAM_BLD_to_param() copies them, so point must stay
// alive up to there.
PkeyPtr p256_key(std::span<const std::uint8_t> point) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
        return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// r || s as the DER SEQUENCE that EVP_DigestVerify expects.
std::optional<Bytes> der_signature(std::span<const std::uint8_t> signature) {
    // Exactly 64 bytes are needed, because r and s are read as fixed 32-byte big-endian halves at
    // offsets 0 and 32.
    if (signature.size() != 64) {
        return std::nullopt;
    }
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0() takes ownership of r and s only when it succeeds. On this failure path they
    // are still ours to free, and BN_free() accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call only measures. DER integers drop leading zero bytes and may gain a sign byte,
    // so the length varies between signatures.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    Bytes der(static_cast<std::size_t>(size));
    // i2d_ECDSA_SIG() advances the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

// The caller must supply at least 4 bytes. For example, 41 01 00 00 gives 0x41 + (0x01 << 8) =
// 321.
std::uint32_t u32_le(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string rc_text(TSS2_RC rc) { return Tss2_RC_Decode(rc); }

}  // namespace

Bytes sha256(std::span<const std::uint8_t> bytes) {
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

bool verify_p256(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
    const PkeyPtr key = p256_key(point);
    const auto der = der_signature(signature);
    MdCtxPtr md(EVP_MD_CTX_new());
    // A bad point or a signature of the wrong length counts as "not valid", the same answer as a
    // mismatch.
    if (!key || !der || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a valid signature; 0 and negative error results both become false. The message
    // is passed unhashed, as this call applies SHA-256 itself.
    return EVP_DigestVerify(md.get(), der->data(), der->size(), message.data(), message.size()) == 1;
}

// Reads four fields, each a 4-byte little-endian length followed by that many bytes. The input 02
// 00 00 00 AA BB yields the field AA BB and leaves the rest for the next round. Each length is
// compared with what remains before it is used, so an oversized one gives nullopt.
std::optional<Quote> split_quote(std::span<const std::uint8_t> result) {
    std::array<Bytes, 4> fields;
    for (auto& field : fields) {
        if (result.size() < 4) {
            return std::nullopt;
        }
        const std::size_t size = u32_le(result);
        result = result.subspan(4);
        if (result.size() < size) {
            return std::nullopt;
        }
        field.assign(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(size));
        result = result.subspan(size);
    }
    // Bytes left over after the fourth field make the whole result malformed.
    if (!result.empty()) {
        return std::nullopt;
    }
    return Quote{fields[0], fields[1], fields[2], fields[3]};
}

std::string check_quote(const Quote& quote, std::span<const std::uint8_t> nonce, const std::optional<PcrValues>& pcrs) {
    // The mask is one byte with a bit per PCR, so 0xFF means PCRs 0 to 7. A 65-byte point is the
    // 0x04 marker for the uncompressed form plus two 32-byte coordinates.
    if (quote.signature.size() != 64 || quote.mask != Bytes{0xFF} || quote.point.size() != 65 ||
        quote.point[0] != 0x04) {
        return "quote fields have the wrong shape";
    }
    // Checked before the structure is parsed, so the later messages concern content that the
    // returned key did sign.
    if (!verify_p256(quote.point, quote.attest, quote.signature)) {
        return "quote signature does not verify under the returned key";
    }
    TPMS_ATTEST attest{};
    size_t offset = 0;
    // The offset must reach the end, which rejects extra bytes after a well-formed structure.
    if (Tss2_MU_TPMS_ATTEST_Unmarshal(quote.attest.data(), quote.attest.size(), &offset, &attest) != TSS2_RC_SUCCESS ||
        offset != quote.attest.size()) {
        return "attestation structure does not unmarshal";
    }
    // The TPM puts this magic value on structures it generates itself, and the type tells a quote
    // from other attestations.
    if (attest.magic != TPM2_GENERATED_VALUE || attest.type != TPM2_ST_ATTEST_QUOTE) {
        return "attestation structure is not a quote";
    }
    if (!std::equal(nonce.begin(), nonce.end(), attest.extraData.buffer,
                    attest.extraData.buffer + attest.extraData.size) ||
        attest.extraData.size != nonce.size()) {
        return "extraData is not the nonce";
    }
    const TPML_PCR_SELECTION& sel = attest.attested.quote.pcrSelect;
    // Three select bytes cover 24 PCRs, with PCR 0 in the lowest bit of the first byte. Hence FF
    // 00 00 selects exactly PCRs 0 to 7.
    if (sel.count != 1 || sel.pcrSelections[0].hash != TPM2_ALG_SHA256 || sel.pcrSelections[0].sizeofSelect != 3 ||
        sel.pcrSelections[0].pcrSelect[0] != 0xFF || sel.pcrSelections[0].pcrSelect[1] != 0 ||
        sel.pcrSelections[0].pcrSelect[2] != 0) {
        return "PCR selection is not SHA-256 PCRs 0..7";
    }
    if (pcrs) {
        // The quoted digest is a hash over the selected PCR values joined in ascending order, here
        // 8 × 32 = 256 bytes. Changing the order would change the digest.
        Bytes all;
        for (const auto& value : *pcrs) {
            all.insert(all.end(), value.begin(), value.end());
        }
        const Bytes expected = sha256(all);
        const TPM2B_DIGEST& digest = attest.attested.quote.pcrDigest;
        if (Bytes(digest.buffer, digest.buffer + digest.size) != expected) {
            return "PCR digest " + hex({digest.buffer, digest.size}) + " is not that of the provisioned PCRs " +
                   hex(expected);
        }
    }
    return "";
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PcrValues read_pcr_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    PcrValues values{};
    std::array<bool, 8> seen{};
    unsigned index = 0;
    std::string value;
    // Reads pairs of a decimal index and a hex value, separated by whitespace and in any order.
    // The loop also stops at text that is not a number, and the check after it then reports an
    // index that was not reached.
    while (in >> index >> value) {
        // The range test must come first, since seen[index] is valid only below 8. A repeated
        // index is refused, so a later entry cannot replace an earlier one.
        if (index >= 8 || value.size() != 64 || seen[index]) {
            throw std::runtime_error(path + ": bad line for PCR " + std::to_string(index));
        }
        for (std::size_t i = 0; i < 32; ++i) {
            // Two hex digits make one byte: for i = 1, characters 2 and 3 are read, so "00ff..."
            // stores 0xFF at position 1.
            values[index][i] = static_cast<std::uint8_t>(std::stoul(value.substr(2 * i, 2), nullptr, 16));
        }
        seen[index] = true;
    }
    for (unsigned i = 0; i < 8; ++i) {
        if (!seen[i]) {
            throw std::runtime_error(path + ": no value for PCR " + std::to_string(i));
        }
    }
    return values;
}

std::optional<PcrValues> expected_pcrs() {
    const char* path = std::getenv("TAVEK_TPM_PCRS");
    if (!path) {
        return std::nullopt;
    }
    return read_pcr_file(path);
}

std::optional<Bytes> expected_ek_certificate() {
    // The first variable that is set decides. If its file cannot be read, read_file() throws and
    // the second variable is not tried.
    for (const char* name : {"TAVEK_TPM_EK_NV", "TAVEK_TPM_EK_CERT"}) {
        if (const char* path = std::getenv(name)) {
            return read_file(path);
        }
    }
    return std::nullopt;
}

std::string Census::text() const {
    std::ostringstream out;
    const auto list = [&out](const char* kind, const std::vector<std::uint32_t>& handles) {
        for (const auto h : handles) {
            // "0x" and eight digits take 10 characters plus the terminator, so 16 bytes suffice
            // for a 32-bit handle.
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08x", h);
            out << kind << ' ' << buf << '\n';
        }
    };
    list("transient", transient);
    list("loaded-session", loaded_sessions);
    list("saved-session", saved_sessions);
    return out.str();
}

Census census(const char* tcti_conf) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti_conf, &tcti);
    if (rc != TSS2_RC_SUCCESS) {
        throw std::runtime_error(std::string("census: TCTI ") + tcti_conf + ": " + rc_text(rc));
    }
    ESYS_CONTEXT* esys = nullptr;
    rc = Esys_Initialize(&esys, tcti, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        // Esys_Initialize() does not take over a TCTI passed to it, so the TCTI has to be
        // finalized here before the throw.
        Tss2_TctiLdr_Finalize(&tcti);
        throw std::runtime_error("census: Esys_Initialize: " + rc_text(rc));
    }
    Census result;
    const std::pair<std::uint32_t, std::vector<std::uint32_t>*> kinds[] = {
        {TPM2_TRANSIENT_FIRST, &result.transient},
        {TPM2_LOADED_SESSION_FIRST, &result.loaded_sessions},
        {TPM2_ACTIVE_SESSION_FIRST, &result.saved_sessions},
    };
    // Errors are kept as text, not thrown inside the loop, so both contexts are closed first. A
    // non-empty text also stops the remaining kinds from being queried.
    std::string failure;
    for (const auto& [first, out] : kinds) {
        TPMI_YES_NO more = TPM2_YES;
        std::uint32_t next = first;
        while (more == TPM2_YES && failure.empty()) {
            TPMS_CAPABILITY_DATA* data = nullptr;
            rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, next,
                                    TPM2_MAX_CAP_HANDLES, &more, &data);
            if (rc != TSS2_RC_SUCCESS) {
                failure = "census: TPM2_GetCapability: " + rc_text(rc);
                break;
            }
            const TPML_HANDLE& handles = data->data.handles;
            for (std::uint32_t i = 0; i < handles.count; ++i) {
                // The top byte of a handle is its type. In the transient scan 0x80000001 matches
                // 0x80 and is kept, while 0x81000001 is dropped.
                if ((handles.handle[i] >> 24) == (first >> 24)) {
                    out->push_back(handles.handle[i]);
                }
            }
            // A range the TPM keeps reporting past its own type ends the scan.
            if (handles.count == 0 || (handles.handle[handles.count - 1] >> 24) != (first >> 24)) {
                more = TPM2_NO;
            } else {
                // Continues just after the last handle seen: a reply ending in 0x80000002 makes
                // the next query start at 0x80000003. The step is needed only if the TPM set more.
                next = handles.handle[handles.count - 1] + 1;
            }
            Esys_Free(data);
        }
    }
    // The ESYS context uses the TCTI, so it must be finalized first.
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
    return result;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
        // The high half of the byte comes first, so 0xA7 becomes "a7"; empty input gives an empty
        // string.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace tavek::vm
