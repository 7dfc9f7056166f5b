// SPDX-License-Identifier: Apache-2.0
// The session-crypto callbacks against OpenSSL's one-shot functions: every
// hash, HMAC, AES-CFB and ECDH result must be the one the TPM computes on
// its side, and every failure path must leave nothing allocated behind
// (run under the sanitizer or valgrind builds to see a leak).
#include <gtest/gtest.h>

#if TAVEK_SESSION_CRYPTO

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <tss2/tss2_mu.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/openssl_ptr.hpp"
#include "backend/session_crypto/callbacks.hpp"

namespace tavek::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One table shared by the tests below. Their state lives in the context each start call hands out,
// and the user-data argument is null throughout.
const ESYS_CRYPTO_CALLBACKS callbacks = session_crypto_callbacks();

// The same arguments give the same bytes, so tests call it again to rebuild the original of a
// buffer that was changed in place. The i >> 3 term keeps the sequence from repeating every 256
// bytes, as i * 7 alone would. Example: pattern(77, 5)[8] is 5 + 56 + 1 = 62.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 3));
    }
    return bytes;
}

// Pairs the TPM's algorithm number, given to the callbacks, with the OpenSSL name that the
// one-shot reference looks up.
struct DigestCase {
    TPM2_ALG_ID alg;
    const char* name;
};

const DigestCase digest_cases[] = {
    {TPM2_ALG_SHA1, "SHA1"},
    {TPM2_ALG_SHA256, "SHA256"},
    {TPM2_ALG_SHA384, "SHA384"},
    {TPM2_ALG_SHA512, "SHA512"},
};

// The reference value: OpenSSL digests the data in one call, and the buffer, sized for the largest
// digest, is cut to the length it reports.
Bytes one_shot_digest(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(size);
    return out;
}

Bytes one_shot_hmac(const char* name, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t size = 0;
    // data() of an empty vector may be null, so an empty key is passed as a real address with
    // length 0.
    static const std::uint8_t no_key = 0;
    // EVP_Q_mac returns the output pointer on success and null on failure, hence the comparison
    // with nullptr.
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, key.empty() ? &no_key : key.data(), key.size(),
                        data.data(), data.size(), out.data(), out.size(), &size),
              nullptr);
    out.resize(size);
    return out;
}

// Feeds `data` in uneven pieces, the way ESAPI feeds a command's parts.
template <class Update>
void in_pieces(const Bytes& data, Update update) {
    std::size_t at = 0;
    // The pieces grow as 1, 4, 13, 40, 121 and so on, and the last is cut to what is left: 77
    // bytes go in as 1, 4, 13, 40 and 19. Empty data makes no update call at all, so finish then
    // follows start directly.
    for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, data.size() - at);
        // ASSERT works here because the function returns void; on failure it leaves in_pieces but
        // not the calling test.
        ASSERT_EQ(update(data.data() + at, n), TSS2_RC_SUCCESS);
        at += n;
    }
}

TEST(SessionCryptoTest, InitSucceeds) { EXPECT_EQ(callbacks.init(nullptr), TSS2_RC_SUCCESS); }

TEST(SessionCryptoTest, HashesMatchOneShotDigests) {
    for (const DigestCase& c : digest_cases) {
        // 63, 64 and 65 sit around the 64-byte block of SHA-1 and SHA-256, where buffering
        // mistakes show; 0 covers a finish without an update.
        for (std::size_t size : {0, 1, 63, 64, 65, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(size) + " bytes");
            const Bytes data = pattern(size, 3);
            ESYS_CRYPTO_CONTEXT_BLOB* context = nullptr;
            ASSERT_EQ(callbacks.hash_start(&context, c.alg, nullptr), TSS2_RC_SUCCESS);
            in_pieces(data, [&](const std::uint8_t* p, std::size_t n) {
                return callbacks.hash_update(context, p, n, nullptr);
            });
            Bytes out(TPM2_MAX_DIGEST_BUFFER);
            // Goes in as the room available and comes back as the digest's length, which then cuts
            // out for the comparison.
            std::size_t out_size = out.size();
            ASSERT_EQ(callbacks.hash_finish(&context, out.data(), &out_size, nullptr), TSS2_RC_SUCCESS);
            // A successful finish ends the context's life and clears the caller's pointer, so
            // there is nothing left to abort.
            EXPECT_EQ(context, nullptr);
            out.resize(out_size);
            EXPECT_EQ(out, one_shot_digest(c.name, data));
        }
    }
}

