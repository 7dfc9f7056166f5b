// SPDX-License-Identifier: Apache-2.0
// Helpers the guest's init runs around the tests, both on the raw device
// /dev/tpm0:
//
//   tavek-vm-guest-tool pcrs FILE   extend PCRs 0..7 as the software-TPM
//                                   harness provisions them (those FILE
//                                   lists as zero stay at zero), then check
//                                   that they hold the values of FILE
//   tavek-vm-guest-tool census      list the handles the TPM holds and
//                                   flush them, so that one test's leftovers
//                                   do not fail the next; exit 1 if there
//                                   was any
//
// The guest's TPM is reset at boot, so PCRs provisioned on the host are
// gone; the firmware (qboot) measures nothing, so PCRs 0..7 start at zero
// and one extend each gives the harness's values again.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "checks.hpp"

namespace {

constexpr const char* raw_device = "device:/dev/tpm0";

void check(TSS2_RC rc, const char* what) {
    if (rc != TSS2_RC_SUCCESS) {
        throw std::runtime_error(std::string(what) + ": " + Tss2_RC_Decode(rc));
    }
}

struct Esys {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* ctx = nullptr;
    Esys() {
        check(Tss2_TctiLdr_Initialize(raw_device, &tcti), "TCTI device:/dev/tpm0");
        if (const TSS2_RC rc = Esys_Initialize(&ctx, tcti, nullptr); rc != TSS2_RC_SUCCESS) {
            Tss2_TctiLdr_Finalize(&tcti);
            check(rc, "Esys_Initialize");
        }
    }
    ~Esys() {
        Esys_Finalize(&ctx);
        Tss2_TctiLdr_Finalize(&tcti);
    }
    Esys(const Esys&) = delete;
    Esys& operator=(const Esys&) = delete;
};

tavek::vm::PcrValues read_pcrs(ESYS_CONTEXT* ctx) {
    TPML_PCR_SELECTION selection{};
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = 0xFF;
    UINT32 counter = 0;
    TPML_PCR_SELECTION* out_selection = nullptr;
    TPML_DIGEST* values = nullptr;
    check(Esys_PCR_Read(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection, &counter, &out_selection, &values),
          "TPM2_PCR_Read");
    Esys_Free(out_selection);
    tavek::vm::PcrValues pcrs{};
    const bool complete = values->count == 8 && std::all_of(values->digests, values->digests + 8,
                                                            [](const TPM2B_DIGEST& d) { return d.size == 32; });
    if (complete) {
        for (unsigned i = 0; i < 8; ++i) {
            std::copy_n(values->digests[i].buffer, 32, pcrs[i].begin());
        }
    }
    Esys_Free(values);
    if (!complete) {
        throw std::runtime_error("TPM2_PCR_Read: the TPM did not return eight SHA-256 values");
    }
    return pcrs;
}

int provision_pcrs(const std::string& file) {
    const tavek::vm::PcrValues expected = tavek::vm::read_pcr_file(file);
    Esys esys;
    constexpr std::array<std::uint8_t, 32> reset_value{};
    for (unsigned i = 0; i < 8; ++i) {
        if (expected[i] == reset_value) {
            continue;
        }
        const std::string text = "tavek-pcr-" + std::to_string(i);
        const auto digest = tavek::vm::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        TPML_DIGEST_VALUES values{};
        values.count = 1;
        values.digests[0].hashAlg = TPM2_ALG_SHA256;
        std::copy(digest.begin(), digest.end(), values.digests[0].digest.sha256);
        check(Esys_PCR_Extend(esys.ctx, ESYS_TR_PCR0 + i, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &values),
              "TPM2_PCR_Extend");
    }
    const tavek::vm::PcrValues actual = read_pcrs(esys.ctx);
    int status = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (actual[i] != expected[i]) {
            std::fprintf(stderr, "PCR %u is %s, %s lists %s\n", i, tavek::vm::hex(actual[i]).c_str(), file.c_str(),
                         tavek::vm::hex(expected[i]).c_str());
            status = 1;
        }
    }
    return status;
}

int census_and_flush() {
    const tavek::vm::Census c = tavek::vm::census(raw_device);
    if (c.empty()) {
        return 0;
    }
    std::fputs(c.text().c_str(), stdout);
    Esys esys;
    TSS2_SYS_CONTEXT* sys = nullptr;
    check(Esys_GetSysContext(esys.ctx, &sys), "Esys_GetSysContext");
    for (const auto* handles : {&c.transient, &c.loaded_sessions, &c.saved_sessions}) {
        for (const auto handle : *handles) {
            check(Tss2_Sys_FlushContext(sys, handle), "TPM2_FlushContext");
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 3 && std::strcmp(argv[1], "pcrs") == 0) {
        return provision_pcrs(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "census") == 0) {
        return census_and_flush();
    }
    std::fprintf(stderr, "usage: tavek-vm-guest-tool pcrs FILE | census\n");
    return 2;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tavek-vm-guest-tool: %s\n", e.what());
    return 2;
}
