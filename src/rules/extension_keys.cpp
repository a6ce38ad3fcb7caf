/*
 * Reads one destination's settings as text, judges them and builds a Destination from them.
 * ReadExtensionKeys fills the values through the caller's reader, and CheckDestinationValues
 * applies the rules of form, using CheckServerValues for destination 2. CheckClientPair and
 * CheckCaFile then open the files themselves and run openssl on them. A broken rule becomes a
 * KeyReason appended to the caller's vector under the name KeyOf gives, so one pass can report
 * several faults. No state is kept between calls.
 */
#include "rules/extension_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "process/child_process.h"
#include "rules/value_rules.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace vorn {
namespace {

// Bounds one openssl run; CheckClientPair makes up to two in a row and can take about twice as
// long.
constexpr int kOpensslTimeoutMs = 5000;
constexpr std::size_t kMostPublicKeyText = 65536;
const char kFirstPrefix[] = "server_";

// The public key openssl prints for ARGV, or empty when it cannot.
std::string PublicKey(const std::vector<std::string> &argv, bool *no_openssl) {
    ChildSpec openssl;
    openssl.argv = argv;
    std::string output;
    const ChildResult result =
        RunChildCapture(openssl, kOpensslTimeoutMs, kMostPublicKeyText, &output);
    // ENOENT means there is no openssl to run, which says nothing about the file. The flag is only
    // set here, never cleared, so the caller starts it at false.
    if (result.kind == ChildResult::kSpawnFailed && result.errno_value == ENOENT) {
        *no_openssl = true;
    }
    // Output counts only after an exit with status 0; whatever a failed run printed is dropped.
    return result.kind == ChildResult::kExited && result.status == 0 ? output : "";
}

// A readable regular file, opened without following a link at its end.
bool RegularFile(const std::string &path, struct stat *info) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, since the type is known
    // only after fstat. O_NOCTTY keeps a terminal from becoming the controlling one.
    const UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    // INFO describes the very file that was opened, and may be read only when this returns true.
    return fd && fstat(fd.get(), info) == 0 && S_ISREG(info->st_mode);
}

}  // namespace

std::string KeyOf(int destination, const char *key) {
    const std::string name = key;
    // rfind at position 0 is a starts-with test. A key without the prefix keeps its name, even for
    // destination 2.
    if (destination != 2 || name.rfind(kFirstPrefix, 0) != 0) {
        return name;
    }
    // sizeof counts the closing null, so 8 - 1 = 7 characters of "server_" are cut off.
    return VORN_KEY2_PREFIX + name.substr(sizeof kFirstPrefix - 1);
}

// A key that the reader does not find sets its field to empty, replacing what VALUES held. For
// destination 1 the server fields and the enabled flag stay as the caller left them.
void ReadExtensionKeys(int destination, const KeyReader &read, DestinationValues *values) {
    const auto get = [&](const char *key, std::string *value) {
        std::string text;
        *value = read(KeyOf(destination, key), &text) ? text : "";
    };
    if (destination == 2) {
        std::string enable;
        get(VORN_KEY_ENABLE, &enable);
        // Only the exact text "yes" turns the destination on; an absent key leaves it off.
        values->enabled = enable == "yes";
        get(VORN_KEY_ADDR, &values->addr);
        get(VORN_KEY_PORT, &values->port);
        get(VORN_KEY_TRANS, &values->trans);
        get(VORN_KEY_SSL, &values->ssl);
        get(VORN_KEY_CA_PATH, &values->ca_path);
    }
    get(VORN_KEY_CERT_PATH, &values->cert_path);
    get(VORN_KEY_KEY_PATH, &values->key_path);
    get(VORN_KEY_FORMAT, &values->format);
}

