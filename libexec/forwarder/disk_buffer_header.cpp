#include "disk_buffer_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace vorn::helper {
namespace {

// Offsets of syslog-ng 3.38's header (QDiskFileHeader, natural alignment): magic[4], version,
// big_endian, a pad byte, then 8-byte heads and counts, three 16-byte queue positions (of the
// non-reliable buffer), backlog_head and backlog_len.
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kBigEndian = 5;
constexpr std::size_t kReadHead = 8;
constexpr std::size_t kWriteHead = 16;
constexpr std::size_t kLength = 24;
constexpr std::size_t kBacklogHead = 80;
constexpr std::size_t kBacklogLen = 88;
constexpr std::size_t kFieldsEnd = 96;
constexpr char kReliableMagic[] = "SLRQ";
constexpr unsigned char kVersionKnown = 2;

bool HostIsBigEndian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

std::int64_t Field(const std::string &bytes, std::size_t at) {
    std::int64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

bool AtRecord(std::int64_t position, std::int64_t file_size) {
    return position >= kDiskBufferHeaderBytes && position <= file_size;
}

}  // namespace

HeaderRead ParseDiskBufferHeader(const std::string &bytes, std::int64_t file_size,
                                 DiskBufferHeader *header, std::string *why) {
    if (bytes.size() < kFieldsEnd || file_size < kDiskBufferHeaderBytes) {
        *why = "shorter than a disk buffer's header";
        return HeaderRead::kUnreadable;
    }
    if (bytes.compare(kMagic, 4, kReliableMagic) != 0) {
        *why = "not a reliable disk buffer of a known kind";
        return HeaderRead::kUnknown;
    }
    const auto version = static_cast<unsigned char>(bytes[kVersion]);
    if (version != kVersionKnown) {
        *why =
            "header version " + std::to_string(version) + ", not " + std::to_string(kVersionKnown);
        return HeaderRead::kUnknown;
    }
    if ((bytes[kBigEndian] != 0) != HostIsBigEndian()) {
        *why = "written in another byte order";
        return HeaderRead::kUnknown;
    }
    DiskBufferHeader read;
    read.read_head = Field(bytes, kReadHead);
    read.write_head = Field(bytes, kWriteHead);
    read.length = Field(bytes, kLength);
    read.backlog_head = Field(bytes, kBacklogHead);
    read.backlog_len = Field(bytes, kBacklogLen);
    // A head outside the records, a negative count, or records counted where none are.
    if (!AtRecord(read.read_head, file_size) || !AtRecord(read.write_head, file_size) ||
        !AtRecord(read.backlog_head, file_size) || read.length < 0 || read.backlog_len < 0 ||
        (read.read_head == read.write_head && read.length != 0) ||
        (read.backlog_head == read.read_head && read.backlog_len != 0)) {
        *why = "heads and counts that do not fit together";
        return HeaderRead::kUnknown;
    }
    *header = read;
    return HeaderRead::kRead;
}

HeaderRead ReadDiskBufferHeader(const std::string &path, DiskBufferHeader *header,
                                std::string *why) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = std::strerror(errno);
        return HeaderRead::kUnreadable;
    }
    std::string bytes(kFieldsEnd, '\0');
    if (pread(fd.get(), &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        *why = "shorter than a disk buffer's header";
        return HeaderRead::kUnreadable;
    }
    return ParseDiskBufferHeader(bytes, info.st_size, header, why);
}

}  // namespace vorn::helper
