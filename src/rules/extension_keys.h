// The extension keys beside the eight of the settings class: a client certificate pair and the
// format of each destination, and a second destination under its own prefix. One reading and
// one set of rules for the forwarder, the connection test and the host API alike; a file
// without these keys means what the eight alone mean.
#ifndef VORN_RULES_EXTENSION_KEYS_H
#define VORN_RULES_EXTENSION_KEYS_H

#include <functional>
#include <string>
#include <vector>

#include "rules/destination_text.h"

namespace vorn {

struct KeyReason {
    std::string key;  // the settings file's key at fault
    std::string text;
};

// The name of a first destination's key (server_...) for destination 2 (server2_...).
std::string KeyOf(int destination, const char *key);

// Answers a key's value, or false when the file has no such key.
using KeyReader = std::function<bool(const std::string &key, std::string *value)>;

// The values of a destination's keys as the file holds them; absent keys are empty.
struct DestinationValues {
    bool enabled = false;
    std::string addr;
    std::string port;
    std::string trans;
    std::string ssl;
    std::string ca_path;
    std::string cert_path;
    std::string key_path;
    std::string format;
};

// The extension keys of destination 1 (cert, key, format) into VALUES, which holds its eight
// keys already; for destination 2 all of its keys.
void ReadExtensionKeys(int destination, const KeyReader &read, DestinationValues *values);

// The client certificate pair, both or neither; the key a regular file of root's that neither
// group nor others may read; the two a pair (checked by openssl, run as a clean child). Reasons
// name the tool's --cert or --key. Nothing is checked when both are empty.
void CheckClientPair(int destination, const std::string &cert_path, const std::string &key_path,
                     std::vector<KeyReason> *reasons);

// The rules of a destination's server, port, transport and TLS flag, and with TLS of its CA path's
// form and whether the service can reach it (not the file itself): the one wording of these
// reasons for the forwarder, the connection test and the host API.
void CheckServerValues(int destination, const DestinationValues &values,
                       std::vector<KeyReason> *reasons);

// The CA file at PATH, whose form and reach CheckServerValues has passed: a readable regular file
// (a link is followed, as bundles often are links) of bounded size that holds a PEM certificate
// (checked by openssl, run as a clean child; without openssl the daemon's launch is the check).
// The daemon's syntax check passes a file without one, and only its launch would fail, too late.
void CheckCaFile(int destination, const std::string &path, std::vector<KeyReason> *reasons);

// The rules of every key of destination 2 but the files' contents (and of destination 1's
// extension keys when DESTINATION is 1): on success DESTINATION_OUT holds what the values say,
// with IPv4 as its family. Off needs no other value to pass.
bool CheckDestinationValues(int destination, const DestinationValues &values,
                            Destination *destination_out, std::vector<KeyReason> *reasons);

}  // namespace vorn

#endif
