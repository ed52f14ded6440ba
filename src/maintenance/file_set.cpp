#include "src/maintenance/file_set.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "platform/region_lock.h"
#include "src/core/file_names.h"
#include "src/core/handle.h"

namespace orv::maint {
namespace {

plat::Env& env() { return *plat::Env::current(); }

void must(int64_t rc, const char* what, const std::string& path) {
    ORV_CHECK_AS_MSG(rc >= 0, what, path + ": " + plat::error_text(static_cast<int>(rc)));
}

void rename_file(const std::string& from, const std::string& to) {
    must(env().rename(from, to), "the file could be renamed", from + " -> " + to);
}

// Moves a file when it exists.
void move_if_exists(const std::string& from, const std::string& to) {
    if (env().exists(from)) rename_file(from, to);
}

// The files written beside a copy's destination until they are complete.
std::string partial_name(const std::string& path) { return path + ".part"; }

// Removes the partial files of a copy that did not reach its end. It runs
// while a fatal error unwinds, so a failed removal is not reported: the error
// that is unwinding is the one the caller must see.
class PartialFiles {
public:
    void add(std::string path) { paths_.push_back(std::move(path)); }
    void commit() { paths_.clear(); }
    ~PartialFiles() {
        for (const std::string& p : paths_) env().remove(p);
    }

private:
    std::vector<std::string> paths_;
};

// Writes src into a new partial file beside dst, committed to disk.
std::unique_ptr<plat::OpenFile> write_partial(plat::OpenFile& src, const std::string& dst,
                                              bool set_date, int64_t date_ns,
                                              PartialFiles& partials, bool* refused) {
    const std::string path = partial_name(dst);
    std::unique_ptr<plat::OpenFile> f;
    const int rc_open = plat::OpenFile::open(path, plat::OpenMode::kCreateReadWrite,
                                             plat::LockMode::kExclusive, &f);
    if (rc_open == -EAGAIN) {
        // Another copy to the same destination is being written right now.
        *refused = true;
        return nullptr;
    }
    must(rc_open, "the copy could be created", path);
    partials.add(path);
    int rc = f->file().copy_from(src.file(), nullptr, nullptr);
    if (rc == 0 && set_date) rc = f->file().set_mtime_ns(date_ns);
    if (rc == 0) rc = f->file().sync();
    bool res = rc == 0;
    ORV_CHECK_AS_MSG(res, "res", path + ": " + plat::error_text(rc));
    return f;
}

}  // namespace

bool claim_destination(const std::string& path, std::unique_ptr<plat::OpenFile>* out) {
    if (!env().exists(path)) return true;
    *out = plat::obtain_exclusive_access(path, plat::OpenMode::kReadWrite, nullptr);
    return *out != nullptr;
}

std::string member_of(const std::string& base, const char* ext) {
    return file_name(base, ext, kNoCopy);
}

bool database_exists(const std::string& base) {
    return env().exists(member_of(base, kExtIndex)) && env().exists(member_of(base, kExtData));
}

std::string normalised_path(const std::string& path) {
    // Lexical only: links are caught by the exclusive access the copies
    // and the repair obtain, not here.
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::path(env().current_directory()) / p;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool same_base(const std::string& a, const std::string& b) {
    return normalised_path(a) == normalised_path(b);
}

void remove_if_exists(const std::string& path) {
    if (!env().exists(path)) return;
    const int rc = env().remove(path);
    if (rc == -ENOENT) return;
    must(rc, "the file could be deleted", path);
}

void sync_dir_of(const std::string& path) {
    const std::string dir = plat::dir_of(path);
    must(env().sync_dir(dir), "the directory could be committed to disk", dir);
}

void delete_file_set(const std::string& base) {
    // The index backup first: while it exists without a marker it would be
    // restored over whatever comes under this name next.
    for (const char* ext :
         {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions, kExtIndex, kExtData})
        remove_if_exists(member_of(base, ext));
    sync_dir_of(member_of(base, kExtIndex));
}

void rename_file_set(const std::string& from, const std::string& to) {
    delete_file_set(to);
    const std::string marker = member_of(from, kExtMarker);
    if (env().exists(marker)) {
        // A save was making its backups: they are incomplete, and the live
        // files are intact. They are not worth moving.
        remove_if_exists(member_of(from, kExtIndexBackup));
        remove_if_exists(member_of(from, kExtDataBackup));
        sync_dir_of(marker);
        remove_if_exists(marker);
    } else {
        // Without the marker, backups are the truth of an interrupted save:
        // they go along, the data backup first, so that the index backup
        // never stands anywhere without its data backup.
        move_if_exists(member_of(from, kExtDataBackup), member_of(to, kExtDataBackup));
        move_if_exists(member_of(from, kExtIndexBackup), member_of(to, kExtIndexBackup));
    }
    move_if_exists(member_of(from, kExtTransactions), member_of(to, kExtTransactions));
    // The index file last: the database is there when its index file is.
    move_if_exists(member_of(from, kExtData), member_of(to, kExtData));
    rename_file(member_of(from, kExtIndex), member_of(to, kExtIndex));
    // The new names are made durable before the old ones go: a crash between
    // the two commits leaves the files under both names, never under none.
    sync_dir_of(member_of(to, kExtIndex));
    sync_dir_of(member_of(from, kExtIndex));
}

CopyResult copy_file_pair(plat::OpenFile& src_idx, plat::OpenFile& src_dat,
                          const std::string& dst_idx, const std::string& dst_dat,
                          const std::string& dst_base_opt, const CopyDates& dates) {
    std::unique_ptr<plat::OpenFile> old_idx, old_dat;
    if (!claim_destination(dst_idx, &old_idx) || !claim_destination(dst_dat, &old_dat))
        return CopyResult::kRefused;

    // The sources as they stand: no save may change them during the copy.
    plat::RegionLock lock_idx = plat::lock_whole_file(src_idx, plat::LockMode::kShared, 100);
    if (!lock_idx.valid()) return CopyResult::kRefused;
    plat::RegionLock lock_dat = plat::lock_whole_file(src_dat, plat::LockMode::kShared, 100);
    if (!lock_dat.valid()) return CopyResult::kRefused;

    PartialFiles partials;
    bool refused = false;
    std::unique_ptr<plat::OpenFile> new_idx =
        write_partial(src_idx, dst_idx, dates.set, dates.index_ns, partials, &refused);
    if (refused) return CopyResult::kRefused;
    std::unique_ptr<plat::OpenFile> new_dat =
        write_partial(src_dat, dst_dat, dates.set, dates.data_ns, partials, &refused);
    if (refused) return CopyResult::kRefused;
    lock_idx.release();
    lock_dat.release();
    new_idx.reset();
    new_dat.reset();
    // The names of the partial files must be durable before they are renamed.
    sync_dir_of(dst_idx);

    // The old database under the destination's name goes, its index file
    // first; then the new pair comes in, its index file last.
    if (!dst_base_opt.empty()) {
        for (const char* ext : {kExtIndexBackup, kExtDataBackup, kExtMarker, kExtTransactions})
            remove_if_exists(member_of(dst_base_opt, ext));
    }
    remove_if_exists(dst_idx);
    sync_dir_of(dst_idx);
    rename_file(partial_name(dst_dat), dst_dat);
    sync_dir_of(dst_dat);
    rename_file(partial_name(dst_idx), dst_idx);
    partials.commit();
    sync_dir_of(dst_idx);
    return CopyResult::kCopied;
}

}  // namespace orv::maint
