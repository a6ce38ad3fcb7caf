#include "name_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forwarder_run_file.h"
#include "rules/value_rules.h"
#include "unique_fd.h"

namespace vorn::helper {
namespace {

// Looked up again this often while the name resolves, and soon while it does not.
constexpr double kRefreshSeconds = 60;
constexpr double kRetrySeconds = 3;
// A look-up that takes longer is given up and tried again later.
constexpr double kMostLookupSeconds = 10;

double Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::string> AddressesOf(const addrinfo *list) {
    std::vector<std::string> addresses;
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *address =
            entry->ai_family == AF_INET
                ? static_cast<const void *>(
                      &reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr)
                : static_cast<const void *>(
                      &reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr)->sin6_addr);
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            inet_ntop(entry->ai_family, address, text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

std::map<std::string, std::vector<std::string>> &Answers() {
    static std::map<std::string, std::vector<std::string>> answers;
    return answers;
}

void Hints(addrinfo *hints) {
    *hints = addrinfo{};
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
}

// A look-up that could not be cancelled goes on in the resolver's thread, which owns its
// request until it ends: kept here, never waited for.
struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb request{};
};

// Never destroyed: at exit the resolver's threads may still use what it holds.
std::vector<std::unique_ptr<Lookup>> &Abandoned() {
    static auto *abandoned = new std::vector<std::unique_ptr<Lookup>>;
    return *abandoned;
}

void Abandon(std::unique_ptr<Lookup> lookup) {
    auto &abandoned = Abandoned();
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                                   [](const std::unique_ptr<Lookup> &old) {
                                       if (gai_error(&old->request) == EAI_INPROGRESS) {
                                           return false;
                                       }
                                       if (old->request.ar_result != nullptr) {
                                           freeaddrinfo(old->request.ar_result);
                                       }
                                       return true;
                                   }),
                    abandoned.end());
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED ||
        gai_error(&lookup->request) == EAI_INPROGRESS) {
        abandoned.push_back(std::move(lookup));
        return;
    }
    if (lookup->request.ar_result != nullptr) {
        freeaddrinfo(lookup->request.ar_result);
    }
}

std::unique_ptr<Lookup> Begin(const std::string &name) {
    auto lookup = std::make_unique<Lookup>();
    lookup->name = name;
    Hints(&lookup->hints);
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *list[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        return nullptr;
    }
    return lookup;
}

// The addresses of an ended look-up, which is released.
std::vector<std::string> Finish(std::unique_ptr<Lookup> lookup) {
    std::vector<std::string> addresses;
    if (gai_error(&lookup->request) == 0) {
        addresses = AddressesOf(lookup->request.ar_result);
    }
    if (lookup->request.ar_result != nullptr) {
        freeaddrinfo(lookup->request.ar_result);
    }
    return addresses;
}

}  // namespace

std::vector<std::string> LookUpName(const std::string &name, int timeout_ms) {
    const auto known = Answers().find(name);
    if (known != Answers().end()) {
        return known->second;
    }
    std::unique_ptr<Lookup> lookup = Begin(name);
    std::vector<std::string> addresses;
    if (lookup != nullptr) {
        // Bounded by the clock: gai_suspend does not always tell its own timeout apart.
        const double deadline = Now() + timeout_ms / 1000.0;
        const gaicb *const waiting[] = {&lookup->request};
        for (double left = deadline - Now();
             gai_error(&lookup->request) == EAI_INPROGRESS && left > 0; left = deadline - Now()) {
            const timespec wait{
                static_cast<time_t>(left),
                static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
            gai_suspend(waiting, 1, &wait);
        }
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            // Not done in time: given up, and left to the holder's next look-up.
            Abandon(std::move(lookup));
        } else {
            addresses = Finish(std::move(lookup));
        }
    }
    Answers()[name] = addresses;
    return addresses;
}

std::string HostsText(const std::vector<std::string> &names,
                      const std::vector<std::vector<std::string>> &addresses) {
    std::string text = "# The forwarder's own view of the server's name, kept by its helper.\n";
    for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i) {
        for (const std::string &address : addresses[i]) {
            text += address + " " + names[i] + "\n";
        }
    }
    return text;
}

