/*
 * Reads and writes keys of a settings file through the host's key/value functions.
 * ReadExtensionFile and IsExtensionKey share one walk over the key tables, ForEachKey, so a key
 * added to a table is read and recognised alike. WriteFileKeys does not look at those tables and
 * writes whichever keys it is given.
 */
#include "api/extension_file.h"

#include "rules/extension_keys.h"
#include "vorn_facts.h"
#include "vornhost.h"

namespace vorn {
namespace {

const char *const kFirstKeys[] = {VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};
const char *const kSecondKeys[] = {VORN_KEY_ENABLE,    VORN_KEY_ADDR,     VORN_KEY_PORT,
                                   VORN_KEY_TRANS,     VORN_KEY_SSL,      VORN_KEY_CA_PATH,
                                   VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};

template <typename Each>
void ForEachKey(const Each &each) {
    for (const char *key : kFirstKeys) {
        each(std::string(key));
    }
    for (const char *key : kSecondKeys) {
        // The table holds the first destination's names, and KeyOf turns each into the second's.
        each(KeyOf(2, key));
    }
}

}  // namespace

bool ReadFileKey(const std::string &path, const std::string &key, std::string *value) {
    std::string buffer(VORN_VALUE_BUFFER_SIZE, '\0');
    // Zero or less counts as not held, and *value is then left as it was.
    if (QARNFileGetKeyValue(path.c_str(), key.c_str(), &buffer[0], VORN_VALUE_READ_SIZE, 0) <= 0) {
        return false;
    }
    // Ends the text inside the buffer. c_str() then cuts the padding, which a plain copy of buffer
    // would keep.
    buffer[VORN_VALUE_READ_SIZE] = '\0';
    *value = buffer.c_str();
    return true;
}

KeyValues ReadExtensionFile(const std::string &path) {
    KeyValues pairs;
    ForEachKey([&](const std::string &key) {
        std::string value;
        if (ReadFileKey(path, key, &value)) {
            pairs.push_back({key, value});
        }
    });
    return pairs;
}

bool IsExtensionKey(const std::string &key) {
    bool found = false;
    ForEachKey([&](const std::string &known) { found = found || known == key; });
    return found;
}

bool WriteFileKeys(const std::string &path, const KeyValues &pairs, std::string *why) {
    if (pairs.empty()) {
        return true;
    }
    QARNSzHash *table = QARNSzHashAlloc(static_cast<int>(pairs.size()));
    if (table == nullptr) {
        *why = "out of memory";
        return false;
    }
    for (const auto &[key, value] : pairs) {
        if (QARNSzHashSetValue(&table, key.c_str(), value.c_str()) < 0) {
            // The table goes to the writer, which releases it whatever it answers.
            QARNFileSetKeys(nullptr, table, 0, "%s=\"%s\"\n");
            *why = "out of memory";
            return false;
        }
    }
    // A key a with the value b becomes the line a="b". No release follows, since the writer does
    // that for this call too.
    if (QARNFileSetKeys(path.c_str(), table, 0, "%s=\"%s\"\n") < 0) {
        *why = "the file could not be written";
        return false;
    }
    return true;
}

}  // namespace vorn