TEST(SessionCryptoTest, HmacsMatchOneShotHmacs) {
    for (const DigestCase& c : digest_cases) {
        // No key (a session without session key or authorization value),
        // short keys, a block's worth and a key longer than a block.
        for (std::size_t key_size : {0, 1, 32, 64, 128, 200}) {
            SCOPED_TRACE(std::string(c.name) + " with a key of " + std::to_string(key_size) + " bytes");
            const Bytes key = pattern(key_size, 11);
            const Bytes data = pattern(77, 5);
            static const std::uint8_t no_key = 0;
            ESYS_CRYPTO_CONTEXT_BLOB* context = nullptr;
            // The address must not be null even for an empty key: hmac_start answers a null key
            // with TSS2_ESYS_RC_BAD_REFERENCE, as the failure test below checks.
            ASSERT_EQ(callbacks.hmac_start(&context, c.alg, key.empty() ? &no_key : key.data(), key.size(), nullptr),
                      TSS2_RC_SUCCESS);
            in_pieces(data, [&](const std::uint8_t* p, std::size_t n) {
                return callbacks.hmac_update(context, p, n, nullptr);
            });
            Bytes out(TPM2_MAX_DIGEST_BUFFER);
            std::size_t out_size = out.size();
            ASSERT_EQ(callbacks.hmac_finish(&context, out.data(), &out_size, nullptr), TSS2_RC_SUCCESS);
            EXPECT_EQ(context, nullptr);
            out.resize(out_size);
            // The callback and the reference get the same key and data, so a key longer than the
            // hash's block must be shortened the same way by both.
            EXPECT_EQ(out, one_shot_hmac(c.name, key, data));
        }
    }
}

// What ESAPI's own code answers for the same mistakes, and that a failed
// finish leaves nothing for the abort that ESAPI sends after it.
TEST(SessionCryptoTest, HashAndHmacFailuresAnswerAsEsapiDoes) {
    ESYS_CRYPTO_CONTEXT_BLOB* context = nullptr;
    EXPECT_EQ(callbacks.hash_start(&context, TPM2_ALG_NULL, nullptr), TSS2_ESYS_RC_NOT_IMPLEMENTED);
    EXPECT_EQ(callbacks.hash_start(&context, TPM2_ALG_SHA3_256, nullptr), TSS2_ESYS_RC_NOT_IMPLEMENTED);
    // The failed starts must not have stored a context, because a caller that got an error has no
    // reason to free one.
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(callbacks.hash_start(nullptr, TPM2_ALG_SHA256, nullptr), TSS2_ESYS_RC_BAD_REFERENCE);
    const std::uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(callbacks.hmac_start(&context, TPM2_ALG_NULL, key, sizeof key, nullptr), TSS2_ESYS_RC_NOT_IMPLEMENTED);
    // A null key is refused although its length is 0; an empty key needs a real address.
    EXPECT_EQ(callbacks.hmac_start(&context, TPM2_ALG_SHA256, nullptr, 0, nullptr), TSS2_ESYS_RC_BAD_REFERENCE);
    EXPECT_EQ(context, nullptr);

    std::array<std::uint8_t, 64> out{};
    ASSERT_EQ(callbacks.hash_start(&context, TPM2_ALG_SHA256, nullptr), TSS2_RC_SUCCESS);
    EXPECT_EQ(callbacks.hash_update(context, nullptr, 0, nullptr), TSS2_ESYS_RC_BAD_REFERENCE);
    // One byte less than a SHA-256 digest. The finish must refuse without changing the size, and
    // still free the context and clear the pointer.
    std::size_t too_small = 31;
    EXPECT_EQ(callbacks.hash_finish(&context, out.data(), &too_small, nullptr), TSS2_ESYS_RC_BAD_SIZE);
    EXPECT_EQ(too_small, 31U);
    EXPECT_EQ(context, nullptr);
    // The pointer is already null here, so the abort has to accept that and do nothing; freeing
    // again would be a double free.
    callbacks.hash_abort(&context, nullptr);

    ASSERT_EQ(callbacks.hmac_start(&context, TPM2_ALG_SHA256, key, sizeof key, nullptr), TSS2_RC_SUCCESS);
    // The context belongs to an HMAC, so the hash update must recognise the wrong kind and refuse.
    // The context stays usable, and the finish below ends it.
    EXPECT_EQ(callbacks.hash_update(context, key, sizeof key, nullptr), TSS2_ESYS_RC_BAD_REFERENCE);
    too_small = 31;
    EXPECT_EQ(callbacks.hmac_finish(&context, out.data(), &too_small, nullptr), TSS2_ESYS_RC_BAD_SIZE);
    EXPECT_EQ(context, nullptr);
    callbacks.hmac_abort(&context, nullptr);
}