bool RewriteInPlace(const std::string &path, const std::string &text) {
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        return false;
    }
    // Longer first, then cut: a reader sees the old text, the new one, or the new one with the
    // old one's tail for a moment, never a file with no line.
    return pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0;
}

std::vector<std::string> NamesToLookUp(const std::string &run_file) {
    RunFile run;
    std::vector<std::string> names;
    if (!ReadRunFile(run_file, &run)) {
        return names;
    }
    for (const std::string *server : {&run.first.server, &run.second.server}) {
        if (ServerKindOf(*server) == ServerKind::kName &&
            std::find(names.begin(), names.end(), *server) == names.end()) {
            names.push_back(*server);
        }
    }
    return names;
}

std::string NameServiceFileOf(const std::string &hosts_file) {
    return hosts_file + ".nsswitch";
}

bool WriteNameFiles(const std::string &hosts_file, const std::vector<std::string> &run_files,
                    int timeout_ms) {
    std::vector<std::string> names;
    for (const std::string &run_file : run_files) {
        for (const std::string &name : NamesToLookUp(run_file)) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    const std::string name_service = NameServiceFileOf(hosts_file);
    if (names.empty()) {
        unlink(hosts_file.c_str());
        unlink(name_service.c_str());
        return true;
    }
    std::vector<std::vector<std::string>> addresses;
    for (const std::string &name : names) {
        addresses.push_back(LookUpName(name, timeout_ms));
    }
    // The system's name service as it is, but host names from the hosts file alone.
    std::string text;
    std::ifstream in("/etc/nsswitch.conf");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("hosts:", 0) != 0) {
            text += line + "\n";
        }
    }
    text += "hosts: files\n";
    return RewriteInPlace(name_service, text) &&
           RewriteInPlace(hosts_file, HostsText(names, addresses));
}

struct NameRefresher::Requests {
    std::vector<std::unique_ptr<Lookup>> lookups;
};

NameRefresher::NameRefresher(std::string hosts_file, std::string run_file)
    : hosts_file_(std::move(hosts_file)), run_file_(std::move(run_file)) {
    next_ = Now() + kRetrySeconds;
}

NameRefresher::~NameRefresher() {
    Cancel();
}

void NameRefresher::Cancel() {
    if (requests_ != nullptr) {
        for (auto &lookup : requests_->lookups) {
            Abandon(std::move(lookup));
        }
    }
    requests_.reset();
    running_ = false;
}

void NameRefresher::Collect() {
    std::vector<std::vector<std::string>> addresses;
    bool all = true;
    for (auto &lookup : requests_->lookups) {
        addresses.push_back(lookup != nullptr ? Finish(std::move(lookup))
                                              : std::vector<std::string>());
        all = all && !addresses.back().empty();
    }
    requests_.reset();
    running_ = false;
    const std::string text = HostsText(names_, addresses);
    // A name server that answers nothing now leaves the addresses found before.
    bool any = false;
    for (const auto &found : addresses) {
        any = any || !found.empty();
    }
    if (any && text != last_text_ && RewriteInPlace(hosts_file_, text)) {
        last_text_ = text;
    }
    next_ = Now() + (all ? kRefreshSeconds : kRetrySeconds);
}

void NameRefresher::Poll() {
    const double now = Now();
    if (running_) {
        bool done = true;
        for (const auto &lookup : requests_->lookups) {
            done = done && (lookup == nullptr || gai_error(&lookup->request) != EAI_INPROGRESS);
        }
        if (done) {
            Collect();
        } else if (now - started_ > kMostLookupSeconds) {
            Cancel();
            next_ = now + kRetrySeconds;
        }
        return;
    }
    if (now < next_) {
        return;
    }
    names_ = NamesToLookUp(run_file_);
    if (names_.empty()) {
        next_ = now + kRefreshSeconds;
        return;
    }
    requests_ = std::make_unique<Requests>();
    for (const std::string &name : names_) {
        requests_->lookups.push_back(Begin(name));
    }
    running_ = true;
    started_ = now;
}

}  // namespace vorn::helper
