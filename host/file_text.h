#ifndef VORNHOST_FILE_TEXT_H
#define VORNHOST_FILE_TEXT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vornhost {

// Reads the whole regular file open at fd, whose fstat gave size, into text. False on a read
// error.
bool ReadAll(int fd, off_t size, std::string *text);

// 1 with the file's bytes in text, 0 when there is no file, -1 when it cannot be read or is not
// a regular file. On 1, opened (when given) holds the fstat of the file that was read.
int ReadFileText(const char *path, std::string *text, struct stat *opened = nullptr);

}  // namespace vornhost

#endif  // VORNHOST_FILE_TEXT_H
