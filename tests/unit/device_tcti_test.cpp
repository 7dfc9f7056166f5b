// SPDX-License-Identifier: Apache-2.0
// The plug-in's device TCTI against tpm2-tss's own, reached through its
// loader: the same TSS code for every failure, so every error text stays
// as it was. Both are pointed at a FIFO opened read-write, which hands
// back what was written, so the "answer" to each command is the command
// itself, shaped as each case needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/transport/device_tcti.hpp"
#include "support/tcti_loader.hpp"

namespace tavek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh FIFO for each case, removed with the fixture.
class Fifo {
public:
    Fifo() {
        char dir[] = "/tmp/tavek-tcti-XXXXXX";
        dir_ = ::mkdtemp(dir);
        path_ = dir_ + "/node";
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    }
    ~Fifo() { std::filesystem::remove_all(dir_); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// The two TCTIs, opened on the same kind of node.
struct Pair {
    Fifo ours_node, theirs_node;
    TSS2_TCTI_CONTEXT* ours = nullptr;
    TSS2_TCTI_CONTEXT* theirs = nullptr;
    Pair() {
        EXPECT_EQ(open_device_tcti(ours_node.path().c_str(), &ours), TSS2_RC_SUCCESS);
        const std::string config = "device:" + theirs_node.path();
        EXPECT_EQ(testing::initialize_tcti_loader(config.c_str(), &theirs), TSS2_RC_SUCCESS);
    }
    ~Pair() {
        close_device_tcti(ours);
        Tss2_TctiLdr_Finalize(&theirs);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

Bytes header(std::uint32_t announced, std::size_t real_size) {
    Bytes out(real_size, 0);
    const std::uint8_t head[10] = {0x80,
                                   0x01,
                                   static_cast<std::uint8_t>(announced >> 24),
                                   static_cast<std::uint8_t>(announced >> 16),
                                   static_cast<std::uint8_t>(announced >> 8),
                                   static_cast<std::uint8_t>(announced),
                                   0,
                                   0,
                                   0,
                                   0};
    for (std::size_t i = 0; i < real_size && i < 10; ++i) {
        out[i] = head[i];
    }
    return out;
}

struct Outcome {
    TSS2_RC transmit;
    TSS2_RC receive;
    std::size_t size;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << std::hex << "transmit 0x" << o.transmit << ", receive 0x" << o.receive << std::dec << ", size " << o.size;
}

// Sends the first `sent` bytes of `command`, then waits for the answer.
Outcome exchange_on(TSS2_TCTI_CONTEXT* tcti, const Bytes& command, std::size_t sent, std::size_t buffer,
                    std::int32_t timeout) {
    Outcome o{};
    o.transmit = Tss2_Tcti_Transmit(tcti, sent, command.data());
    Bytes answer(buffer);
    o.size = buffer;
    o.receive = Tss2_Tcti_Receive(tcti, &o.size, answer.data(), timeout);
    return o;
}

TEST(DeviceTcti, AnOpenThatFailsGivesTheCodeOfTpm2TsssDeviceTcti) {
    for (const char* path : {"/nonexistent/tpmrm0", "/", "/etc/hostname/tpm0", ""}) {
        SCOPED_TRACE(path);
        TSS2_TCTI_CONTEXT* ours = reinterpret_cast<TSS2_TCTI_CONTEXT*>(1);
        const TSS2_RC rc = open_device_tcti(path, &ours);
        EXPECT_EQ(ours, nullptr);
        TSS2_TCTI_CONTEXT* theirs = nullptr;
        const std::string config = std::string("device:") + path;
        const TSS2_RC expected = testing::initialize_tcti_loader(config.c_str(), &theirs);
        ASSERT_NE(expected, TSS2_RC_SUCCESS);
        EXPECT_EQ(rc, expected);
    }
}

TEST(DeviceTcti, EachAnswerGivesTheCodeAndSizeOfTpm2TsssDeviceTcti) {
    struct Case {
        const char* name;
        Bytes command;  // read back as the answer
        std::size_t sent;
        std::size_t buffer;
        std::int32_t timeout;
    };
    const Case cases[] = {
        {"a bare header", header(10, 10), 10, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"header and body", header(30, 30), 30, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"shorter than a header", header(10, 5), 5, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"one byte short of a header", header(9, 9), 9, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"a header announcing more than came", header(100, 14), 14, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"a header announcing less than came", header(10, 14), 14, 4096, TSS2_TCTI_TIMEOUT_BLOCK},
        {"longer than the buffer", header(40, 40), 40, 20, TSS2_TCTI_TIMEOUT_BLOCK},
        {"no answer within the timeout", header(10, 10), 0, 4096, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair tctis;
        const Outcome ours = exchange_on(tctis.ours, c.command, c.sent, c.buffer, c.timeout);
        const Outcome theirs = exchange_on(tctis.theirs, c.command, c.sent, c.buffer, c.timeout);
        EXPECT_EQ(ours, theirs);
        // And what each may do next: send again, or still wait.
        const Bytes next = header(10, 10);
        EXPECT_EQ(Tss2_Tcti_Transmit(tctis.ours, next.size(), next.data()),
                  Tss2_Tcti_Transmit(tctis.theirs, next.size(), next.data()));
    }
}

TEST(DeviceTcti, OutOfOrderCallsAndWhatTheKernelLacksGiveTheSameCodes) {
    Pair tctis;
    size_t size = 4096;
    Bytes buffer(size);
    size_t their_size = size;
    EXPECT_EQ(Tss2_Tcti_Receive(tctis.ours, &size, buffer.data(), 0),
              Tss2_Tcti_Receive(tctis.theirs, &their_size, buffer.data(), 0))
        << "an answer asked for before any command";
    EXPECT_EQ(Tss2_Tcti_Cancel(tctis.ours), TSS2_TCTI_RC_NOT_IMPLEMENTED);
    EXPECT_EQ(Tss2_Tcti_SetLocality(tctis.ours, 1), Tss2_Tcti_SetLocality(tctis.theirs, 1));
    EXPECT_EQ(Tss2_Tcti_SetLocality(tctis.ours, 1), TSS2_TCTI_RC_NOT_IMPLEMENTED);
    TPM2_HANDLE handle = 0x81000001;
    EXPECT_EQ(Tss2_Tcti_MakeSticky(tctis.ours, &handle, 1), TSS2_TCTI_RC_NOT_IMPLEMENTED);
    const Bytes command = header(10, 10);
    ASSERT_EQ(Tss2_Tcti_Transmit(tctis.ours, command.size(), command.data()), TSS2_RC_SUCCESS);
    ASSERT_EQ(Tss2_Tcti_Transmit(tctis.theirs, command.size(), command.data()), TSS2_RC_SUCCESS);
    EXPECT_EQ(Tss2_Tcti_Transmit(tctis.ours, command.size(), command.data()),
              Tss2_Tcti_Transmit(tctis.theirs, command.size(), command.data()))
        << "a second command while an answer is due";
    EXPECT_EQ(Tss2_Tcti_Cancel(tctis.ours), Tss2_Tcti_Cancel(tctis.theirs));
    // Asked only for the size, both name a buffer for any answer.
    size = 0;
    their_size = 0;
    EXPECT_EQ(Tss2_Tcti_Receive(tctis.ours, &size, nullptr, 0), TSS2_RC_SUCCESS);
    EXPECT_EQ(size, 4096u);
}

// An empty read (a node that hung up) takes the answer as it is: the next
// command may go out. /dev/null reads empty at once (tpm2-tss's TCTI will
// not open it, so ours stands alone here).
TEST(DeviceTcti, AfterAnEmptyReadTheNextCommandGoesOut) {
    TSS2_TCTI_CONTEXT* ours = nullptr;
    ASSERT_EQ(open_device_tcti("/dev/null", &ours), TSS2_RC_SUCCESS);
    const Bytes command = header(10, 10);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Outcome mine = exchange_on(ours, command, command.size(), 4096, TSS2_TCTI_TIMEOUT_BLOCK);
        EXPECT_EQ(mine.transmit, TSS2_RC_SUCCESS);
        EXPECT_EQ(mine.receive, TSS2_TCTI_RC_NO_CONNECTION);
    }
    close_device_tcti(ours);
}

// The descriptor is close-on-exec from the open itself, and non-blocking
// so that the wait for an answer is the poll's.
TEST(DeviceTcti, TheDescriptorIsCloseOnExecAndNonBlocking) {
    Fifo node;
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ASSERT_EQ(open_device_tcti(node.path().c_str(), &tcti), TSS2_RC_SUCCESS);
    TSS2_TCTI_POLL_HANDLE handles[2];
    size_t count = 2;
    ASSERT_EQ(Tss2_Tcti_GetPollHandles(tcti, handles, &count), TSS2_RC_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(::fcntl(handles[0].fd, F_GETFD) & FD_CLOEXEC, 0);
    const int flags = ::fcntl(handles[0].fd, F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    close_device_tcti(tcti);
    EXPECT_EQ(::fcntl(handles[0].fd, F_GETFD), -1) << "the close leaves the descriptor open";
}

}  // namespace
}  // namespace tavek
