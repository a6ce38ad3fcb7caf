// The last key/value file this process read, kept while stat shows that same file unchanged, so
// that a caller asking for its keys one at a time reads it once.
#ifndef VORNHOST_READ_CACHE_H
#define VORNHOST_READ_CACHE_H

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "key_value_line.h"

namespace vornhost {

class ReadCache {
  public:
    using Clock = timespec (*)();

    // A file is kept only when its ctime and mtime are older than margin_ns before now().
    ReadCache(Clock now, long long margin_ns) : now_(now), margin_ns_(margin_ns) {}

    // ReadFileText's answer for path; on 1, found tells whether key has a readable line, and
    // value views it in text that keep holds.
    int Find(const char *path, std::string_view key, std::string_view *value, bool *found,
             std::shared_ptr<const void> *keep);

    // Forgets the kept file, if any.
    void Drop();

    // Whether a later Find for path would be answered from the kept file without a read.
    bool Holds(const char *path);

  private:
    struct Entry {
        std::string path;
        struct stat identity;
        std::string text;
        ValueIndex index;  // views into text
    };

    std::shared_ptr<const Entry> Match(const char *path);
    bool Settled(const struct stat &st, const timespec &read_start) const;

    const Clock now_;
    const long long margin_ns_;
    std::mutex mutex_;
    std::shared_ptr<const Entry> entry_;
};

// The one cache QARNFileGetKeyValue uses.
ReadCache &KeyValueReadCache();

}  // namespace vornhost

#endif  // VORNHOST_READ_CACHE_H
