#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <utility>

#include "rules/port_text.h"
#include "unique_fd.h"
#include "vorn_facts.h"
#include "vornhost.h"
#include "vornsyslogclient.h"

namespace {

const char kKeyEnable[] = VORN_KEY_ENABLE;
const char kKeyAddr[] = VORN_KEY_ADDR;
const char kKeyPort[] = VORN_KEY_PORT;
const char kKeyTrans[] = VORN_KEY_TRANS;
const char kKeySsl[] = VORN_KEY_SSL;
const char kKeyCaPath[] = VORN_KEY_CA_PATH;
const char kKeyFacFilter[] = VORN_KEY_FACFILTER;
const char kKeySevFilter[] = VORN_KEY_SEVFILTER;

const char kLineFormat[] = "%s=\"%s\"\n";
constexpr int kValueBufferSize = VORN_VALUE_BUFFER_SIZE;
constexpr int kTableSize = 512;

std::string PortToText(int port) {
    return ullNumberToString(static_cast<unsigned long long>(static_cast<long long>(port)));
}

// One buffer serves every key; a reader that fills it to the last byte still leaves text.
class ValueReader {
  public:
    explicit ValueReader(const std::string &path) : path_(path.c_str()) {}

    bool Read(const char *key) {
        buffer_[0] = '\0';
        int answer = QARNFileGetKeyValue(path_, key, buffer_, kValueBufferSize - 1, 0);
        buffer_[kValueBufferSize - 1] = '\0';
        return answer > 0;
    }
    const char *Value() const { return buffer_; }
    bool Is(const char *text) const { return std::strcmp(buffer_, text) == 0; }

  private:
    const char *path_;
    char buffer_[kValueBufferSize];
};

// Saves replace the file by a rename, so a load whose reads all met one version finds the same
// file at the path before and after them. The pin holds the first file open, so that no later
// save can be given its inode number while the load runs and pass for it.
class FilePin {
  public:
    explicit FilePin(const std::string &path) : fd_(open(path.c_str(), O_PATH | O_CLOEXEC)) {
        present_ = fd_ && fstat(fd_.get(), &pinned_) == 0;
    }

    bool StillAt(const std::string &path) const {
        struct stat now;
        if (stat(path.c_str(), &now) != 0) {
            return !present_ && !fd_;
        }
        return present_ && now.st_dev == pinned_.st_dev && now.st_ino == pinned_.st_ino &&
               now.st_size == pinned_.st_size && SameTime(now.st_ctim, pinned_.st_ctim) &&
               SameTime(now.st_mtim, pinned_.st_mtim);
    }

  private:
    static bool SameTime(const timespec &a, const timespec &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

    vorn::UniqueFd fd_;
    bool present_ = false;
    struct stat pinned_ {};
};

// A load that meets a new version starts over; one that never settles reports that honestly.
constexpr int kLoadAttempts = 64;

}  // namespace

int VornSyslogSetting::SettingLoad(std::string path) {
    // The lists change only when their own keys are read, also across attempts.
    const std::list<std::string> facilitiesBefore = facilityFilter;
    const std::list<std::string> severitiesBefore = severityFilter;
    using Step = void (*)(VornSyslogSetting &, const ValueReader &);
    static const std::pair<const char *, Step> kSteps[] = {
        {kKeyEnable,
         [](VornSyslogSetting &s, const ValueReader &r) { s.service = r.Is("yes") ? 1 : 0; }},
        {kKeyAddr, [](VornSyslogSetting &s, const ValueReader &r) { s.server = r.Value(); }},
        {kKeyPort, [](VornSyslogSetting &s,
                      const ValueReader &r) { s.port = vorn::PortFromText(r.Value()); }},
        {kKeyTrans,
         [](VornSyslogSetting &s, const ValueReader &r) { s.transMode = r.Is("udp") ? 1 : 0; }},
        {kKeySsl, [](VornSyslogSetting &s, const ValueReader &r) { s.ssl = r.Is("1") ? 1 : 0; }},
        {kKeyCaPath, [](VornSyslogSetting &s, const ValueReader &r) { s.certPath = r.Value(); }},
        {kKeyFacFilter, [](VornSyslogSetting &s,
                           const ValueReader &r) { s.facilityFilter = Tokenize(r.Value(), ","); }},
        {kKeySevFilter, [](VornSyslogSetting &s,
                           const ValueReader &r) { s.severityFilter = Tokenize(r.Value(), ","); }},
    };

    auto reset = [&](bool lists) {
        service = 0;
        server.clear();
        port = 0;
        transMode = 0;
        ssl = 0;
        certPath.clear();
        if (lists) {
            facilityFilter = facilitiesBefore;
            severityFilter = severitiesBefore;
        }
    };
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        reset(attempt > 0);

        const FilePin pin(path);
        ValueReader reader(path);
        int result = 0;
        for (const auto &step : kSteps) {
            if (!reader.Read(step.first)) {
                result = -1;
                break;
            }
            step.second(*this, reader);
        }
        if (pin.StillAt(path)) {
            return result;
        }
    }
    // As a load that found no file leaves it, so no mix of versions is ever handed out.
    reset(true);
    return -1;
}

int VornSyslogSetting::SettingSave(std::string path) {
    // Every text is made before the table exists, so an allocation failure cannot leak it.
    const std::string portText = PortToText(port);
    const std::string facilities = List2String(facilityFilter, ",");
    const std::string severities = List2String(severityFilter, ",");
    // The host takes C strings, so a NUL would cut the value short: such a value is refused.
    const std::string *const texts[] = {&server, &certPath, &facilities, &severities};
    for (const std::string *text : texts) {
        if (text->find('\0') != std::string::npos) {
            return -1;
        }
    }

    QARNSzHash *table = QARNSzHashAlloc(kTableSize);
    if (table == nullptr) {
        return -1;
    }
    const std::pair<const char *, const char *> values[] = {
        {kKeyEnable, service != 0 ? "yes" : "no"},
        {kKeyAddr, server.c_str()},
        {kKeyPort, portText.c_str()},
        {kKeyTrans, transMode != 0 ? "udp" : "tcp"},
        {kKeySsl, ssl != 0 ? "1" : "0"},
        {kKeyCaPath, certPath.c_str()},
        {kKeyFacFilter, facilities.c_str()},
        {kKeySevFilter, severities.c_str()},
    };
    for (const auto &value : values) {
        if (QARNSzHashSetValue(&table, value.first, value.second) < 0) {
            // Only the writer releases a table; given no path, it writes nothing.
            if (table != nullptr) {
                QARNFileSetKeys(nullptr, table, 0, kLineFormat);
            }
            return -1;
        }
    }
    return QARNFileSetKeys(path.c_str(), table, 0, kLineFormat) < 0 ? -1 : 0;
}