// Goes from cheap to costly: presence, form and file facts of both paths first, openssl last. Each
// path gets at most one reason, from the first rule it breaks.
void CheckClientPair(int destination, const std::string &cert_path, const std::string &key_path,
                     std::vector<KeyReason> *reasons) {
    const std::string cert_key = KeyOf(destination, VORN_KEY_CERT_PATH);
    const std::string key_key = KeyOf(destination, VORN_KEY_KEY_PATH);
    if (cert_path.empty() && key_path.empty()) {
        return;
    }
    // The reason goes under the key that is missing, not the one that was given.
    if (cert_path.empty()) {
        reasons->push_back({cert_key, "--key needs --cert: a client certificate and its key"});
        return;
    }
    if (key_path.empty()) {
        reasons->push_back({key_key, "--cert needs --key: a client certificate and its key"});
        return;
    }
    // The vector may already hold reasons of earlier checks, so only growth from here on counts as
    // a fault of this pair.
    const std::size_t before = reasons->size();
    // Shared by both chains below; each reads it only after its own RegularFile call has filled
    // it.
    struct stat info {};
    if (!IsSafePath(cert_path)) {
        reasons->push_back(
            {cert_key, "--cert: not an absolute path of letters, digits and . _ - + /"});
    } else if (!HiddenFromService(cert_path).empty()) {
        reasons->push_back({cert_key, "--cert: " + HiddenFromService(cert_path)});
    } else if (!RegularFile(cert_path, &info)) {
        reasons->push_back({cert_key, "--cert: no readable file there"});
    } else if (info.st_size > VORN_CA_FILE_MAX_BYTES) {
        reasons->push_back(
            {cert_key, "--cert: larger than " + std::to_string(VORN_CA_FILE_MAX_BYTES) + " bytes"});
    }
    // A chain of its own, so a fault in the key is reported even when the certificate has one too.
    if (!IsSafePath(key_path)) {
        reasons->push_back(
            {key_key, "--key: not an absolute path of letters, digits and . _ - + /"});
    } else if (!HiddenFromService(key_path).empty()) {
        reasons->push_back({key_key, "--key: " + HiddenFromService(key_path)});
    } else if (!RegularFile(key_path, &info)) {
        reasons->push_back({key_key, "--key: no readable file there"});
    } else if (info.st_uid != 0) {
        reasons->push_back({key_key, "--key: the private key is not owned by root"});
    } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The mask is 077: mode 0640 leaves 040 and is refused, while 0600 and 0400 leave 0 and
        // pass.
        reasons->push_back(
            {key_key, "--key: the private key is open to group or others (chmod 600 it)"});
    } else if (info.st_size > VORN_CA_FILE_MAX_BYTES) {
        reasons->push_back(
            {key_key, "--key: larger than " + std::to_string(VORN_CA_FILE_MAX_BYTES) + " bytes"});
    }
    // openssl is run only on two paths that passed every rule above.
    if (reasons->size() != before) {
        return;
    }
    bool no_openssl = false;
    const std::string from_cert =
        PublicKey({"openssl", "x509", "-noout", "-pubkey", "-in", cert_path}, &no_openssl);
    // Without openssl the daemon's launch is the check.
    if (no_openssl) {
        return;
    }
    if (from_cert.empty()) {
        reasons->push_back({cert_key, "--cert: no PEM certificate in that file"});
        return;
    }
    // -passin keeps a key with a pass phrase from asking for one on a terminal.
    const std::string from_key =
        PublicKey({"openssl", "pkey", "-pubout", "-passin", "pass:", "-in", key_path}, &no_openssl);
    if (from_key.empty()) {
        reasons->push_back({key_key, "--key: no PEM private key without a pass phrase there"});
    } else if (from_key != from_cert) {
        // Both commands print the public key in the same PEM form, so comparing the texts compares
        // the keys.
        reasons->push_back({key_key, "--key: the private key does not match the certificate"});
    }
}

