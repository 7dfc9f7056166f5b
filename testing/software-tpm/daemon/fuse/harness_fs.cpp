// SPDX-License-Identifier: Apache-2.0
// The FUSE glue: the requests of the kernel, handed to the device files
// (device_files.cpp) or the control files.
#include "harness_fs.hpp"

#include "harness/harness_files.hpp"
#include "harness/stage_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tavek::swtpm {
namespace {

// Hands each request of the kernel to the one HarnessFs kept as the session's user data, which
// answers it for the root directory, a device node or a control file. The inode number alone
// decides which: device() and control() map it to a node or to a registry index, and the handlers
// branch on the result. Mode and owner live in one map that the constructor fills, setattr
// changes, and both the stat answers and may_use_nodes read. For a control file, open stores a
// snapshot under a fresh fh, reads are served from it, and release drops it.
HarnessFs* fs(fuse_req_t req) { return static_cast<HarnessFs*>(fuse_req_userdata(req)); }

}  // namespace

HarnessFs::HarnessFs(SwtpmLink& tpm, NodeOptions nodes, StageList& stages) {
    tpmrm0_.record.name = "tpmrm0";
    tpmrm0_.record.denied = nodes.deny_tpmrm0;
    tpmrm0_.record.spaces = true;
    tpm0_.record.name = "tpm0";
    // The kernel's raw device takes one open at a time and refuses the
    // next; its resource manager takes any number, each file in its own
    // handle space, their commands one after the other on the TPM.
    tpm0_.record.open_waits = nodes.tpm0_open_waits;
    direct_.record.name = "direct";
    direct_.record.logged = false;

    // logged_ points at the records of tpmrm0_ and tpm0_ inside this object, so whoever keeps
    // these pointers relies on the object staying where it is. The direct node is not among them
    // and so has no line in the `nodes` file.
    const HarnessParts parts{tpm, logged_};
    add_control_files(controls_, stages, parts);
    logged_path_ = CommandPath(build_path(stages, parts));
    // The direct node, for provisioning, the census and the actions, sees
    // swtpm as it is.
    std::vector<std::unique_ptr<Stage>> direct;
    direct.push_back(tpm_stage(tpm));
    direct_path_ = CommandPath(std::move(direct));

    // Every file starts as the daemon's user's (root, or in an ordinary
    // user's run that user): the devices and writable control files 0666.
    attributes_[root_ino] = {0755, getuid(), getgid()};
    for (const DeviceEntry& e : device_entries) {
        attributes_[e.ino] = {0666, getuid(), getgid()};
    }
    // Needs the registry complete: setattr and may_use_nodes look inodes up with at(), which
    // throws on a missing key, so every inode that exists() accepts must have its entry here.
    for (size_t i = 0; i < controls_.size(); ++i) {
        attributes_[first_control_ino + i] = {controls_.file(i).mode(), getuid(), getgid()};
    }
}

// Null for the root, the control files and unknown inodes; the handlers use that to tell a device
// from the rest.
HarnessFs::DeviceNode* HarnessFs::device(fuse_ino_t ino) {
    switch (ino) {
        case tpmrm0_ino: return &tpmrm0_;
        case tpm0_ino: return &tpm0_;
        case direct_ino: return &direct_;
        default: return nullptr;
    }
}

const DeviceEntry* HarnessFs::device_entry(fuse_ino_t ino) const {
    for (const DeviceEntry& e : device_entries) {
        if (e.ino == ino) {
            return &e;
        }
    }
    return nullptr;
}

// FUSE_ROOT_ID is 1, so the devices are 2 to 4 and control files start at 5. With three files
// registered, inode 6 gives index 1, and inode 8 gives 3, which is past the end and yields
// nullopt.
std::optional<size_t> HarnessFs::control(fuse_ino_t ino) const {
    if (ino < first_control_ino || ino - first_control_ino >= controls_.size()) {
        return std::nullopt;
    }
    return ino - first_control_ino;
}

