#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "vorn_facts.h"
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

int PortFromText(const char *text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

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

}  // namespace

int VornSyslogSetting::SettingLoad(std::string path) {
    service = 0;
    server.clear();
    port = 0;
    transMode = 0;
    ssl = 0;
    certPath.clear();

    ValueReader reader(path);
    if (!reader.Read(kKeyEnable)) {
        return -1;
    }
    service = reader.Is("yes") ? 1 : 0;
    if (!reader.Read(kKeyAddr)) {
        return -1;
    }
    server = reader.Value();
    if (!reader.Read(kKeyPort)) {
        return -1;
    }
    port = PortFromText(reader.Value());
    if (!reader.Read(kKeyTrans)) {
        return -1;
    }
    transMode = reader.Is("udp") ? 1 : 0;
    if (!reader.Read(kKeySsl)) {
        return -1;
    }
    ssl = reader.Is("1") ? 1 : 0;
    if (!reader.Read(kKeyCaPath)) {
        return -1;
    }
    certPath = reader.Value();
    if (!reader.Read(kKeyFacFilter)) {
        return -1;
    }
    facilityFilter = Tokenize(reader.Value(), ",");
    if (!reader.Read(kKeySevFilter)) {
        return -1;
    }
    severityFilter = Tokenize(reader.Value(), ",");
    return 0;
}

int VornSyslogSetting::SettingSave(std::string path) {
    // Every text is made before the table exists, so an allocation failure cannot leak it.
    const std::string portText = PortToText(port);
    const std::string facilities = List2String(facilityFilter, ",");
    const std::string severities = List2String(severityFilter, ",");

    QARNSzHash *table = QARNSzHashAlloc(kTableSize);
    if (table == nullptr) {
        return -1;
    }
    QARNSzHashSetValue(&table, kKeyEnable, service != 0 ? "yes" : "no");
    QARNSzHashSetValue(&table, kKeyAddr, server.c_str());
    QARNSzHashSetValue(&table, kKeyPort, portText.c_str());
    QARNSzHashSetValue(&table, kKeyTrans, transMode != 0 ? "udp" : "tcp");
    QARNSzHashSetValue(&table, kKeySsl, ssl != 0 ? "1" : "0");
    QARNSzHashSetValue(&table, kKeyCaPath, certPath.c_str());
    QARNSzHashSetValue(&table, kKeyFacFilter, facilities.c_str());
    QARNSzHashSetValue(&table, kKeySevFilter, severities.c_str());
    return QARNFileSetKeys(path.c_str(), table, 0, kLineFormat) < 0 ? -1 : 0;
}
