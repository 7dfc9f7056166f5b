// SPDX-License-Identifier: Apache-2.0
#include "operations.hpp"

#include <iterator>
#include <stdexcept>

#include "plugin.hpp"

namespace tavek::vm {
namespace {

std::string seal_unseal(Worker& w) {
    // Up to 128 bytes: the most that libtpms (and many TPMs) will seal.
    const Bytes secret = w.random_bytes(1, 128);
    const auto blob = plugin::seal(secret);
    if (!blob) {
        return "seal failed";
    }
    const auto back = plugin::unseal(*blob);
    if (!back) {
        return "unseal failed";
    }
    return *back == secret ? "" : "unsealed bytes differ from the secret";
}

// The expected secret sits in Shared, which make_shared fills before the worker threads start.
// This function only reads it, so the threads take no lock here.
std::string unseal_shared(Worker& w) {
    const auto back = plugin::unseal(w.shared.sealed);
    if (!back) {
        return "unseal failed";
    }
    return *back == w.shared.secret ? "" : "unsealed bytes differ from the secret";
}

std::string signer_round_trip(Worker& w) {
    const auto blob = plugin::signer_create();
    if (!blob) {
        return "signer_create failed";
    }
    const auto point = plugin::signer_public(*blob);
    if (!point) {
        return "signer_public failed";
    }
    // An uncompressed P-256 point is the tag byte 0x04 followed by X and Y, so 1 + 32 + 32 = 65
    // bytes. The size is tested first, which keeps [0] from reading an empty vector.
    if (point->size() != 65 || (*point)[0] != 0x04) {
        return "public key is not a 65-byte SEC1 point";
    }
    // The length may be 0, so an empty message has to sign and verify as well.
    const Bytes message = w.random_bytes(0, 300);
    const auto signature = plugin::signer_sign(*blob, message);
    if (!signature) {
        return "signer_sign failed";
    }
    return verify_p256(*point, message, *signature) ? "" : "signature does not verify";
}

std::string sign_shared(Worker& w) {
    const Bytes message = w.random_bytes(0, 300);
    const auto signature = plugin::signer_sign(w.shared.signer, message);
    if (!signature) {
        return "signer_sign failed";
    }
    return verify_p256(w.shared.signer_point, message, *signature) ? "" : "signature does not verify";
}

// point may be null when the caller does not need the key. It is written before check_quote runs,
// so it can be set even though a problem is returned; look at the returned string first.
std::string quote_with(const Bytes& ak, Worker& w, Bytes* point) {
    const Bytes nonce = w.random_bytes(0, 64);
    const auto result = plugin::quote(ak, nonce);
    if (!result) {
        return "quote failed";
    }
    const auto quote = split_quote(*result);
    if (!quote) {
        return "quote result is not four length-prefixed fields";
    }
    if (point) {
        *point = quote->point;
    }
    return check_quote(*quote, nonce, w.shared.pcrs);
}

std::string ak_round_trip(Worker& w) {
    const auto blob = plugin::ak_create();
    if (!blob) {
        return "ak_create failed";
    }
    return quote_with(*blob, w, nullptr);
}

std::string quote_shared(Worker& w) {
    Bytes point;
    // The points are compared only after quote_with returned "", because an earlier failure can
    // leave point empty.
    if (auto problem = quote_with(w.shared.ak, w, &point); !problem.empty()) {
        return problem;
    }
    return point == w.shared.ak_point ? "" : "quote names a different key than before";
}

std::string ek_certificate(Worker& w) {
    const auto cert = plugin::ek_certificate();
    if (!cert) {
        return "ek_certificate failed";
    }
    // Without a provisioned certificate to compare with, it is enough that the call succeeds.
    if (w.shared.ek_certificate && *cert != *w.shared.ek_certificate) {
        return "certificate differs from the provisioned one";
    }
    return "";
}

// Position decides what runs when: the concurrency test picks entry (t + r) % 7, so thread 2 in
// round 6 runs entry 1, "unseal shared blob".
constexpr Operation table[] = {
    {"seal+unseal", seal_unseal},
    {"unseal shared blob", unseal_shared},
    {"create+public+sign", signer_round_trip},
    {"sign with shared signer", sign_shared},
    {"ak create+quote", ak_round_trip},
    {"quote with shared ak", quote_shared},
    {"ek certificate", ek_certificate},
};

}  // namespace

// Both bounds are inclusive and min must not exceed max. The call advances the generator, so a
// Worker belongs to a single thread.
Bytes Worker::random_bytes(std::size_t min, std::size_t max) {
    Bytes out(std::uniform_int_distribution<std::size_t>(min, max)(random));
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const Operation> operations() { return table; }

Shared make_shared() {
    Shared s;
    s.pcrs = expected_pcrs();
    s.ek_certificate = expected_ek_certificate();
    s.secret = {'t', 'a', 'v', 'e', 'k', '-', 's', 'h', 'a', 'r', 'e', 'd'};
    const auto sealed = plugin::seal(s.secret);
    const auto signer = plugin::signer_create();
    const auto ak = plugin::ak_create();
    if (!sealed || !signer || !ak) {
        throw std::runtime_error("making the shared blobs failed");
    }
    s.sealed = *sealed;
    s.signer = *signer;
    s.ak = *ak;
    const auto point = plugin::signer_public(s.signer);
    if (!point) {
        throw std::runtime_error("signer_public of the shared signer failed");
    }
    s.signer_point = *point;
    // The worker refers to s itself, so s.pcrs must be filled by now for quote_with to check
    // against it. The same call stores the key's point in s.ak_point, which quote_shared later
    // compares with.
    Worker w{s, std::mt19937(1)};
    if (auto problem = quote_with(s.ak, w, &s.ak_point); !problem.empty()) {
        throw std::runtime_error("quote with the shared ak: " + problem);
    }
    return s;
}

}  // namespace tavek::vm