// The size stays 0 for every file, since a control file's text is only made at open. An inode
// without attributes gets its number and zeros elsewhere.
void HarnessFs::fill_stat(fuse_ino_t ino, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    const auto it = attributes_.find(ino);
    if (it == attributes_.end()) {
        return;
    }
    st.st_uid = it->second.uid;
    st.st_gid = it->second.gid;
    if (ino == root_ino) {
        st.st_mode = S_IFDIR | it->second.mode;
        st.st_nlink = 2;
        return;
    }
    mode_t mode = it->second.mode;
    // Overrides only what is reported: a chmod of the denied node is still kept in attributes_,
    // but the kernel goes on seeing mode 0.
    if (ino == tpmrm0_ino && tpmrm0_.record.denied) {
        mode = 0;
    }
    // The devices too are shown as regular files. With a character device's type the kernel would
    // take an open to a driver of its own instead of sending it here.
    st.st_mode = S_IFREG | mode;
    st.st_nlink = 1;
}

void HarnessFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != root_ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::optional<fuse_ino_t> ino;
    for (const DeviceEntry& e : device_entries) {
        if (std::strcmp(e.name, name) == 0) {
            ino = e.ino;
        }
    }
    // Looked up after the devices, so a control file with a device's name would win.
    if (auto i = controls_.find(name)) {
        ino = first_control_ino + *i;
    }
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param param{};
    param.ino = *ino;
    // For this long the kernel may answer from its own copy of the name and attributes without
    // asking again.
    param.attr_timeout = attr_timeout_s;
    param.entry_timeout = attr_timeout_s;
    fill_stat(*ino, param.attr);
    fuse_reply_entry(req, &param);
}

