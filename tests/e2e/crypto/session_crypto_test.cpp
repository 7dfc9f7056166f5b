// SPDX-License-Identifier: Apache-2.0
// The session-crypto callbacks through the real operations on the TPM:
// each callback broken on purpose makes the TPM or ESAPI refuse the call;
// blobs move between ESAPI's own crypto and ours in both directions; both
// send the same commands; and a host whose OpenSSL has only the base
// provider (run with OPENSSL_CONF pointing at such a configuration) still
// gets working calls, where ESAPI's own crypto does not.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <tss2/tss2_mu.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "backend/session_crypto/callbacks.hpp"
#include "support/blob_parts.hpp"
#include "support/crypto_checks.hpp"
#include "tpm_fixture.hpp"

namespace tavek::testing {
namespace {

const ESYS_CRYPTO_CALLBACKS ours = session_crypto_callbacks();

// Installs `table` for the life of the object: through the operations'
// own connections, every ESAPI context gets it.
class Installed {
public:
    explicit Installed(const ESYS_CRYPTO_CALLBACKS& table) : table_(table) {
        testing_hooks::set_session_crypto(&table_);
    }
    ~Installed() { testing_hooks::set_session_crypto(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    ESYS_CRYPTO_CALLBACKS table_;
};

// A table without hash_start: ESAPI keeps its own crypto.
const ESYS_CRYPTO_CALLBACKS esapi_own{};

// --- each callback broken on purpose ---

void flip_first(std::uint8_t* bytes, std::size_t size) {
    if (size > 0) {
        bytes[0] ^= 0x01;
    }
}

TSS2_RC hash_update_dropping_a_byte(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size,
                                    void* userdata) {
    return ours.hash_update(context, buffer, size > 0 ? size - 1 : 0, userdata);
}

TSS2_RC hash_finish_flipping(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size,
                             void* userdata) {
    const TSS2_RC rc = ours.hash_finish(context, buffer, size, userdata);
    flip_first(buffer, *size);
    return rc;
}

// The key with one byte more: a session whose key is empty gets one too.
TSS2_RC hmac_start_other_key(ESYS_CRYPTO_CONTEXT_BLOB** context, TPM2_ALG_ID alg, const std::uint8_t* key,
                             std::size_t size, void* userdata) {
    std::vector<std::uint8_t> other(key, key + size);
    other.push_back(0x5A);
    return ours.hmac_start(context, alg, other.data(), other.size(), userdata);
}

TSS2_RC hmac_update_dropping_a_byte(ESYS_CRYPTO_CONTEXT_BLOB* context, const std::uint8_t* buffer, std::size_t size,
                                    void* userdata) {
    return ours.hmac_update(context, buffer, size > 0 ? size - 1 : 0, userdata);
}

TSS2_RC hmac_finish_flipping(ESYS_CRYPTO_CONTEXT_BLOB** context, std::uint8_t* buffer, std::size_t* size,
                             void* userdata) {
    const TSS2_RC rc = ours.hmac_finish(context, buffer, size, userdata);
    flip_first(buffer, *size);
    return rc;
}

TSS2_RC random_too_short(TPM2B_NONCE* nonce, std::size_t num_bytes, void* userdata) {
    const TSS2_RC rc = ours.get_random2b(nonce, num_bytes, userdata);
    nonce->size = 8;
    return rc;
}

// Q moved off the curve, in the point and in the marshalled copy ESAPI sends.
TSS2_RC ecdh_q_off_curve(TPM2B_PUBLIC* key, std::size_t max_out_size, TPM2B_ECC_PARAMETER* z, TPMS_ECC_POINT* q,
                         BYTE* out_buffer, std::size_t* out_size, void* userdata) {
    const TSS2_RC rc = ours.get_ecdh_point(key, max_out_size, z, q, out_buffer, out_size, userdata);
    q->y.buffer[q->y.size - 1] ^= 0x01;
    std::size_t offset = 0;
    (void)Tss2_MU_TPMS_ECC_POINT_Marshal(q, out_buffer, max_out_size, &offset);
    return rc;
}

TSS2_RC ecdh_other_z(TPM2B_PUBLIC* key, std::size_t max_out_size, TPM2B_ECC_PARAMETER* z, TPMS_ECC_POINT* q,
                     BYTE* out_buffer, std::size_t* out_size, void* userdata) {
    const TSS2_RC rc = ours.get_ecdh_point(key, max_out_size, z, q, out_buffer, out_size, userdata);
    flip_first(z->buffer, z->size);
    return rc;
}

TSS2_RC aes_encrypt_flipping(std::uint8_t* key, TPM2_ALG_ID alg, TPMI_AES_KEY_BITS bits, TPM2_ALG_ID mode,
                             std::uint8_t* buffer, std::size_t size, std::uint8_t* iv, void* userdata) {
    const TSS2_RC rc = ours.aes_encrypt(key, alg, bits, mode, buffer, size, iv, userdata);
    flip_first(buffer, size);
    return rc;
}

TSS2_RC aes_decrypt_flipping(std::uint8_t* key, TPM2_ALG_ID alg, TPMI_AES_KEY_BITS bits, TPM2_ALG_ID mode,
                             std::uint8_t* buffer, std::size_t size, std::uint8_t* iv, void* userdata) {
    const TSS2_RC rc = ours.aes_decrypt(key, alg, bits, mode, buffer, size, iv, userdata);
    flip_first(buffer, size);
    return rc;
}

struct Breakage {
    const char* name;
    void (*apply)(ESYS_CRYPTO_CALLBACKS& table);
    const char* error;  // after "tavek_tpm_seal: "; ends in ": " where only the step is certain
};

std::ostream& operator<<(std::ostream& out, const Breakage& b) { return out << b.name; }

constexpr const char* bad_auth =
    "TPM2_CreatePrimary: authorization failure without DA implications (associated with session number 1)";

// Every break shows in the first session that uses the callback: the
// unsalted session of TPM2_CreatePrimary, or for the salt's ECDH the
// salted one of TPM2_Create. A wrong digest or HMAC fails the command's
// authorization; a short nonce, an off-curve point and a garbled
// encrypted parameter are refused as malformed; a garbled response
// parameter is refused by ESAPI.
const Breakage breakages[] = {
    {"hash_update_drops_a_byte", [](auto& t) { t.hash_update = hash_update_dropping_a_byte; }, bad_auth},
    {"hash_finish_flips_a_bit", [](auto& t) { t.hash_finish = hash_finish_flipping; }, bad_auth},
    {"hmac_start_other_key", [](auto& t) { t.hmac_start = hmac_start_other_key; }, bad_auth},
    {"hmac_update_drops_a_byte", [](auto& t) { t.hmac_update = hmac_update_dropping_a_byte; }, bad_auth},
    {"hmac_finish_flips_a_bit", [](auto& t) { t.hmac_finish = hmac_finish_flipping; }, bad_auth},
    {"random_gives_short_nonces", [](auto& t) { t.get_random2b = random_too_short; },
     "TPM2_CreatePrimary: structure is the wrong size (associated with parameter number 1)"},
    {"ecdh_point_off_the_curve", [](auto& t) { t.get_ecdh_point = ecdh_q_off_curve; },
     "TPM2_Create (seal): value is out of range or is not correct for the context (associated with parameter "
     "number 2)"},
    {"ecdh_other_shared_secret", [](auto& t) { t.get_ecdh_point = ecdh_other_z; },
     "TPM2_Create (seal): the authorization HMAC check failed and DA counter incremented (associated with session "
     "number 1)"},
    {"aes_encrypt_flips_a_bit", [](auto& t) { t.aes_encrypt = aes_encrypt_flipping; },
     "TPM2_CreatePrimary: structure is the wrong size (associated with parameter number 1)"},
    {"aes_decrypt_flips_a_bit", [](auto& t) { t.aes_decrypt = aes_decrypt_flipping; }, "TPM2_CreatePrimary: "},
};

class BrokenCallbackTest : public TpmTest, public ::testing::WithParamInterface<Breakage> {
protected:
    void TearDown() override {
        // A wrong session key fails the authorization of the primary,
        // which counts against the dictionary-attack limit.
        if (swtpm::harness_available()) {
            swtpm::reset_lockout();
        }
        TpmTest::TearDown();
    }
};

TEST_P(BrokenCallbackTest, TheCallIsRefused) {
    const Breakage& b = GetParam();
    {
        ESYS_CRYPTO_CALLBACKS table = ours;
        b.apply(table);
        const Installed broken(table);
        const Call call = seal(bytes_of("a secret"));
        EXPECT_EQ(call.status, -1) << "the TPM took a session whose crypto was broken";
        const std::string expected = std::string("tavek_tpm_seal: ") + b.error;
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(call.error().starts_with(expected)) << call.error();
        } else {
            EXPECT_EQ(call.error(), expected);
        }
    }
    // The same calls with the callbacks intact work.
    const Call sealed = seal(bytes_of("a secret"));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const Call unsealed = unseal(sealed.bytes);
    ASSERT_TRUE(unsealed.ok()) << unsealed.error();
    EXPECT_EQ(unsealed.bytes, bytes_of("a secret"));
}

INSTANTIATE_TEST_SUITE_P(EachCallback, BrokenCallbackTest, ::testing::ValuesIn(breakages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The wrappers above change nothing when they do not break anything: the
// table itself, installed through the hook, works.
TEST_F(TpmTest, OurTableInstalledThroughTheHookWorks) {
    const Installed same(ours);
    const Call sealed = seal(bytes_of("x"));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const Call unsealed = unseal(sealed.bytes);
    ASSERT_TRUE(unsealed.ok()) << unsealed.error();
}

// --- ESAPI's own crypto and ours, side by side on one TPM ---

class BetweenBackendsTest : public TpmTest {};

TEST_F(BetweenBackendsTest, SealedBlobsUnsealEitherWay) {
    const Bytes secret = pattern_bytes(64);
    Bytes by_esapi;
    {
        const Installed own(esapi_own);
        const Call sealed = seal(secret);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        by_esapi = sealed.bytes;
    }
    const Call ours_unsealed = unseal(by_esapi);
    ASSERT_TRUE(ours_unsealed.ok()) << ours_unsealed.error();
    EXPECT_EQ(ours_unsealed.bytes, secret);

    const Call by_ours = seal(secret);
    ASSERT_TRUE(by_ours.ok()) << by_ours.error();
    const Installed own(esapi_own);
    const Call esapi_unsealed = unseal(by_ours.bytes);
    ASSERT_TRUE(esapi_unsealed.ok()) << esapi_unsealed.error();
    EXPECT_EQ(esapi_unsealed.bytes, secret);
}

TEST_F(BetweenBackendsTest, SignerAndAttestationBlobsWorkEitherWay) {
    const Bytes message = bytes_of("signed by the other backend");
    for (bool made_by_esapi : {true, false}) {
        SCOPED_TRACE(made_by_esapi ? "made with ESAPI's own crypto" : "made with ours");
        Bytes signer;
        Bytes ak;
        {
            const Installed own(made_by_esapi ? esapi_own : ours);
            const Call created = signer_create();
            ASSERT_TRUE(created.ok()) << created.error();
            signer = created.bytes;
            const Call ak_created = ak_create();
            ASSERT_TRUE(ak_created.ok()) << ak_created.error();
            ak = ak_created.bytes;
        }
        const Installed other(made_by_esapi ? ours : esapi_own);
        const Call public_key = signer_public(signer);
        ASSERT_TRUE(public_key.ok()) << public_key.error();
        const Call signature = signer_sign(signer, message);
        ASSERT_TRUE(signature.ok()) << signature.error();
        EXPECT_TRUE(verify_p256_sha256(public_key.bytes, message, signature.bytes));
        const Call quoted = quote(ak, pattern_bytes(32));
        ASSERT_TRUE(quoted.ok()) << quoted.error();
    }
}

TEST_F(BetweenBackendsTest, BothSendTheSameCommands) {
    TAVEK_NEED_HARNESS();
    const Call sealed = seal(bytes_of("s"));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const auto run = [&](const ESYS_CRYPTO_CALLBACKS& table) {
        const Installed installed(table);
        swtpm::clear_wire_logs();
        EXPECT_TRUE(unseal(sealed.bytes).ok());
        EXPECT_TRUE(seal(bytes_of("s")).ok());
        EXPECT_TRUE(ek_certificate().ok());
        return command_names();
    };
    EXPECT_EQ(run(ours), run(esapi_own));
}

// --- a host whose OpenSSL has only the base provider ---

class BaseProviderHostTest : public TpmTest {
protected:
    void SetUp() override {
        if (std::getenv("OPENSSL_CONF") == nullptr) {
            GTEST_SKIP() << "needs OPENSSL_CONF naming a configuration that activates only the base provider";
        }
        // What a host does at start: load its OpenSSL configuration.
        ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
        EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        EVP_MD_free(sha256);
        ASSERT_EQ(sha256, nullptr) << "the host's default library context still has SHA-256";
        TpmTest::SetUp();
    }
};

TEST_F(BaseProviderHostTest, EveryOperationWorks) {
    const Bytes secret = pattern_bytes(32);
    const Call sealed = seal(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const Call unsealed = unseal(sealed.bytes);
    ASSERT_TRUE(unsealed.ok()) << unsealed.error();
    EXPECT_EQ(unsealed.bytes, secret);
    const Call signer = signer_create();
    ASSERT_TRUE(signer.ok()) << signer.error();
    EXPECT_TRUE(signer_public(signer.bytes).ok());
    EXPECT_TRUE(signer_sign(signer.bytes, bytes_of("m")).ok());
    const Call ak = ak_create();
    ASSERT_TRUE(ak.ok()) << ak.error();
    EXPECT_TRUE(quote(ak.bytes, pattern_bytes(16)).ok());
    EXPECT_TRUE(ek_certificate().ok());
}

// ESAPI's own crypto does the salt's ECDH and the AES in the host's
// default context, so there the salted seal fails: this is what the
// configuration takes away, and what the private context keeps.
TEST_F(BaseProviderHostTest, EsapisOwnCryptoFailsHere) {
    const Installed own(esapi_own);
    const Call sealed = seal(pattern_bytes(32));
    EXPECT_EQ(sealed.status, -1);
}

}  // namespace
}  // namespace tavek::testing
