#include "read_cache.h"

#include <new>
#include <utility>

#include "file_text.h"

// Why a kept answer is right: a file is kept only when its ctime was already older than the
// margin when its read began, so any later change (write, truncate, chmod, chown, ACL, utimensat
// back to the old mtime) gets another ctime, and a rename or a retargeted link another inode; the
// stat before each answer then no longer matches. The margin exceeds the coarsest timestamps a
// host may mount (2 s on FAT), so two changes within one tick are never taken for one. Lost read
// permission is seen too: on the file through its ctime, on a directory through a failing stat.
// Not seen: this process giving up its own right to read (stat needs none), a writer through a
// shared mapping whose page was already dirty, and filesystems whose ctime does not follow every
// change or whose server clock lags ours by more than the margin.

namespace vornhost {

namespace {

// A larger file is read afresh each time rather than held in memory.
constexpr off_t kLargestKept = 1 << 20;
constexpr long long kMarginNs = 3'000'000'000LL;

bool SameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

bool Before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec RealTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool Lookup(const ValueIndex &index, std::string_view key, std::string_view *value) {
    auto it = index.find(key);
    if (it == index.end()) {
        return false;
    }
    *value = it->second;
    return true;
}

}  // namespace

std::shared_ptr<const ReadCache::Entry> ReadCache::Match(const char *path) {
    {
        // With nothing kept the read's own fstat is all that is needed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (entry_ == nullptr) {
            return nullptr;
        }
    }
    struct stat now;
    bool stated = stat(path, &now) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry_ != nullptr && !(stated && entry_->path == path && SameFile(entry_->identity, now))) {
        entry_.reset();
    }
    return entry_;
}

bool ReadCache::Settled(const struct stat &st, const timespec &read_start) const {
    timespec limit = read_start;
    limit.tv_sec -= static_cast<time_t>(margin_ns_ / 1'000'000'000LL);
    limit.tv_nsec -= static_cast<long>(margin_ns_ % 1'000'000'000LL);
    if (limit.tv_nsec < 0) {
        limit.tv_nsec += 1'000'000'000L;
        limit.tv_sec -= 1;
    }
    return st.st_size <= kLargestKept && Before(st.st_ctim, limit) && Before(st.st_mtim, limit);
}

int ReadCache::Find(const char *path, std::string_view key, std::string_view *value, bool *found,
                    std::shared_ptr<const void> *keep) {
    if (std::shared_ptr<const Entry> kept = Match(path)) {
        *found = Lookup(kept->index, key, value);
        *keep = std::move(kept);
        return 1;
    }
    // Taken before the open: whatever changes the file after this moment is later than it.
    const timespec read_start = now_();
    auto entry = std::make_shared<Entry>();
    int read = ReadFileText(path, &entry->text, &entry->identity);
    if (read <= 0) {
        return read;
    }
    if (Settled(entry->identity, read_start)) {
        try {
            entry->path = path;
            IndexValues(entry->text, &entry->index);
            *found = Lookup(entry->index, key, value);
            std::lock_guard<std::mutex> lock(mutex_);
            entry_ = entry;
            *keep = std::move(entry);
            return 1;
        } catch (const std::bad_alloc &) {
            // Not kept, but the text that was read still answers.
            entry->index.clear();
        }
    }
    *found = FindValue(entry->text, key, value);
    *keep = std::move(entry);
    return 1;
}

void ReadCache::Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    entry_.reset();
}

bool ReadCache::Holds(const char *path) {
    return Match(path) != nullptr;
}

ReadCache &KeyValueReadCache() {
    // Never destroyed, so a call from another thread during exit still finds it.
    static ReadCache *const cache = new ReadCache(RealTime, kMarginNs);
    return *cache;
}

}  // namespace vornhost