// The checks do not stop at the first fault, so the caller gets a reason for each bad value at
// once.
void CheckServerValues(int destination, const DestinationValues &values,
                       std::vector<KeyReason> *reasons) {
    if (values.addr.empty()) {
        reasons->push_back({KeyOf(destination, VORN_KEY_ADDR), "the server is empty"});
    } else if (ServerKindOf(values.addr) == ServerKind::kNone) {
        reasons->push_back(
            {KeyOf(destination, VORN_KEY_ADDR), "not an IPv4 address, IPv6 address or host name"});
    }
    if (!IsPort(values.port)) {
        reasons->push_back({KeyOf(destination, VORN_KEY_PORT),
                            "not a decimal port from " + std::to_string(vorn_facts::kPortMin) +
                                " to " + std::to_string(vorn_facts::kPortMax)});
    }
    if (!IsTransport(values.trans)) {
        reasons->push_back({KeyOf(destination, VORN_KEY_TRANS), "neither udp nor tcp"});
    }
    // An empty value, as an absent key reads, is refused too: TLS is not silently taken as off.
    if (values.ssl != "0" && values.ssl != "1") {
        reasons->push_back({KeyOf(destination, VORN_KEY_SSL), "neither 0 nor 1"});
    }
    // Without TLS the CA path is not looked at and may be empty or out of date.
    if (values.ssl != "1") {
        return;
    }
    if (values.trans == "udp") {
        reasons->push_back({KeyOf(destination, VORN_KEY_SSL), "TLS over udp is not possible"});
    }
    if (!IsSafePath(values.ca_path)) {
        reasons->push_back({KeyOf(destination, VORN_KEY_CA_PATH),
                            "not an absolute path of letters, digits and . _ - + /"});
    } else if (!HiddenFromService(values.ca_path).empty()) {
        reasons->push_back(
            {KeyOf(destination, VORN_KEY_CA_PATH), HiddenFromService(values.ca_path)});
    }
}

void CheckCaFile(int destination, const std::string &path, std::vector<KeyReason> *reasons) {
    const std::string key = KeyOf(destination, VORN_KEY_CA_PATH);
    // RegularFile cannot serve here, because it refuses a link at the end of the path.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reasons->push_back({key, "no readable file there"});
        return;
    }
    if (info.st_size > VORN_CA_FILE_MAX_BYTES) {
        reasons->push_back(
            {key, "larger than " + std::to_string(VORN_CA_FILE_MAX_BYTES) + " bytes"});
        return;
    }
    ChildSpec openssl;
    openssl.argv = {"openssl", "x509", "-noout", "-in", path};
    const ChildResult result = RunChild(openssl, kOpensslTimeoutMs);
    if (result.kind == ChildResult::kSpawnFailed && result.errno_value == ENOENT) {
        return;
    }
    if (result.kind != ChildResult::kExited || result.status != 0) {
        reasons->push_back({key, "no PEM certificate in that file"});
    }
}

// Builds the result aside and copies it out only on success, so a failure leaves DESTINATION_OUT
// untouched.
bool CheckDestinationValues(int destination, const DestinationValues &values,
                            Destination *destination_out, std::vector<KeyReason> *reasons) {
    const std::size_t before = reasons->size();
    Destination made;
    if (destination == 2) {
        // Off gives a default Destination, with an empty server and port 0.
        if (!values.enabled) {
            *destination_out = made;
            return true;
        }
        CheckServerValues(2, values, reasons);
        made.server = values.addr;
        // A port that fails stays 0 and goes no further, as CheckServerValues has already added a
        // reason for it.
        if (IsPort(values.port)) {
            made.port = std::atol(values.port.c_str());
        }
        made.udp = values.trans == "udp";
        made.tls = values.ssl == "1";
        if (made.tls) {
            made.ca_path = values.ca_path;
        }
        // Every answer of ServerKindOf other than kIpv6 gives 4.
        made.ip_family = ServerKindOf(values.addr) == ServerKind::kIpv6 ? 6 : 4;
    }
    if (!IsFormat(values.format)) {
        reasons->push_back({KeyOf(destination, VORN_KEY_FORMAT), "neither rfc3164 nor rfc5424"});
    }
    made.rfc5424 = values.format == "rfc5424";
    if (!values.cert_path.empty() || !values.key_path.empty()) {
        // For destination 1 the branch above was skipped and made.tls is still false, so the flag
        // comes from the caller's own ssl value.
        const bool tls = destination == 2 ? made.tls : values.ssl == "1";
        if (!tls) {
            reasons->push_back(
                {KeyOf(destination, VORN_KEY_CERT_PATH), "--cert and --key need TLS (--tls on)"});
        }
    }
    made.cert_path = values.cert_path;
    made.key_path = values.key_path;
    // For destination 1 the result carries only the format and the certificate pair; its server,
    // port and TLS fields stay at their defaults.
    if (reasons->size() != before) {
        return false;
    }
    *destination_out = made;
    return true;
}

}  // namespace vorn
