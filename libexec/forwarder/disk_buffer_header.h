// The head of a reliable disk buffer's file, as syslog-ng 3.38 keeps it: the first 4,096 bytes,
// which syslog-ng maps shared, so that after a SIGKILL they hold its last word. Only the layout
// that version writes is read (magic "SLRQ", header version 2, this host's byte order); any other
// is refused, never guessed at.
#ifndef VORN_LIBEXEC_DISK_BUFFER_HEADER_H
#define VORN_LIBEXEC_DISK_BUFFER_HEADER_H

#include <cstdint>
#include <string>

namespace vorn::helper {

// What the header says, in records and file offsets.
struct DiskBufferHeader {
    // The next record to send, and where the next one taken in is written.
    std::int64_t read_head = 0;
    std::int64_t write_head = 0;
    // Records waiting to be sent.
    std::int64_t length = 0;
    // Records taken out for sending and not yet acknowledged as written: from backlog_head on,
    // backlog_len of them, which syslog-ng sends again when its network destination starts.
    std::int64_t backlog_head = 0;
    std::int64_t backlog_len = 0;
};

// The size of the header, and where the records begin.
inline constexpr std::int64_t kDiskBufferHeaderBytes = 4096;

enum class HeaderRead { kRead, kUnknown, kUnreadable };

// BYTES are the file's first bytes, FILE_SIZE its size. kUnknown: another magic, version or byte
// order, or heads that cannot be (WHY says which); kUnreadable: too short.
HeaderRead ParseDiskBufferHeader(const std::string &bytes, std::int64_t file_size,
                                 DiskBufferHeader *header, std::string *why);

HeaderRead ReadDiskBufferHeader(const std::string &path, DiskBufferHeader *header,
                                std::string *why);

}  // namespace vorn::helper

#endif
