/*
 * Turns extension keys, held as name and value pairs, into the view of one destination. A
 * destination's pairs are picked out of the loaded ones, the given options are laid over them, and
 * for destination 2 the result can be copied into a VornSyslogSetting. The steps name keys through
 * KeyOf, so one set of first-destination names serves both destinations.
 */
#include "destination_keys.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn_facts.h"

namespace vornctl {
namespace {

// Written with the first destination's names, which KeyOf renames. The order here is the order of
// the pairs that DestinationPairs returns.
const char *const kSecondKeys[] = {VORN_KEY_ENABLE,    VORN_KEY_ADDR,     VORN_KEY_PORT,
                                   VORN_KEY_TRANS,     VORN_KEY_SSL,      VORN_KEY_CA_PATH,
                                   VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};
const char *const kFirstKeys[] = {VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};

// Replaces the first pair with this key where it stands, or adds a new pair at the end, so the
// other pairs keep their order.
void Put(Pairs *pairs, const std::string &key, const std::string &value) {
    for (auto &pair : *pairs) {
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    }
    pairs->push_back({key, value});
}

// A missing key and a key with an empty value both give "", so the defaults in
// ApplyExtensionOptions fill either.
std::string ValueIn(const Pairs &pairs, const std::string &key) {
    for (const auto &pair : pairs) {
        if (pair.first == key) {
            return pair.second;
        }
    }
    return "";
}

}  // namespace

// For destination 2, "server_port" loses "server_" and becomes VORN_KEY2_PREFIX followed by
// "port". A name with another start comes back unchanged.
std::string KeyOf(int destination, const char *key) {
    const std::string name = key;
    const char first[] = "server_";
    if (destination != 2 || name.rfind(first, 0) != 0) {
        return name;
    }
    return VORN_KEY2_PREFIX + name.substr(std::strlen(first));
}

Pairs DestinationPairs(const Pairs &extension, int destination) {
    Pairs pairs;
    const auto take = [&](const char *key) {
        const std::string name = KeyOf(destination, key);
        for (const auto &pair : extension) {
            if (pair.first == name) {
                pairs.push_back(pair);
            }
        }
    };
    if (destination == 2) {
        for (const char *key : kSecondKeys) {
            take(key);
        }
    } else {
        for (const char *key : kFirstKeys) {
            take(key);
        }
    }
    return pairs;
}

void ApplyExtensionOptions(const SettingOptions &options, int destination, Pairs *pairs) {
    const auto key = [destination](const char *name) { return KeyOf(destination, name); };
    if (destination == 2) {
        if (options.enable || options.disable) {
            Put(pairs, key(VORN_KEY_ENABLE), options.enable ? "yes" : "no");
        }
        if (options.server) {
            Put(pairs, key(VORN_KEY_ADDR), *options.server);
        }
        if (options.port) {
            Put(pairs, key(VORN_KEY_PORT), *options.port);
        }
        if (options.transport) {
            Put(pairs, key(VORN_KEY_TRANS), *options.transport);
        }
        if (options.tls) {
            Put(pairs, key(VORN_KEY_SSL), *options.tls == "on" ? "1" : "0");
        }
        if (options.ca) {
            Put(pairs, key(VORN_KEY_CA_PATH), *options.ca);
        }
        // A new second destination starts from a new record's values, as the first does.
        for (const auto &[name, value] : {std::pair{VORN_KEY_TRANS, "tcp"}, {VORN_KEY_SSL, "0"}}) {
            // Runs after the options are in, so --transport udp stays and only a value still empty
            // gets its default.
            if (ValueIn(*pairs, key(name)).empty()) {
                Put(pairs, key(name), value);
            }
        }
    }
    if (options.cert) {
        Put(pairs, key(VORN_KEY_CERT_PATH), *options.cert);
    }
    if (options.key) {
        Put(pairs, key(VORN_KEY_KEY_PATH), *options.key);
    }
    if (options.format) {
        Put(pairs, key(VORN_KEY_FORMAT), *options.format);
    }
}

void DescribeSecond(const Pairs &pairs, VornSyslogSetting *setting) {
    const auto value = [&pairs](const char *name) { return ValueIn(pairs, KeyOf(2, name)); };
    setting->ServiceSet(value(VORN_KEY_ENABLE) == "yes" ? 1 : 0);
    setting->ServerSet(value(VORN_KEY_ADDR));
    // atoi gives 0 for a missing or non-numeric port instead of throwing.
    setting->PortSet(std::atoi(value(VORN_KEY_PORT).c_str()));
    setting->TransModeSet(value(VORN_KEY_TRANS) == "udp" ? 1 : 0);
    setting->SSLSet(value(VORN_KEY_SSL) == "1" ? 1 : 0);
    // The class's certificate path holds the CA file, not the client certificate.
    setting->CertPathSet(value(VORN_KEY_CA_PATH));
}

}  // namespace vornctl
