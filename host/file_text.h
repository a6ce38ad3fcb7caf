#ifndef VORNHOST_FILE_TEXT_H
#define VORNHOST_FILE_TEXT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vornhost {

// No file that is read or written is larger: eight keys at their longest take 33 kB, and a
// file of a gigabyte must neither take a gigabyte of memory nor be copied by a save.
constexpr size_t kLargestFile = 1024 * 1024;

// Reads the whole file open at fd, whose fstat gave size, into text. False on a read error or
// when the file holds more than kLargestFile bytes; no more than that is ever held.
bool ReadAll(int fd, off_t size, std::string *text);

// 1 with the file's bytes in text, 0 when there is no file, -errno when it cannot be read,
// -EISDIR or -EINVAL when it is not a regular file (a FIFO, a device or a directory is never
// read, so no open or read waits), -EFBIG when it is larger than kLargestFile. On 1, opened (when
// given) holds the fstat of the file that was read.
int ReadFileText(const char *path, std::string *text, struct stat *opened = nullptr);

}  // namespace vornhost

#endif  // VORNHOST_FILE_TEXT_H
