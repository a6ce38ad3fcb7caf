// The extension keys in the settings file: the class of the eight neither reads nor writes them,
// so the host API and the tool go through these, with the host's key/value file functions, which
// keep every other line.
#ifndef VORN_API_EXTENSION_FILE_H
#define VORN_API_EXTENSION_FILE_H

#include <string>
#include <utility>
#include <vector>

namespace vorn {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Every extension key of the file at PATH that it holds, in a fixed order: destination 1's
// client pair and format, then destination 2's keys. Keys not there are left out.
KeyValues ReadExtensionFile(const std::string &path);

// Whether the file at PATH holds KEY, and its value.
bool ReadFileKey(const std::string &path, const std::string &key, std::string *value);

// Writes PAIRS into the file at PATH, other lines as they were; false with *why.
bool WriteFileKeys(const std::string &path, const KeyValues &pairs, std::string *why);

// Whether KEY is one ReadExtensionFile answers.
bool IsExtensionKey(const std::string &key);

}  // namespace vorn

#endif
