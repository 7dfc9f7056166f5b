// SPDX-License-Identifier: Apache-2.0
// What the harness keeps of one device node (tpmrm0, tpm0, direct), apart
// from FUSE: its rules, its open files with the response each waits to have
// read and its handle space, and its counts and wire log. The record
// travels with each command through the path; the FUSE glue serves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavek::swtpm {

// The handle space of an open file of the resource manager's node, between
// its commands; the space stage (stages/space/) loads and saves it.
struct HandleSpace {
    // As many objects and sessions as the kernel's space holds, and as many
    // bytes of saved contexts of each.
    static constexpr size_t slots = 3;
    static constexpr size_t context_bytes = 16384;

    std::uint64_t id = 0;  // the space's number in the wire log
    // The saved context of the object in slot i (virtual handle
    // 0x80FFFFFF - i); empty while the slot is free.
    std::array<std::vector<std::uint8_t>, slots> objects;
    // The sessions' handles (0: free slot) and their saved contexts.
    std::array<std::uint32_t, slots> sessions{};
    std::array<std::vector<std::uint8_t>, slots> session_contexts;
};

// A command the path sent to the TPM around the client's own.
struct Swap {
    std::uint32_t command_code;
    std::uint32_t handle;  // the TPM's handle it loaded, saved or flushed
};

// One open file of a node.
struct OpenFile {
    // A response waits to be read from the write of its command until its
    // last byte is read; it may be empty (a hostile TPM may send nothing),
    // and then one read of 0 bytes takes it.
    bool pending = false;
    std::vector<std::uint8_t> response;
    size_t claimed_size = 0;  // the size its header states
    size_t read_pos = 0;
    bool response_read = true;
    int error = 0;  // instead of the response: the errno its read fails with
    // The file's handle space, on a node that keeps them (tpmrm0).
    std::unique_ptr<HandleSpace> space;
};

struct NodeRecord {
    std::string name;
    bool logged = true;   // wire log, faults and mutations apply
    bool denied = false;  // every open fails with EACCES
    // Like the kernel's resource manager: any number of files may be open,
    // each with a handle space of its own (tpmrm0). Otherwise one file at a
    // time, as the raw device.
    bool spaces = false;
    // While an exclusive node is open, another open waits for it to be
    // closed; else it fails with EBUSY at once, as on the kernel's /dev/tpm0.
    bool open_waits = true;

    std::map<std::uint64_t, OpenFile> files;  // by fh
    OpenFile* file(std::uint64_t fh) {
        auto it = files.find(fh);
        return it == files.end() ? nullptr : &it->second;
    }
    // A file opened as fh, with a space of its own on a node that keeps them.
    OpenFile& open(std::uint64_t fh) {
        OpenFile& f = files[fh];
        if (spaces) {
            f.space = std::make_unique<HandleSpace>();
            f.space->id = ++spaces_made;
        }
        return f;
    }

    std::string log;
    std::uint64_t opens = 0;
    std::uint64_t denied_opens = 0;
    std::uint64_t busy_opens = 0;
    std::uint64_t waiting = 0;  // opens parked until the holder closes
    std::uint64_t commands = 0;
    std::uint64_t spaces_made = 0;  // numbers the spaces in the wire log
};

}  // namespace tavek::swtpm
