// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <fcntl.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include "clock.hpp"
#include "programs.hpp"

namespace bench {

// Writes two series of raw start and end times to the CSV: round trips of one small TPM command
// over a connection that stays open, then bare open and close pairs on the device. The command
// goes straight to the TCTI, so no ESAPI work is in the figures. Setting up the connection and
// writing the rows happen outside the timed spans. Any failure ends the process with status 1.
void time_bridge(int round_trips, std::FILE* csv) {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    if (Tss2_TctiLdr_Initialize("device:/dev/tpmrm0", &tcti) != TSS2_RC_SUCCESS) {
        std::fprintf(stderr, "tavek-bench: cannot open device:/dev/tpmrm0\n");
        std::exit(1);
    }
    // TPM2_GetRandom(16): tag TPM_ST_NO_SESSIONS, size 12, code 0x17B.
    const std::uint8_t command[] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7B, 0, 16};
    std::fprintf(csv, "what,index,start_ns,end_ns\n");
    for (int i = 0; i < round_trips; ++i) {
        std::uint8_t response[4096];
        // Receive takes the buffer's capacity from size and overwrites it with the response
        // length, so it must be reset for each round.
        std::size_t size = sizeof response;
        const std::uint64_t start = now_ns();
        TSS2_RC rc = Tss2_Tcti_Transmit(tcti, sizeof command, command);
        if (rc == TSS2_RC_SUCCESS) {
            rc = Tss2_Tcti_Receive(tcti, &size, response, TSS2_TCTI_TIMEOUT_BLOCK);
        }
        const std::uint64_t end = now_ns();
        // Checked only after the end time is taken, which keeps the error handling out of the
        // measured span.
        if (rc != TSS2_RC_SUCCESS) {
            std::fprintf(stderr, "tavek-bench: GetRandom round trip failed with 0x%08x\n", rc);
            std::exit(1);
        }
        std::fprintf(csv, "bridge,%d,%llu,%llu\n", i, static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(end));
    }
    Tss2_TctiLdr_Finalize(&tcti);

    // Every call also opens and closes the device file once.
    for (int i = 0; i < round_trips; ++i) {
        const std::uint64_t start = now_ns();
        const int fd = ::open("/dev/tpmrm0", O_RDWR);
        if (fd < 0 || ::close(fd) != 0) {
            std::perror("/dev/tpmrm0");
            std::exit(1);
        }
        const std::uint64_t end = now_ns();
        std::fprintf(csv, "open_close,%d,%llu,%llu\n", i, static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(end));
    }
    std::fflush(csv);
}

}  // namespace bench
