// SPDX-License-Identifier: Apache-2.0
// What the TPM holds: the harness's census, or a kernel /dev/tpm0's list.
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "control_io.hpp"
#include "tavek_swtpm_client.hpp"

namespace tavek::swtpm {
namespace {

// Builds the list of handles a TPM holds from one of two sources, with census() making the choice.
// Inside the harness the control file "census" is read and parse_census sorts its kind and handle
// pairs into three lists. Otherwise kernel_census opens the raw device and has list_handles page
// through the TPM's own answer once per list. Both ways fill the same Census, so callers need not
// know which one ran, and problems leave through fail() as exceptions.
Census parse_census(const std::string& text) {
    Census c;
    std::istringstream in(text);
    std::string kind, handle;
    while (in >> kind >> handle) {
        std::uint32_t h = number32(handle, "census handle");
        if (kind == "transient") {
            c.transient.push_back(h);
        } else if (kind == "loaded-session") {
            c.loaded_sessions.push_back(h);
        } else if (kind == "saved-session") {
            c.saved_sessions.push_back(h);
        } else {
            // Skipping an unknown kind could make a TPM that still holds something look empty, so
            // it is an error.
            fail("census: unknown kind '" + kind + "'");
        }
    }
    return c;
}

// Census over a kernel TPM device, for test stages without the harness.
struct TctiDeleter {
    // Finalize takes the address of the pointer; here that is the by-value parameter, so only this
    // local copy is changed.
    void operator()(TSS2_TCTI_CONTEXT* t) const { Tss2_TctiLdr_Finalize(&t); }
};
struct SysDeleter {
    // The context lives in memory from calloc, which Tss2_Sys_Finalize does not release, hence the
    // free after it.
    void operator()(TSS2_SYS_CONTEXT* s) const {
        Tss2_Sys_Finalize(s);
        std::free(s);
    }
};

// A loaded policy session is listed with its own handle (0x03...) among the
// loaded sessions (0x02...).
// The TPM lists loaded policy sessions (asked from 0x02000000) with their
// own type, and saved sessions (asked from 0x03000000) with the HMAC type,
// whatever their kind.
bool same_kind(std::uint32_t type, std::uint32_t asked) {
    // The top byte of a handle is its type: 0x03000001 masked with 0xff000000 gives 0x03000000, a
    // policy session.
    const bool session = type == TPM2_HT_HMAC_SESSION << 24 || type == TPM2_HT_POLICY_SESSION << 24;
    const bool sessions_asked = asked == TPM2_HT_HMAC_SESSION << 24 || asked == TPM2_HT_POLICY_SESSION << 24;
    return type == asked || (session && sessions_asked);
}

// Appends to `out` page by page until the TPM reports no more handles or one of another kind turns
// up.
void list_handles(TSS2_SYS_CONTEXT* sys, std::uint32_t first, std::vector<std::uint32_t>& out) {
    const std::uint32_t type = first & 0xff000000u;
    std::uint32_t next = first;
    for (;;) {
        TPMI_YES_NO more = 0;
        TPMS_CAPABILITY_DATA data{};
        TSS2_RC rc = Tss2_Sys_GetCapability(sys, nullptr, TPM2_CAP_HANDLES, next,
                                            static_cast<UINT32>(TPM2_MAX_CAP_HANDLES), &more, &data, nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            fail("TPM2_GetCapability(TPM_CAP_HANDLES) failed: " + hex(rc));
        }
        const TPML_HANDLE& list = data.data.handles;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            if (!same_kind(list.handle[i] & 0xff000000u, type)) {
                return;
            }
            out.push_back(list.handle[i]);
        }
        // The zero count also guards the index below, which would wrap around on an empty page.
        if (!more || list.count == 0) {
            return;
        }
        // The next page starts just past the last handle seen: after 0x80000002 the query resumes
        // at 0x80000003.
        next = list.handle[list.count - 1] + 1;
    }
}

Census kernel_census() {
    TSS2_TCTI_CONTEXT* raw_tcti = nullptr;
    TSS2_RC rc = Tss2_TctiLdr_Initialize("device:/dev/tpm0", &raw_tcti);
    if (rc != TSS2_RC_SUCCESS) {
        fail("census: cannot open device:/dev/tpm0: " + hex(rc));
    }
    std::unique_ptr<TSS2_TCTI_CONTEXT, TctiDeleter> tcti(raw_tcti);
    size_t size = Tss2_Sys_GetContextSize(0);
    auto* raw_sys = static_cast<TSS2_SYS_CONTEXT*>(std::calloc(1, size));
    if (!raw_sys) {
        fail("census: out of memory");
    }
    TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
    rc = Tss2_Sys_Initialize(raw_sys, size, tcti.get(), &abi);
    if (rc != TSS2_RC_SUCCESS) {
        // Freed by hand, because SysDeleter would finalize a context that was never initialized;
        // the TCTI is already owned and closes when fail() throws.
        std::free(raw_sys);
        fail("census: Tss2_Sys_Initialize failed: " + hex(rc));
    }
    // Declared after `tcti`, so it is destroyed first, while the TCTI it uses is still open.
    std::unique_ptr<TSS2_SYS_CONTEXT, SysDeleter> sys(raw_sys);
    Census c;
    list_handles(sys.get(), TPM2_TRANSIENT_FIRST, c.transient);
    list_handles(sys.get(), TPM2_LOADED_SESSION_FIRST, c.loaded_sessions);
    list_handles(sys.get(), TPM2_ACTIVE_SESSION_FIRST, c.saved_sessions);
    return c;
}

}  // namespace

Census census() {
    if (harness_available()) {
        return parse_census(read_text(ctl_path("census")));
    }
    // Checks only that the node exists; missing permission shows up later as an open error from
    // kernel_census.
    if (::access("/dev/tpm0", F_OK) == 0) {
        return kernel_census();
    }
    fail("census: neither the software-TPM harness nor a kernel /dev/tpm0 is there");
}

}  // namespace tavek::swtpm
