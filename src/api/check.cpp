#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "api/api_common.h"
#include "rules/extension_keys.h"
#include "rules/same_server.h"
#include "rules/value_rules.h"
#include "vorn_facts.h"

namespace vorn::api {
namespace {

// A flag bit outside this set makes vornsc_check answer VORNSC_E_ARGUMENT, so a new flag has to be
// added here.
constexpr unsigned kKnownFlags = VORNSC_CHECK_FOR_TEST;
// A file of exactly 1048576 bytes passes; one byte more is refused.
constexpr long long kCaFileMaxBytes = 1048576;

// Keys taken besides vorn_facts::kKeys. A new one needs a branch in CheckOne too, since a key
// without one is checked only for length, double quotes and line breaks.
const char *const kExtensionKeys[] = {VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};

bool IsKey(const std::string &key) {
    for (const char *known : vorn_facts::kKeys) {
        if (key == known) {
            return true;
        }
    }
    for (const char *known : kExtensionKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// A key of the second destination, as the first destination's key of the same rule.
bool IsSecondKey(const std::string &key, std::string *first) {
    const std::string prefix = VORN_KEY2_PREFIX;
    if (key.rfind(prefix, 0) != 0) {
        return false;
    }
    // The rest of the name goes behind "server_": the prefix followed by "x" is looked up as
    // "server_x".
    const std::string named = "server_" + key.substr(prefix.size());
    // The filters exist once for both destinations, so a second form of them is refused here. The
    // pair then stays in the first list, where RunOne looks it up under its own name.
    if (!IsKey(named) || named == VORN_KEY_FACFILTER || named == VORN_KEY_SEVFILTER) {
        return false;
    }
    *first = named;
    return true;
}

template <typename Names>
std::string NameList(const Names &names) {
    std::string text;
    for (const char *name : names) {
        text += text.empty() ? "" : ", ";
        text += name;
    }
    return text;
}

class Checker {
  public:
    Checker(const Pairs &pairs, unsigned flags, vornsc_problems *problems)
        : pairs_(pairs), for_test_((flags & VORNSC_CHECK_FOR_TEST) != 0), problems_(problems) {}

    void Run() {
        // The second destination: its keys by the first's rules, under their own names; the
        // filters are the first's and apply to both.
        Pairs second;
        Pairs first;
        for (const auto &pair : pairs_) {
            std::string named;
            if (IsSecondKey(pair.first, &named)) {
                second.push_back({named, pair.second});
            } else {
                first.push_back(pair);
            }
        }
        if (!second.empty()) {
            vornsc_problems found;
            const bool alone = second.size() == pairs_.size();
            Checker(second, alone && for_test_ ? VORNSC_CHECK_FOR_TEST : 0, &found).RunOne();
            for (auto &item : found.items) {
                item.key = KeyOf(2, item.key.c_str());
                problems_->items.push_back(item);
            }
        }
        if (second.size() == pairs_.size()) {
            return;
        }
        Checker(first, for_test_ ? VORNSC_CHECK_FOR_TEST : 0, problems_).RunOne();
        CheckAnotherServer(first, second);
    }

  private:
    // A second destination that is on must not be the first again. SECOND holds its keys under
    // the first's names.
    void CheckAnotherServer(const Pairs &first, const Pairs &second) {
        const std::string port = ValueOf(first, VORN_KEY_PORT, "");
        const std::string port2 = ValueOf(second, VORN_KEY_PORT, "");
        if (ValueOf(second, VORN_KEY_ENABLE, "no") != "yes" || !IsPort(port) || !IsPort(port2)) {
            return;
        }
        if (IsSameServer(ValueOf(first, VORN_KEY_ADDR, ""), std::stol(port),
                         ValueOf(first, VORN_KEY_TRANS, "tcp") == "udp",
                         ValueOf(second, VORN_KEY_ADDR, ""), std::stol(port2),
                         ValueOf(second, VORN_KEY_TRANS, "tcp") == "udp")) {
            Add(KeyOf(2, VORN_KEY_ADDR), VORNSC_CODE_CONFLICT, kSameServerTwice);
        }
    }

    void RunOne() {
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const std::string &key = pairs_[i].first;
            if (!IsKey(key)) {
                Add(key, VORNSC_CODE_UNKNOWN_KEY, "not a setting of the settings file");
                continue;
            }
            bool seen = false;
            // Only earlier pairs are searched, so the first of a repeated key is checked and each
            // later one is reported. ValueOf answers the first too, so the rules between keys see
            // the value that was checked.
            for (std::size_t j = 0; j < i && !seen; ++j) {
                seen = pairs_[j].first == key;
            }
            if (seen) {
                Add(key, VORNSC_CODE_DUPLICATE, "given more than once");
                continue;
            }
            CheckOne(key, pairs_[i].second);
        }
        CheckRequired(VORN_KEY_ADDR, "a server is needed: a host name, an IPv4 or an IPv6 address");
        CheckRequired(VORN_KEY_PORT, "a port is needed: a number from 1 to 65535");
        // A missing key counts as TLS off and as TCP, so TLS on without a transport raises no
        // conflict.
        if (ValueOf(pairs_, VORN_KEY_SSL, "0") == "1") {
            if (ValueOf(pairs_, VORN_KEY_TRANS, "tcp") == "udp") {
                Add(VORN_KEY_SSL, VORNSC_CODE_CONFLICT, "TLS needs TCP: set the transport to tcp");
            }
            if (ValueOf(pairs_, VORN_KEY_CA_PATH, "").empty()) {
                Add(VORN_KEY_CA_PATH, VORNSC_CODE_REQUIRED,
                    "TLS needs a CA file: the absolute path of the CA certificate that issued the "
                    "server's");
            }
        }
        CheckClientPair();
    }

    void CheckClientPair() {
        const std::string cert = ValueOf(pairs_, VORN_KEY_CERT_PATH, "");
        const std::string key = ValueOf(pairs_, VORN_KEY_KEY_PATH, "");
        if (cert.empty() && key.empty()) {
            return;
        }
        if (ValueOf(pairs_, VORN_KEY_SSL, "0") != "1") {
            Add(VORN_KEY_CERT_PATH, VORNSC_CODE_CONFLICT,
                "a client certificate needs TLS: set TLS on");
            return;
        }
        if (cert.empty() || key.empty()) {
            Add(cert.empty() ? VORN_KEY_CERT_PATH : VORN_KEY_KEY_PATH, VORNSC_CODE_REQUIRED,
                "a client certificate and its private key go together: give both");
            return;
        }
        if (!IsSafePath(cert) || !IsSafePath(key)) {
            return;
        }
        if (!HiddenFromService(cert).empty() || !HiddenFromService(key).empty()) {
            const bool cert_hidden = !HiddenFromService(cert).empty();
            Add(cert_hidden ? VORN_KEY_CERT_PATH : VORN_KEY_KEY_PATH, VORNSC_CODE_INVALID,
                HiddenFromService(cert_hidden ? cert : key));
            return;
        }
        // Only root may look at a private key, as the test and the forwarder do.
        if (geteuid() != 0) {
            return;
        }
        std::vector<KeyReason> reasons;
        vorn::CheckClientPair(1, cert, key, &reasons);
        for (const KeyReason &reason : reasons) {
            Add(reason.key, VORNSC_CODE_INVALID, reason.text);
        }
    }

    void Add(const std::string &key, int code, const std::string &message) {
        problems_->items.push_back({key, code, message});
    }

    // The server and port: a test needs them, and so does a forwarder that is switched on.
    bool Needed() const { return for_test_ || ValueOf(pairs_, VORN_KEY_ENABLE, "no") == "yes"; }

    // A port of "0" stands for no port: it is reported as missing when one is needed and passes
    // when none is, instead of being called an invalid number.
    static bool Unset(const std::string &key, const std::string &value) {
        return value.empty() || (key == VORN_KEY_PORT && value == "0");
    }

    void CheckRequired(const std::string &key, const char *message) {
        bool given = false;
        for (const auto &pair : pairs_) {
            given = given || pair.first == key;
        }
        // A value given but empty is reported by its own check.
        if (!given && Needed()) {
            Add(key, VORNSC_CODE_REQUIRED, message);
        }
    }

    void CheckOne(const std::string &key, const std::string &value) {
        // The length and character tests come first for every key, so a value that fails here gets
        // one problem and none from its key's own rule.
        if (value.size() > VORN_LONGEST_VALUE) {
            Add(key, VORNSC_CODE_INVALID,
                "longer than " + std::to_string(VORN_LONGEST_VALUE) + " bytes");
            return;
        }
        // WriteFileKeys puts the value between double quotes on one line, a layout these
        // characters would break.
        if (value.find_first_of("\"\r\n") != std::string::npos) {
            Add(key, VORNSC_CODE_INVALID, "holds a double quote or a line break");
            return;
        }
        if (key == VORN_KEY_ENABLE) {
            if (value != "yes" && value != "no") {
                Add(key, VORNSC_CODE_INVALID, "not \"yes\" or \"no\"");
            }
        } else if (key == VORN_KEY_ADDR) {
            // A forwarder that is switched off may keep its server blank.
            if (Unset(key, value)) {
                if (Needed()) {
                    Add(key, VORNSC_CODE_REQUIRED,
                        "a server is needed: a host name, an IPv4 or an IPv6 address");
                }
            } else if (ServerKindOf(value) == ServerKind::kNone) {
                Add(key, VORNSC_CODE_INVALID,
                    "not a host name, an IPv4 address (such as 192.0.2.10) or an IPv6 address; "
                    "a name of numbers only (such as 1.2.3) is not taken");
            }
        } else if (key == VORN_KEY_PORT) {
            if (Unset(key, value)) {
                if (Needed()) {
                    Add(key, VORNSC_CODE_REQUIRED, "a port is needed: a number from 1 to 65535");
                }
            } else if (!IsPort(value)) {
                Add(key, VORNSC_CODE_INVALID,
                    "not a port: a number from 1 to 65535, without leading zeros");
            }
        } else if (key == VORN_KEY_TRANS) {
            if (!IsTransport(value)) {
                Add(key, VORNSC_CODE_INVALID, "not \"udp\" or \"tcp\"");
            }
        } else if (key == VORN_KEY_SSL) {
            if (value != "1" && value != "0") {
                Add(key, VORNSC_CODE_INVALID, "not \"1\" (TLS on) or \"0\" (off)");
            }
        } else if (key == VORN_KEY_CA_PATH) {
            CheckCaPath(value);
        } else if (key == VORN_KEY_FACFILTER) {
            if (!IsFilterList(FilterKind::kFacility, value)) {
                Add(key, VORNSC_CODE_INVALID,
                    "holds a name that is not a facility; the names are " +
                        NameList(vorn_facts::kFacilityNames));
            }
        } else if (key == VORN_KEY_CERT_PATH || key == VORN_KEY_KEY_PATH) {
            // An empty path means none was given, which CheckClientPair judges together with its
            // partner.
            if (!value.empty() && !IsSafePath(value)) {
                Add(key, VORNSC_CODE_INVALID,
                    "not an absolute path of letters, digits and . _ - + /");
            }
        } else if (key == VORN_KEY_FORMAT) {
            if (!IsFormat(value)) {
                Add(key, VORNSC_CODE_INVALID, "not \"rfc3164\" or \"rfc5424\"");
            }
        } else if (key == VORN_KEY_SEVFILTER) {
            if (!IsFilterList(FilterKind::kSeverity, value)) {
                Add(key, VORNSC_CODE_INVALID,
                    "holds a name that is not a severity; the names are " +
                        NameList(vorn_facts::kSeverityNames));
            }
        }
    }

    void CheckCaPath(const std::string &value) {
        if (value.empty()) {
            return;
        }
        if (!IsSafePath(value)) {
            Add(VORN_KEY_CA_PATH, VORNSC_CODE_INVALID,
                "not an absolute path of letters, digits and . _ - + /");
            return;
        }
        // The file matters only to TLS; a path kept while TLS is off must not block other saves.
        if (ValueOf(pairs_, VORN_KEY_SSL, "0") != "1") {
            return;
        }
        const std::string hidden = HiddenFromService(value);
        if (!hidden.empty()) {
            Add(VORN_KEY_CA_PATH, VORNSC_CODE_INVALID, hidden);
            return;
        }
        struct stat status {};
        if (stat(value.c_str(), &status) != 0) {
            // Root may read what this caller may not look into.
            if (errno != EACCES) {
                Add(VORN_KEY_CA_PATH, VORNSC_CODE_NO_FILE, "no file at this path");
            }
        } else if (!S_ISREG(status.st_mode)) {
            Add(VORN_KEY_CA_PATH, VORNSC_CODE_NO_FILE, "not a regular file");
        } else if (status.st_size > kCaFileMaxBytes) {
            Add(VORN_KEY_CA_PATH, VORNSC_CODE_NO_FILE, "larger than 1 MiB: not a CA file");
        }
    }

    // A reference, not a copy: the pairs must outlive the Checker, as Run's local lists and the
    // argument of CheckPairs do.
    const Pairs &pairs_;
    const bool for_test_;
    vornsc_problems *problems_;
};

}  // namespace

void CheckPairs(const Pairs &pairs, unsigned flags, vornsc_problems *problems) {
    Checker(pairs, flags, problems).Run();
}

}  // namespace vorn::api

extern "C" int vornsc_check(const vornsc_pair *pairs, size_t count, unsigned flags,
                            vornsc_problems **problems) {
    if (problems == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *problems = nullptr;
    if ((flags & ~vorn::api::kKnownFlags) != 0) {
        return VORNSC_E_ARGUMENT;
    }
    try {
        vorn::api::Pairs copied;
        if (!vorn::api::CopyPairs(pairs, count, &copied)) {
            return VORNSC_E_ARGUMENT;
        }
        // The caller gets the list even when it is empty, and frees it with vornsc_problems_free.
        // Until release it is owned here, so an exception frees it and leaves *problems NULL.
        auto found = std::make_unique<vornsc_problems>();
        vorn::api::CheckPairs(copied, flags, found.get());
        // Read before release, which leaves found without a list.
        const bool clean = found->items.empty();
        *problems = found.release();
        return clean ? VORNSC_OK : VORNSC_E_INVALID;
    } catch (...) {
        // No exception may cross into a C caller; whatever was thrown is answered as lack of
        // memory.
        return VORNSC_E_NOMEM;
    }
}
