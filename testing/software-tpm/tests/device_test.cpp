// SPDX-License-Identifier: Apache-2.0
// The device files behave like the kernel's TPM character device towards a
// client: whole commands in, responses out in parts, poll, one open of tpm0
// at a time (a second fails with EBUSY unless the run asks it to wait), and
// no wedging when a client goes away. The many opens of tpmrm0 are in
// space_test.cpp.
#include "tavek_swtpm_client.hpp"
#include "tpm_access.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace tavek::swtpm::test {
namespace {

constexpr const char* tpm0_path = "/dev/tpm0";

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!harness_available() || layout() != "both") {
            GTEST_SKIP() << "needs the harness, layout both";
        }
        clear_wire_logs();
    }

    // Waits (without a deadline of its own: the test's timeout is the limit)
    // until the daemon has parked the given number of opens on the node.
    static void wait_for_waiters(Node node, std::uint64_t n) {
        while (node_stats(node).waiting != n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Whether a second open of the node waits: on tpm0 only with
    // --tpm0-open-waits (else it fails with EBUSY); tpmrm0 takes any number
    // of opens at once.
    static bool open_waits(Node node) {
        const char* waits = std::getenv("TAVEK_SWTPM_TPM0_OPEN_WAITS");
        return node == Node::tpm0 && waits && std::string(waits) == "1";
    }
};

const std::string& node_path(Node node) {
    static const std::string tpmrm0 = "/dev/tpmrm0", tpm0 = tpm0_path;
    return node == Node::tpmrm0 ? tpmrm0 : tpm0;
}

TEST_F(DeviceTest, ResponseIsReadHeaderFirstThenTheRest) {
    RawDevice dev(tpm0_path);
    ASSERT_EQ(dev.write(get_random_command(16)), 12);
    auto header = dev.read(10);
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(response_code(header), 0u);
    const std::uint32_t total = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
                                (std::uint32_t{header[4]} << 8) | header[5];
    EXPECT_EQ(total, 10u + 2u + 16u);
    EXPECT_EQ(dev.read(4096).size(), total - 10u);
    EXPECT_TRUE(dev.read(4096).empty()) << "nothing is left after the whole response";
}

TEST_F(DeviceTest, PollIsReadableOnlyWhileAResponseIsPending) {
    RawDevice dev(tpm0_path);
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLOUT);
    ASSERT_EQ(dev.write(get_random_command(8)), 12);
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLIN);
    dev.read(10);
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLIN) << "part of the response is still there";
    dev.read(4096);
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLOUT);
}

TEST_F(DeviceTest, NewCommandBeforeAnyReadIsRefusedButAPartReadResponseIsDropped) {
    RawDevice dev(tpm0_path);
    ASSERT_EQ(dev.write(get_random_command(8)), 12);
    EXPECT_EQ(dev.write(get_random_command(8)), -EBUSY);
    dev.read(10);
    ASSERT_EQ(dev.write(get_random_command(4)), 12);
    EXPECT_EQ(dev.read(4096).size(), 10u + 2u + 4u) << "the response of the new command, not the rest of the old";
}

TEST_F(DeviceTest, MalformedCommandsAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        long result;
    };
    auto wrong_size = get_random_command(8);
    wrong_size[5] = 13;
    const Case cases[] = {
        {"shorter than a header", {0x80, 0x01, 0x00, 0x00, 0x00, 0x0c}, -EINVAL},
        {"header size disagrees with the write", wrong_size, -EINVAL},
        {"larger than the device buffer", std::vector<std::uint8_t>(4097, 0), -E2BIG},
    };
    RawDevice dev(tpm0_path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dev.write(c.bytes), c.result);
    }
    EXPECT_TRUE(wire_log(Node::tpm0).empty());
    EXPECT_EQ(response_code(dev.transact(get_random_command(8))), 0u) << "the node still works";
}

TEST_F(DeviceTest, SecondOpenWaitsUntilTheFirstIsClosed) {
    for (Node node : {Node::tpmrm0, Node::tpm0}) {
        SCOPED_TRACE(node_name(node));
        if (!open_waits(node)) {
            continue;
        }
        auto first = std::make_unique<RawDevice>(node_path(node));
        std::atomic<bool> first_closed{false};
        std::atomic<bool> second_saw_closed{false};
        std::thread second([&] {
            RawDevice dev(node_path(node));
            second_saw_closed = first_closed.load();
            EXPECT_EQ(response_code(dev.transact(get_random_command(8))), 0u);
        });
        wait_for_waiters(node, 1);
        EXPECT_EQ(response_code(first->transact(get_random_command(8))), 0u) << "the holder is served meanwhile";
        first_closed = true;
        first.reset();
        second.join();
        EXPECT_TRUE(second_saw_closed);
    }
}

// As the kernel's /dev/tpm0: while it is open, another open fails at once
// with EBUSY (the open returning at all shows it did not wait), the holder
// goes on, and once it has closed the node opens again.
TEST_F(DeviceTest, SecondOpenOfTpm0FailsWithEbusyWhileItIsOpen) {
    if (open_waits(Node::tpm0)) {
        GTEST_SKIP() << "a second open of tpm0 waits in this run (--tpm0-open-waits)";
    }
    const auto before = node_stats(Node::tpm0);
    auto holder = std::make_unique<RawDevice>(tpm0_path);
    for (int flags : {O_RDWR | O_NONBLOCK, O_RDWR}) {
        errno = 0;
        const int fd = ::open(tpm0_path, flags | O_CLOEXEC);
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        EXPECT_EQ(fd, -1) << "flags " << flags;
        EXPECT_EQ(error, EBUSY) << "flags " << flags;
    }
    EXPECT_EQ(response_code(holder->transact(get_random_command(8))), 0u) << "the holder is still served";
    const auto during = node_stats(Node::tpm0);
    EXPECT_EQ(during.busy_opens, before.busy_opens + 2);
    EXPECT_EQ(during.waiting, 0u);
    EXPECT_EQ(during.opens, before.opens + 1);
    holder.reset();
    RawDevice again(tpm0_path);
    EXPECT_EQ(response_code(again.transact(get_random_command(8))), 0u);
}

TEST_F(DeviceTest, ClientDyingBetweenWriteAndReadLeavesNoResponseBehind) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RawDevice dev(tpm0_path);
        _exit(dev.write(get_random_command(32)) == 12 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RawDevice dev(tpm0_path);
    EXPECT_EQ(dev.poll_now() & (POLLIN | POLLOUT), POLLOUT) << "the dead client's response is gone";
    EXPECT_EQ(dev.transact(get_random_command(4)).size(), 16u);
}

TEST_F(DeviceTest, OpenerKilledWhileWaitingDoesNotHoldTheNode) {
    for (Node node : {Node::tpmrm0, Node::tpm0}) {
        SCOPED_TRACE(node_name(node));
        if (!open_waits(node)) {
            continue;
        }
        auto holder = std::make_unique<RawDevice>(node_path(node));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RawDevice dev(node_path(node));  // parks until killed
            _exit(0);
        }
        wait_for_waiters(node, 1);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(node_stats(node).waiting, 0u);
        holder.reset();
        RawDevice again(node_path(node));
        EXPECT_EQ(response_code(again.transact(get_random_command(8))), 0u);
    }
}

}  // namespace
}  // namespace tavek::swtpm::test
