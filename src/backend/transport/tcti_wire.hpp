// SPDX-License-Identifier: Apache-2.0
#pragma once
// What both of our TCTIs need: the TPM's big-endian fields, the size of the
// header every command and answer starts with (tag, size, code), and the
// table of functions at the start of a TCTI context.
#include <cstddef>
#include <cstdint>
#include <tss2/tss2_tcti.h>

#include "backend/byte_cursor.hpp"

namespace tavek::tcti {

inline constexpr std::size_t header_size = 10;

using tavek::be16;
using tavek::be32;
using tavek::put_be16;
using tavek::put_be32;

// The functions of a version-2 context.
struct Functions {
    TSS2_TCTI_TRANSMIT_FCN transmit;
    TSS2_TCTI_RECEIVE_FCN receive;
    TSS2_TCTI_FINALIZE_FCN finalize;
    TSS2_TCTI_CANCEL_FCN cancel;
    TSS2_TCTI_GET_POLL_HANDLES_FCN get_poll_handles;
    TSS2_TCTI_SET_LOCALITY_FCN set_locality;
    TSS2_TCTI_MAKE_STICKY_FCN make_sticky;
};

// Fills the start of a context: its magic (which tells our contexts apart
// from any other), version 2 and the functions.
inline void fill_common(TSS2_TCTI_CONTEXT_COMMON_V2& common, std::uint64_t magic, const Functions& f) noexcept {
    common.v1.magic = magic;
    common.v1.version = 2;
    common.v1.transmit = f.transmit;
    common.v1.receive = f.receive;
    common.v1.finalize = f.finalize;
    common.v1.cancel = f.cancel;
    common.v1.getPollHandles = f.get_poll_handles;
    common.v1.setLocality = f.set_locality;
    common.makeSticky = f.make_sticky;
}

}  // namespace tavek::tcti
