// SPDX-License-Identifier: Apache-2.0
// The argument checks of the exported data operations. A refused call
// returns -1 without an event; since every call that gets past the checks
// fails here with an event (there is no TPM), "no event" shows that the
// operation never ran. The cases that must pass the checks show the event
// of the step they reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "no_tpm.hpp"
#include "operations.hpp"

namespace tavek::testing {
namespace {

// A pointer the library must not read: given with length 0 only.
const std::uint8_t* const unreadable_address = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{1});

// What the call is given as blob or input: a real buffer, null, or the address that must not be
// read.
enum class Pointer { valid, null, unreadable };
// All three outcomes return -1, so the test tells them apart by the event: none, the failed
// connection's, or the blob parser's.
enum class Outcome { refused, reaches_connection, blob_too_short };

struct ArgumentCase {
    std::string label;
    // Points into the list behind all_operations(), which must therefore outlive the cases and
    // keep its elements in place.
    const Operation* op;
    bool null_out_ptr = false;
    bool null_out_len = false;
    Pointer blob = Pointer::valid;
    std::size_t blob_len = 0;  // for a valid blob: its real length
    Pointer input = Pointer::valid;
    // At most 5 for a valid input, the size of the test's buffer.
    std::size_t input_len = 4;
    Outcome outcome = Outcome::refused;
};

// googletest finds this by argument-dependent lookup and shows the label in place of the struct's
// bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

std::vector<ArgumentCase> argument_cases() {
    std::vector<ArgumentCase> cases;
    for (const Operation& op : all_operations()) {
        auto add = [&](const std::string& label, auto&& adjust) {
            // Drops the 10 characters of "tavek_tpm_", so tavek_tpm_seal gives seal_null_out_ptr.
            // Members not named here keep their defaults, which describe a call with valid
            // pointers; each case then changes only what it tests.
            ArgumentCase c{std::string(op.name).substr(10) + "_" + label, &op};
            adjust(c);
            cases.push_back(c);
        };
        add("null_out_ptr", [](ArgumentCase& c) { c.null_out_ptr = true; });
        add("null_out_len", [](ArgumentCase& c) { c.null_out_len = true; });
        add("null_out_ptr_and_len", [](ArgumentCase& c) { c.null_out_ptr = c.null_out_len = true; });
        if (op.takes_blob) {
            // A null blob is refused even at length 0, unlike a non-null pointer of length 0,
            // which gets past the checks and fails in the parser.
            add("null_blob_len_0", [](ArgumentCase& c) { c.blob = Pointer::null; });
            add("null_blob_len_92", [](ArgumentCase& c) {
                c.blob = Pointer::null;
                c.blob_len = 92;
            });
            add("empty_blob", [](ArgumentCase& c) {
                c.blob = Pointer::unreadable;
                c.outcome = Outcome::blob_too_short;
            });
        }
        if (op.takes_input) {
            add("null_input_len_1", [](ArgumentCase& c) {
                c.input = Pointer::null;
                c.input_len = 1;
            });
            add("null_input_len_max", [](ArgumentCase& c) {
                c.input = Pointer::null;
                c.input_len = SIZE_MAX;
            });
            // For an input, null with length 0 is a valid empty value, so the call goes on to the
            // connection.
            add("null_input_len_0", [](ArgumentCase& c) {
                c.input = Pointer::null;
                c.input_len = 0;
                c.outcome = Outcome::reaches_connection;
            });
            add("unread_input_len_0", [](ArgumentCase& c) {
                c.input = Pointer::unreadable;
                c.input_len = 0;
                c.outcome = Outcome::reaches_connection;
            });
        }
        if (op.takes_blob && op.takes_input) {
            // The acceptable empty input must not make up for the missing blob.
            add("null_blob_and_empty_input", [](ArgumentCase& c) {
                c.blob = Pointer::null;
                c.input = Pointer::null;
                c.input_len = 0;
            });
        }
    }
    return cases;
}

class ArgumentCheck : public NoTpmTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentCheck, RefusesOrProceeds) {
    const ArgumentCase& c = GetParam();
    const Operation& op = *c.op;
    std::vector<std::uint8_t> good_blob = well_formed_blob(op);
    const std::uint8_t good_input[] = {'i', 'n', 'p', 'u', 't'};

    const std::uint8_t* blob = c.blob == Pointer::valid  ? good_blob.data()
                               : c.blob == Pointer::null ? nullptr
                                                         : unreadable_address;
    // A valid blob brings its own size; c.blob_len counts only for the null and unreadable kinds.
    std::size_t blob_len = c.blob == Pointer::valid ? good_blob.size() : c.blob_len;
    const std::uint8_t* input = c.input == Pointer::valid  ? good_input
                                : c.input == Pointer::null ? nullptr
                                                           : unreadable_address;
    Slots slots;

    std::int32_t status = op.invoke(blob, blob_len, input, c.input_len, c.null_out_ptr ? nullptr : &slots.ptr,
                                    c.null_out_len ? nullptr : &slots.len);

    EXPECT_EQ(status, -1);
    // When just one of the two slot pointers is null, the other slot must still be left alone.
    EXPECT_TRUE(slots.untouched()) << "a slot the caller gave was written";
    switch (c.outcome) {
        case Outcome::refused:
            EXPECT_TRUE(events().empty()) << "the operation ran although an argument check should refuse the call";
            break;
        case Outcome::reaches_connection: expect_error_event(std::string(op.name) + ": " + tpm_context_error()); break;
        // The blob is parsed before the connection is tried, so its message comes instead of the
        // connection's, as in "tavek_tpm_unseal: sealed blob too short".
        case Outcome::blob_too_short:
            expect_error_event(std::string(op.name) + ": " + (op.kind == BlobKind::Sealed ? "sealed" : "signer") +
                               " blob too short");
            break;
    }
}

// googletest needs these names to be unique and made of letters, digits and underscores, so new
// labels must keep to that.
std::string case_label(const ::testing::TestParamInfo<ArgumentCase>& param) { return param.param.label; }

INSTANTIATE_TEST_SUITE_P(AllOperations, ArgumentCheck, ::testing::ValuesIn(argument_cases()), case_label);

}  // namespace
}  // namespace tavek::testing