// ESAPI's error paths abort an HMAC with hash_abort and a hash with
// hmac_abort; each abort must free the context it is given.
TEST(SessionCryptoTest, EitherAbortFreesEitherContext) {
    const std::uint8_t key[4] = {1, 2, 3, 4};
    ESYS_CRYPTO_CONTEXT_BLOB* context = nullptr;
    ASSERT_EQ(callbacks.hmac_start(&context, TPM2_ALG_SHA256, key, sizeof key, nullptr), TSS2_RC_SUCCESS);
    callbacks.hash_abort(&context, nullptr);
    EXPECT_EQ(context, nullptr);
    ASSERT_EQ(callbacks.hash_start(&context, TPM2_ALG_SHA384, nullptr), TSS2_RC_SUCCESS);
    callbacks.hmac_abort(&context, nullptr);
    EXPECT_EQ(context, nullptr);
    // The last two calls cover the two ways of having nothing to free: no pointer at all, and a
    // pointer to a context that is already null.
    callbacks.hmac_abort(nullptr, nullptr);
    callbacks.hash_abort(&context, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The feature test sits
// in its own nested #if because a preprocessor without __has_feature could not parse the call.
#define TAVEK_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVEK_LEAK_CHECKER 1
#endif
#endif

#if defined(TAVEK_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>

// Starts a context of each kind, feeds it, and aborts it; a frame of its
// own, so that no pointer to a context outlives it on the stack.
__attribute__((noinline)) void start_and_abort(std::uint8_t round) {
    // The round seeds both key and data, so each round feeds different bytes.
    const Bytes key = pattern(40, round);
    const Bytes data = pattern(100, round);
    ESYS_CRYPTO_CONTEXT_BLOB* context = nullptr;
    ASSERT_EQ(callbacks.hash_start(&context, TPM2_ALG_SHA256, nullptr), TSS2_RC_SUCCESS);
    ASSERT_EQ(callbacks.hash_update(context, data.data(), data.size(), nullptr), TSS2_RC_SUCCESS);
    // Frees the hash context and clears the variable, which the HMAC start below then reuses.
    callbacks.hash_abort(&context, nullptr);
    ASSERT_EQ(callbacks.hmac_start(&context, TPM2_ALG_SHA384, key.data(), key.size(), nullptr), TSS2_RC_SUCCESS);
    ASSERT_EQ(callbacks.hmac_update(context, data.data(), data.size(), nullptr), TSS2_RC_SUCCESS);
    callbacks.hmac_abort(&context, nullptr);
}
#endif

// An abort frees everything its start allocated: LeakSanitizer, asked right
// after, finds nothing that only the aborted contexts held. (Setting the
// pointer to null is not enough, and only a leak checker sees the
// difference.)
TEST(SessionCryptoTest, AnAbortUnderTheLeakCheckerLeavesNothing) {
#if defined(TAVEK_LEAK_CHECKER)
    for (std::uint8_t round = 0; round < 16; ++round) {
        start_and_abort(round);
    }
    // The check looks at the whole process heap and returns non-zero when it finds a leak, without
    // ending the process. A leak from an earlier test in the same run therefore fails it too.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an abort left a context allocated";
#else
    GTEST_SKIP() << "needs a build with AddressSanitizer (-DTAVEK_SANITIZE=address), whose leak checker it asks";
#endif
}

TEST(SessionCryptoTest, RandomFillsWhatIsAsked) {
    TPM2B_NONCE nonce{};
    ASSERT_EQ(callbacks.get_random2b(&nonce, 0, nullptr), TSS2_RC_SUCCESS);
    EXPECT_EQ(nonce.size, sizeof nonce.buffer);  // 0 asks for a whole nonce
    for (std::size_t size : {1, 16, 32, 48, 64}) {
        TPM2B_NONCE a{};
        TPM2B_NONCE b{};
        ASSERT_EQ(callbacks.get_random2b(&a, size, nullptr), TSS2_RC_SUCCESS);
        ASSERT_EQ(callbacks.get_random2b(&b, size, nullptr), TSS2_RC_SUCCESS);
        EXPECT_EQ(a.size, size);
        EXPECT_EQ(b.size, size);
        // Short draws may match by chance, a single byte once in 256 runs. From 16 bytes on, equal
        // draws mean a repeating generator.
        if (size >= 16) {
            EXPECT_NE(std::memcmp(a.buffer, b.buffer, size), 0);
        }
    }
    // More than a nonce holds would run past its buffer.
    EXPECT_EQ(callbacks.get_random2b(&nonce, sizeof nonce.buffer + 1, nullptr), TSS2_ESYS_RC_BAD_SIZE);
}

// A forked child draws its own nonces: the generator state copied with the
// process must not repeat the parent's stream.
TEST(SessionCryptoTest, ForkedChildDrawsOtherNonces) {
    // Drawn before the fork so that the generator is already seeded when the process is copied.
    // Otherwise each process could seed itself afresh, and the test would show nothing.
    TPM2B_NONCE before{};
    ASSERT_EQ(callbacks.get_random2b(&before, 32, nullptr), TSS2_RC_SUCCESS);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No GoogleTest assertions in the child: their results would stay in its own copy of the
        // process. It reports through its exit status, and _exit skips the exit handlers and the
        // buffered output inherited from the parent.
        TPM2B_NONCE drawn{};
        const bool ok = callbacks.get_random2b(&drawn, 32, nullptr) == TSS2_RC_SUCCESS;
        const ssize_t written = ::write(pipe_ends[1], drawn.buffer, 32);
        ::_exit(ok && written == 32 ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // Drawn after the fork as well, so both processes go on from the same copied state and a
    // shared stream would give equal bytes.
    TPM2B_NONCE parent{};
    ASSERT_EQ(callbacks.get_random2b(&parent, 32, nullptr), TSS2_RC_SUCCESS);
    std::array<std::uint8_t, 32> from_child{};
    // The parent's write end is closed by now. If the child ends without writing, read returns 0
    // and does not wait forever.
    EXPECT_EQ(::read(pipe_ends[0], from_child.data(), from_child.size()), 32);
    ::close(pipe_ends[0]);
    int status = 0;
    // Collects the child, so no zombie is left, and fetches the status that says whether its draw
    // and write succeeded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::memcmp(from_child.data(), parent.buffer, 32), 0);
}

// A key size as the TPM names it, in bits, with the function that returns OpenSSL's cipher for it.
struct AesCase {
    TPMI_AES_KEY_BITS bits;
    const EVP_CIPHER* (*cipher)();
};

const AesCase aes_cases[] = {
    {128, EVP_aes_128_cfb128},
    {192, EVP_aes_192_cfb128},
    {256, EVP_aes_256_cfb128},
};

Bytes one_shot_cfb(const AesCase& c, const Bytes& key, const Bytes& iv, const Bytes& data, int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CFB gives as many bytes as it takes in; the 16 extra are a block of spare room, and the
    // result is cut to the n + tail bytes that were written.
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, c.cipher(), nullptr, key.data(), iv.data(), enc), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return out;
}

TEST(SessionCryptoTest, AesCfbMatchesOneShotCipher) {
    for (const AesCase& c : aes_cases) {
        for (std::size_t size : {0, 1, 4, 15, 16, 17, 100, 1024}) {
            SCOPED_TRACE("AES-" + std::to_string(c.bits) + " over " + std::to_string(size) + " bytes");
            // The key size is given in bits, so 128, 192 and 256 become 16, 24 and 32 bytes.
            Bytes key = pattern(c.bits / 8, 21);
            Bytes iv = pattern(16, 99);
            const Bytes plain = pattern(size, 1);
            // One spare byte, so even an empty parameter has an address.
            Bytes buffer = pattern(size + 1, 1);
            // The callback takes a writable IV, so it gets a copy and the original stays for the
            // comparison.
            Bytes iv_used = iv;
            ASSERT_EQ(callbacks.aes_encrypt(key.data(), TPM2_ALG_AES, c.bits, TPM2_ALG_CFB, buffer.data(), size,
                                            iv_used.data(), nullptr),
                      TSS2_RC_SUCCESS);
            EXPECT_EQ(buffer.back(), pattern(size + 1, 1).back());  // nothing written past the end
            // Drops the spare byte so that the sizes agree with the reference, which encrypted
            // size bytes.
            buffer.pop_back();
            EXPECT_EQ(buffer, one_shot_cfb(c, key, iv, plain, 1));
            EXPECT_EQ(iv_used, iv);  // ESAPI keeps its IV; nothing is written back
            // Puts the spare byte back before decrypting, so that a size of 0 again has an address
            // to pass.
            buffer.push_back(0);
            // Uses the IV that went through the encryption. Had that call advanced it, the
            // plaintext would not come back.
            ASSERT_EQ(callbacks.aes_decrypt(key.data(), TPM2_ALG_AES, c.bits, TPM2_ALG_CFB, buffer.data(), size,
                                            iv_used.data(), nullptr),
                      TSS2_RC_SUCCESS);
            buffer.pop_back();
            EXPECT_EQ(buffer, plain);
        }
    }
}

TEST(SessionCryptoTest, AesFailuresAnswerAsEsapiDoes) {
    Bytes key = pattern(16, 1);
    Bytes iv = pattern(16, 2);
    Bytes data = pattern(16, 3);
    const auto enc = [&](TPM2_ALG_ID alg, TPMI_AES_KEY_BITS bits, TPM2_ALG_ID mode) {
        return callbacks.aes_encrypt(key.data(), alg, bits, mode, data.data(), data.size(), iv.data(), nullptr);
    };
    const auto dec = [&](TPM2_ALG_ID alg, TPMI_AES_KEY_BITS bits, TPM2_ALG_ID mode) {
        return callbacks.aes_decrypt(key.data(), alg, bits, mode, data.data(), data.size(), iv.data(), nullptr);
    };
    EXPECT_EQ(enc(TPM2_ALG_AES, 128, TPM2_ALG_CBC), TSS2_ESYS_RC_BAD_VALUE);
    // The key has just 16 bytes, so an unsupported key size must be refused before the key is
    // read.
    EXPECT_EQ(enc(TPM2_ALG_AES, 512, TPM2_ALG_CFB), TSS2_ESYS_RC_BAD_VALUE);
    EXPECT_EQ(enc(TPM2_ALG_SM4, 128, TPM2_ALG_CFB), TSS2_ESYS_RC_BAD_VALUE);
    // The two directions answer an unsupported mode differently: encryption gives
    // TSS2_ESYS_RC_BAD_VALUE, decryption TSS2_ESYS_RC_NOT_IMPLEMENTED. Sharing one check between
    // them would change one of the codes.
    EXPECT_EQ(dec(TPM2_ALG_AES, 128, TPM2_ALG_CBC), TSS2_ESYS_RC_NOT_IMPLEMENTED);
    EXPECT_EQ(dec(TPM2_ALG_SM4, 128, TPM2_ALG_CFB), TSS2_ESYS_RC_BAD_VALUE);
    EXPECT_EQ(
        callbacks.aes_encrypt(nullptr, TPM2_ALG_AES, 128, TPM2_ALG_CFB, data.data(), data.size(), iv.data(), nullptr),
        TSS2_ESYS_RC_BAD_REFERENCE);
    EXPECT_EQ(data, pattern(16, 3));  // refused calls leave the data alone
}

TEST(SessionCryptoTest, RsaAndSm4AreRefused) {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 16> data{};
    // The arguments are well formed, with real addresses and a 128-bit key, so the refusal comes
    // from the cipher and not from a bad argument.
    EXPECT_EQ(callbacks.sm4_encrypt(key.data(), TPM2_ALG_SM4, 128, TPM2_ALG_CFB, data.data(), data.size(), iv.data(),
                                    nullptr),
              TSS2_ESYS_RC_NOT_IMPLEMENTED);
    EXPECT_EQ(callbacks.sm4_decrypt(key.data(), TPM2_ALG_SM4, 128, TPM2_ALG_CFB, data.data(), data.size(), iv.data(),
                                    nullptr),
              TSS2_ESYS_RC_NOT_IMPLEMENTED);
    TPM2B_PUBLIC rsa{};
    rsa.publicArea.type = TPM2_ALG_RSA;
    std::array<BYTE, 512> out{};
    std::size_t out_size = 0;
    EXPECT_EQ(
        callbacks.rsa_pk_encrypt(&rsa, data.size(), data.data(), out.size(), out.data(), &out_size, "SECRET", nullptr),
        TSS2_ESYS_RC_NOT_IMPLEMENTED);
}

// --- ECDH ---

using Key = PkeyPtr;

struct CurveCase {
    TPM2_ECC_CURVE id;
    const char* name;
    // Bytes in one coordinate, rounded up from the field's bits: 521 bits need 66 bytes.
    std::size_t size;
};

const CurveCase curve_cases[] = {
    {TPM2_ECC_NIST_P256, "P-256", 32},
    {TPM2_ECC_NIST_P384, "P-384", 48},
    {TPM2_ECC_NIST_P521, "P-521", 66},
};

// The TPM's side: a key pair whose public point goes into a TPM2B_PUBLIC,
// its coordinates exactly as OpenSSL encodes them (full size).
struct TpmKey {
    // Owns the private half that tpm_side_z derives with. Tests may alter area freely, since the
    // key is a separate object and keeps the original point.
    Key key;
    TPM2B_PUBLIC area{};
};

TpmKey tpm_key(const CurveCase& c) {
    TpmKey made{Key(EVP_EC_gen(c.name)), {}};
    // Room for the largest uncompressed point: a format byte and two 66-byte coordinates, 133 in
    // all. For P-256 the point takes 65 bytes, with x at 1 to 32 and y at 33 to 64.
    std::array<std::uint8_t, 1 + 2 * 66> point{};
    std::size_t size = 0;
    EXPECT_EQ(
        EVP_PKEY_get_octet_string_param(made.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size), 1);
    TPMS_ECC_POINT& unique = made.area.publicArea.unique.ecc;
    made.area.publicArea.type = TPM2_ALG_ECC;
    made.area.publicArea.parameters.eccDetail.curveID = c.id;
    std::memcpy(unique.x.buffer, point.data() + 1, c.size);
    std::memcpy(unique.y.buffer, point.data() + 1 + c.size, c.size);
    unique.x.size = static_cast<UINT16>(c.size);
    unique.y.size = static_cast<UINT16>(c.size);
    return made;
}

// What the TPM derives from its private key and the ephemeral point Q.
Bytes tpm_side_z(const CurveCase& c, EVP_PKEY* tpm_private, const TPMS_ECC_POINT& q) {
    // 0x04 marks an uncompressed point. That encoding has no lengths of its own, so q's
    // coordinates must have the curve's full size or OpenSSL would not find where y starts.
    Bytes point{0x04};
    point.insert(point.end(), q.x.buffer, q.x.buffer + q.x.size);
    point.insert(point.end(), q.y.buffer, q.y.buffer + q.y.size);
    // These entries point at c.name and point without copying them, so both must live until
    // EVP_PKEY_fromdata has run. The length 0 tells OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(c.name), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer_raw = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(from), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(from, &peer_raw, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(from);
    // Takes over the raw key, which is freed when the function returns.
    Key peer(peer_raw);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(tpm_private, nullptr);
    // A little more room than the curve needs, so a secret of unexpected length shows as a
    // mismatch and not as a failed call.
    Bytes z(c.size + 8);
    std::size_t z_size = z.size();
    EXPECT_EQ(EVP_PKEY_derive_init(derive), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(derive, peer.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive(derive, z.data(), &z_size), 1);
    EVP_PKEY_CTX_free(derive);
    z.resize(z_size);
    return z;
}

struct Ecdh {
    TSS2_RC rc;
    TPM2B_ECC_PARAMETER z;
    TPMS_ECC_POINT q;
    Bytes marshalled;
};

Ecdh ecdh(TPM2B_PUBLIC& area) {
    // Zeroed first, so z and q start out empty when a call is refused and leaves them alone.
    Ecdh out{};
    std::array<BYTE, sizeof(TPMS_ECC_POINT)> buffer{};
    std::size_t size = 0;
    out.rc = callbacks.get_ecdh_point(&area, buffer.size(), &out.z, &out.q, buffer.data(), &size, nullptr);
    // size starts at 0, and just the bytes the callback reports are kept, so the comparison also
    // covers the reported length.
    out.marshalled.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    return out;
}

// Q is the ephemeral point, marshalled as ESAPI sends it; Z is what the
// TPM derives from it, at the curve's full size even when it starts with
// zero bytes (about one call in 256 on each curve; enough calls are made
// that this happens).
TEST(SessionCryptoTest, EcdhGivesTheTpmsSharedSecret) {
    for (const CurveCase& c : curve_cases) {
        SCOPED_TRACE(c.name);
        TpmKey tpm = tpm_key(c);
        bool saw_leading_zero = false;
        // Runs at least 8 rounds and then until a leading zero has come up. At one chance in 256,
        // 4000 rounds miss it about once in six million runs.
        for (int i = 0; i < 4000 && !(saw_leading_zero && i >= 8); ++i) {
            const Ecdh got = ecdh(tpm.area);
            ASSERT_EQ(got.rc, TSS2_RC_SUCCESS);
            // Catches a secret that lost its leading zeros: 31 bytes instead of 32 would give the
            // TPM and the host different session keys.
            ASSERT_EQ(got.z.size, c.size);
            ASSERT_EQ(got.q.x.size, c.size);
            ASSERT_EQ(got.q.y.size, c.size);
            // The TPM's side is worked out from its private key and the returned Q, so agreement
            // shows that Z and Q belong to the same ephemeral key.
            ASSERT_EQ(Bytes(got.z.buffer, got.z.buffer + got.z.size), tpm_side_z(c, tpm.key.get(), got.q));
            std::array<BYTE, sizeof(TPMS_ECC_POINT)> expected{};
            std::size_t offset = 0;
            ASSERT_EQ(Tss2_MU_TPMS_ECC_POINT_Marshal(&got.q, expected.data(), expected.size(), &offset),
                      TSS2_RC_SUCCESS);
            // For P-256 this is 68 bytes: a two-byte size and 32 bytes for each coordinate.
            ASSERT_EQ(got.marshalled, Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(offset)));
            saw_leading_zero = saw_leading_zero || got.z.buffer[0] == 0;
        }
        EXPECT_TRUE(saw_leading_zero) << "no Z with a leading zero byte came up";
    }
}

// A coordinate with zero bytes in front is the same number and the same
// point, however long it is.
TEST(SessionCryptoTest, EcdhTakesTpmCoordinatesWithLeadingZeros) {
    const CurveCase& c = curve_cases[0];
    TpmKey tpm = tpm_key(c);
    TPMS_ECC_POINT& unique = tpm.area.publicArea.unique.ecc;
    for (TPM2B_ECC_PARAMETER* coordinate : {&unique.x, &unique.y}) {
        // Source and target overlap, which memcpy does not allow. The 32 bytes move to positions 2
        // to 33 and the size becomes 34, which fits because the same buffer holds 66 bytes for
        // P-521.
        std::memmove(coordinate->buffer + 2, coordinate->buffer, c.size);
        coordinate->buffer[0] = 0;
        coordinate->buffer[1] = 0;
        coordinate->size = static_cast<UINT16>(c.size + 2);
    }
    const Ecdh got = ecdh(tpm.area);
    ASSERT_EQ(got.rc, TSS2_RC_SUCCESS);
    // tpm.key still holds the original pair, so equal secrets prove that the padded coordinates
    // were read as the same point.
    EXPECT_EQ(Bytes(got.z.buffer, got.z.buffer + got.z.size), tpm_side_z(c, tpm.key.get(), got.q));
}

// A TPM may give a coordinate without its leading zero bytes; it is the
// same number and the same point.
TEST(SessionCryptoTest, EcdhTakesShortTpmCoordinates) {
    const CurveCase& c = curve_cases[0];
    for (int tries = 0; tries < 4000; ++tries) {
        TpmKey tpm = tpm_key(c);
        TPM2B_ECC_PARAMETER& x = tpm.area.publicArea.unique.ecc.x;
        // About one key in 256 has a zero first byte in x, so fresh keys are made until one does.
        if (x.buffer[0] != 0) {
            continue;
        }
        // Moves the number down over its zero byte, leaving 31 bytes. The old last byte stays in
        // the buffer beyond the new size and must not be read.
        std::memmove(x.buffer, x.buffer + 1, c.size - 1);
        x.size = static_cast<UINT16>(c.size - 1);
        const Ecdh got = ecdh(tpm.area);
        ASSERT_EQ(got.rc, TSS2_RC_SUCCESS);
        EXPECT_EQ(Bytes(got.z.buffer, got.z.buffer + got.z.size), tpm_side_z(c, tpm.key.get(), got.q));
        return;
    }
    FAIL() << "no key with a leading zero in x came up";
}

TEST(SessionCryptoTest, EcdhRefusesWhatEsapiRefuses) {
    TpmKey tpm = tpm_key(curve_cases[0]);
    TPM2B_PUBLIC off_curve = tpm.area;
    // For one x the curve has just y and p - y, and since p is odd these differ in their lowest
    // bit. Flipping a bit in byte 5 leaves the lowest bit as it was, so the result is neither of
    // them and the point is off the curve.
    off_curve.publicArea.unique.ecc.y.buffer[5] ^= 0x01;
    EXPECT_EQ(ecdh(off_curve).rc, TSS2_ESYS_RC_GENERAL_FAILURE);
    TPM2B_PUBLIC too_long = tpm.area;
    too_long.publicArea.unique.ecc.x.buffer[32] = 1;
    too_long.publicArea.unique.ecc.x.size = 33;
    // With a first byte of 1 the 33-byte number is at least 2^256, too large for the P-256 field.
    // A zero there would make it a padded coordinate, which has to be accepted.
    too_long.publicArea.unique.ecc.x.buffer[0] = 1;
    EXPECT_EQ(ecdh(too_long).rc, TSS2_ESYS_RC_GENERAL_FAILURE);
    TPM2B_PUBLIC unknown = tpm.area;
    // A curve number the TPM library defines but curve_cases does not list: the answer must be
    // "not implemented", not the general failure given for a bad point.
    unknown.publicArea.parameters.eccDetail.curveID = TPM2_ECC_BN_P256;
    EXPECT_EQ(ecdh(unknown).rc, TSS2_ESYS_RC_NOT_IMPLEMENTED);
    unknown.publicArea.parameters.eccDetail.curveID = TPM2_ECC_SM2_P256;
    EXPECT_EQ(ecdh(unknown).rc, TSS2_ESYS_RC_NOT_IMPLEMENTED);
    // An output buffer too small for Q is ESAPI's marshalling error.
    TPM2B_ECC_PARAMETER z{};
    TPMS_ECC_POINT q{};
    // Ten bytes against the 68 that a marshalled P-256 point takes. The key itself is valid, so
    // the call gets as far as writing Q.
    std::array<BYTE, 10> small{};
    std::size_t size = 0;
    EXPECT_EQ(callbacks.get_ecdh_point(&tpm.area, small.size(), &z, &q, small.data(), &size, nullptr),
              TSS2_MU_RC_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace tavek::testing

#endif