void HarnessFs::getattr(fuse_req_t req, fuse_ino_t ino) {
    if (!exists(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = {};
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, attr_timeout_s);
}

void HarnessFs::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int to_set) {
    if (!exists(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Truncating a wire log (shell "> file", O_TRUNC) clears it. chmod and
    // chown are kept; the kernel has checked that the caller may make them
    // (default_permissions). Times are not kept.
    if ((to_set & FUSE_SET_ATTR_SIZE) && attr->st_size == 0) {
        if (auto i = control(ino)) {
            controls_.file(*i).truncated();
        }
    }
    Attributes& kept = attributes_.at(ino);
    // Drops the file type bits, which fill_stat adds back by inode: 0100640 is kept as 0640.
    if (to_set & FUSE_SET_ATTR_MODE) {
        kept.mode = attr->st_mode & 07777;
    }
    if (to_set & FUSE_SET_ATTR_UID) {
        kept.uid = attr->st_uid;
    }
    if (to_set & FUSE_SET_ATTR_GID) {
        kept.gid = attr->st_gid;
    }
    // Answers with the attributes as they now stand, so the kernel's cached copy is replaced at
    // once.
    struct stat st = {};
    fill_stat(ino, st);
    fuse_reply_attr(req, &st, attr_timeout_s);
}

// The offset is the index of the entry to go on from, and each entry carries the index after its
// own. If a buffer ends with tpmrm0 (index 2, offset 3), the next call comes with 3 and starts at
// tpm0. The list is rebuilt on each call, so its order must not change between calls. At the end
// nothing is added, and the empty answer tells the kernel to stop.
void HarnessFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
    if (ino != root_ino) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", root_ino}, {"..", root_ino}};
    for (const DeviceEntry& e : device_entries) {
        names.emplace_back(e.name, e.ino);
    }
    for (size_t i = 0; i < controls_.size(); ++i) {
        names.emplace_back(controls_.file(i).name(), first_control_ino + i);
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st = {};
        fill_stat(names[i].second, st);
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
        // writes nothing; the entry is left for the next call.
        if (need > size - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

bool HarnessFs::may_use_nodes(fuse_req_t req) const {
    const fuse_ctx* caller = fuse_req_ctx(req);
    if (caller->uid == 0) {
        return true;  // as the kernel lets root open any node
    }
    std::vector<gid_t> groups(64);
    int n = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    // The return value is the total number of groups even when the array is smaller: a caller in
    // 70 groups gets 70 with 64 filled in, so the list is fetched again at full size.
    if (n > static_cast<int>(groups.size())) {
        groups.resize(static_cast<size_t>(n));
        n = fuse_req_getgroups(req, n, groups.data());
    }
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);  // none known: only the owner and other bits count
    // Both nodes must grant access; one that does not is enough to refuse.
    for (fuse_ino_t ino : {tpmrm0_ino, tpm0_ino}) {
        const Attributes& a = attributes_.at(ino);
        const bool in_group = caller->gid == a.gid || std::find(groups.begin(), groups.end(), a.gid) != groups.end();
        // One class of bits decides, the first that matches, even if a later one would grant more.
        // With 0660 a group member gets 066 & 06 = 06 and passes, another user gets 0 and is
        // refused; with 0066 the owner is refused.
        const mode_t bits = caller->uid == a.uid ? a.mode >> 6 : in_group ? a.mode >> 3 : a.mode;
        if ((bits & 06) != 06) {
            return false;
        }
    }
    return true;
}

bool HarnessFs::follows_the_nodes(fuse_ino_t ino) const {
    if (const DeviceEntry* e = device_entry(ino)) {
        return e->follows_the_nodes;
    }
    const std::optional<size_t> i = control(ino);
    return i && controls_.file(*i).follows_the_nodes();
}

void HarnessFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Comes on top of the kernel's check of the file's own mode, which cannot take the modes of
    // other files into account.
    if (follows_the_nodes(ino) && !may_use_nodes(req)) {
        fuse_reply_err(req, EACCES);
        return;
    }
    if (DeviceNode* node = device(ino)) {
        device_open(*node, req, fi);
    } else if (auto i = control(ino)) {
        control_open(req, *i, fi);
    } else {
        fuse_reply_err(req, ENOENT);
    }
}

// The text is made once per open, so a client that fetches it in several reads gets one consistent
// state. If it cannot be made, the open itself fails and no snapshot is left behind.
void HarnessFs::control_open(fuse_req_t req, size_t index, fuse_file_info* fi) {
    fi->fh = next_fh_++;
    // Reads bypass the page cache. The files report size 0, so cached reads would end before the
    // first byte.
    fi->direct_io = 1;
    // A write-only open makes no text, so writing to a file does not cost the work of reading it.
    // A read-write open does, and its own writes do not change that snapshot.
    if ((fi->flags & O_ACCMODE) != O_WRONLY) {
        auto text = controls_.read(index);
        if (!text) {
            fuse_reply_err(req, text.error());
            return;
        }
        snapshots_[fi->fh] = std::move(*text);
    }
    fuse_reply_open(req, fi);
}

void HarnessFs::control_read(fuse_req_t req, size_t size, off_t off, const fuse_file_info* fi) {
    auto it = snapshots_.find(fi->fh);
    // Reached when the file was opened write-only.
    if (it == snapshots_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const std::string& text = it->second;
    auto pos = static_cast<size_t>(std::max<off_t>(off, 0));
    // An empty answer is the end of the file. Otherwise the length is cut to what is left: of a
    // 10-byte text, a read of 4096 at 6 returns 4 bytes.
    if (pos >= text.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, text.data() + pos, std::min(size, text.size() - pos));
}

void HarnessFs::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        device_read(*node, req, size, fi);
    } else {
        control_read(req, size, off, fi);
    }
}

// The callback drops the offset, so a write cannot be placed within a file. It is answered with
// its full size or an error, never as a partial write.
void HarnessFs::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        device_write(*node, req, reinterpret_cast<const std::uint8_t*>(buf), size, fi);
        return;
    }
    const std::optional<size_t> i = control(ino);
    const int err = i ? controls_.write(*i, std::string_view(buf, size)) : EACCES;
    if (err != 0) {
        fuse_reply_err(req, err);
    } else {
        fuse_reply_write(req, size);
    }
}

void HarnessFs::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (DeviceNode* node = device(ino)) {
        device_release(*node, fi);
    } else {
        // A write-only open has no snapshot, and erasing a missing key does nothing.
        snapshots_.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
}

namespace {

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) { fs(req)->lookup(req, parent, name); }
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { fs(req)->getattr(req, ino); }
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    fs(req)->setattr(req, ino, attr, to_set);
}
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    fs(req)->readdir(req, ino, size, off);
}
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->open(req, ino, fi); }
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    fs(req)->read(req, ino, size, off, fi);
}
void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    fs(req)->write(req, ino, buf, size, fi);
}
// Sent at each close of a descriptor, which can be several times for one open after dup or fork.
// State is therefore dropped in release, which comes once, after the last close.
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { fs(req)->release(req, ino, fi); }
void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* ph) {
    fs(req)->poll(req, ino, fi, ph);
}

fuse_lowlevel_ops make_operations() {
    // Operations not set below stay null, and libfuse answers requests such as mkdir or unlink
    // with ENOSYS itself.
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.poll = op_poll;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& HarnessFs::operations() {
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

}  // namespace tavek::swtpm
