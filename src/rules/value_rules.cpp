#include "rules/value_rules.h"

#include <limits.h>
#include <stdlib.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "vorn_facts.h"

namespace vorn {
namespace {

// Plain ASCII ranges, unlike isdigit and its kin, do not depend on the locale and are defined for
// negative char values.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetterOrDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// True for empty text, so callers that need at least one character test for that themselves.
template <typename Predicate>
bool AllOf(std::string_view text, Predicate predicate) {
    for (char c : text) {
        if (!predicate(c)) {
            return false;
        }
    }
    return true;
}

// Calls take(part) for each part of text between separators, empty parts included; stops at the
// first that take refuses.
template <typename Take>
bool EachPart(std::string_view text, char separator, Take take) {
    // Text without a separator is one part, and so is empty text: "a..b" gives a, an empty part
    // and b, while "" gives a single empty part.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (!take(text.substr(start, end == std::string_view::npos ? end : end - start))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// The limit of three digits keeps stoi in range. A leading zero is refused because some parsers
// read 010 as octal 8; 0 itself passes, 256 does not.
bool IsDecimalOctet(std::string_view text) {
    if (text.empty() || text.size() > 3 || !AllOf(text, IsDigit) ||
        (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    return std::stoi(std::string(text)) <= 255;
}

// Covers the forms that address parsers of the inet_aton kind take for numbers: 127, 0177 and
// 0x7f. A bare 0x counts too, since AllOf holds for the empty rest.
bool IsNumberLabel(std::string_view label) {
    if (!label.empty() && AllOf(label, IsDigit)) {
        return true;
    }
    return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
           AllOf(label.substr(2), IsHexDigit);
}

template <std::size_t N>
bool IsOneOf(std::string_view text, const char *const (&words)[N]) {
    for (const char *word : words) {
        if (text == word) {
            return true;
        }
    }
    return false;
}

// The name ITEM stands for, or nullptr.
template <std::size_t N, std::size_t M>
const char *FilterNameFor(std::string_view item, const char *const (&names)[N],
                          const vorn_facts::Alias (&aliases)[M]) {
    // Just the item is lowered, so the table entries have to be in lower case to match. The
    // pointer returned is the table's own text and does not depend on item.
    std::string lower(item);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const char *name : names) {
        if (lower == name) {
            return name;
        }
    }
    for (const vorn_facts::Alias &alias : aliases) {
        if (lower == alias.alias) {
            return alias.name;
        }
    }
    return nullptr;
}

template <std::size_t N, std::size_t M>
bool IsFilterName(std::string_view item, const char *const (&names)[N],
                  const vorn_facts::Alias (&aliases)[M]) {
    return FilterNameFor(item, names, aliases) != nullptr;
}

}  // namespace

// The count rejects 1.2.3, and the empty fifth part rejects 1.2.3.4. with its trailing dot.
bool IsIpv4(std::string_view text) {
    int parts = 0;
    return EachPart(text, '.',
                    [&parts](std::string_view part) {
                        ++parts;
                        return IsDecimalOctet(part);
                    }) &&
           parts == 4;
}

bool IsIpv6(std::string_view text) {
    if (text.size() > vorn_facts::kIpv6TextMax || text.find(':') == std::string_view::npos ||
        !AllOf(text, [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; })) {
        return false;
    }
    // An IPv4 tail ends the address.
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos && text.find(':', dot) != std::string_view::npos) {
        return false;
    }
    // Counts 16-bit groups, of which an address has eight; both sides of a :: add to the same
    // count.
    int count = 0;
    // Groups between single colons; an empty one is a colon too many.
    const auto groups = [&count](std::string_view side) {
        // An empty side is fine because :: may begin or end the address. Text without :: cannot be
        // empty here, as it holds a colon.
        return side.empty() || EachPart(side, ':', [&count](std::string_view group) {
                   if (group.find('.') != std::string_view::npos) {
                       count += 2;
                       return IsIpv4(group);
                   }
                   ++count;
                   return !group.empty() && group.size() <= 4;
               });
    };
    const std::size_t compressed = text.find("::");
    if (compressed == std::string_view::npos) {
        return groups(text) && count == 8;
    }
    const std::string_view tail = text.substr(compressed + 2);
    // A second :: would make the address ambiguous. The :: stands for at least one group, so seven
    // written ones are the most: 1:2:3:4:5:6:7:: passes, 1:2:3:4::5:6:7:8 does not. For ::: the
    // tail is a single colon, whose empty groups are refused.
    return tail.find("::") == std::string_view::npos && groups(text.substr(0, compressed)) &&
           groups(tail) && count <= 7;
}

// A trailing dot gives an empty last label and is refused, as is an underscore.
bool IsHostName(std::string_view text) {
    if (text.empty() || text.size() > vorn_facts::kHostNameMax) {
        return false;
    }
    bool allNumbers = true;
    const bool labels = EachPart(text, '.', [&allNumbers](std::string_view label) {
        if (label.empty() || label.size() > vorn_facts::kHostLabelMax || label.front() == '-' ||
            label.back() == '-' ||
            !AllOf(label, [](char c) { return IsLetterOrDigit(c) || c == '-'; })) {
            return false;
        }
        allNumbers = allNumbers && IsNumberLabel(label);
        return true;
    });
    return labels && !allNumbers;
}

// No text fits two kinds: an IPv4 address is all number labels, which IsHostName refuses, and an
// IPv6 address has a colon, which neither of the others allows.
ServerKind ServerKindOf(std::string_view text) {
    if (IsIpv4(text)) {
        return ServerKind::kIpv4;
    }
    if (IsIpv6(text)) {
        return ServerKind::kIpv6;
    }
    if (IsHostName(text)) {
        return ServerKind::kName;
    }
    return ServerKind::kNone;
}

// The length is held to that of the highest port before stol runs, so a long run of digits cannot
// make it throw. A leading zero is refused, which also rules out 0.
bool IsPort(std::string_view text) {
    if (text.empty() || text.size() > std::to_string(vorn_facts::kPortMax).size() ||
        !AllOf(text, IsDigit) || text.front() == '0') {
        return false;
    }
    const long port = std::stol(std::string(text));
    return port >= vorn_facts::kPortMin && port <= vorn_facts::kPortMax;
}

bool IsTransport(std::string_view text) {
    return IsOneOf(text, vorn_facts::kTransports);
}

// Empty stands for a key that is absent from the settings file.
bool IsFormat(std::string_view text) {
    return text.empty() || IsOneOf(text, vorn_facts::kFormats);
}

bool IsSafePath(std::string_view text) {
    return !text.empty() && text.front() == '/' && text.size() <= VORN_LONGEST_VALUE &&
           AllOf(text, [](char c) {
               // strchr also finds the terminator of its string, so without the first test a NUL
               // byte inside the path would pass.
               return IsLetterOrDigit(c) ||
                      (c != '\0' && std::strchr(vorn_facts::kPathPunctuation, c) != nullptr);
           });
}

namespace {

// What the unit's ProtectHome=yes makes empty for the service.
constexpr const char *kHiddenDirs[] = {"/home", "/root", "/run/user"};

bool UnderHidden(const std::string &path) {
    for (const char *dir : kHiddenDirs) {
        const std::size_t size = std::strlen(dir);
        if (path.compare(0, size, dir) == 0 && (path.size() == size || path[size] == '/')) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string HiddenFromService(const std::string &path) {
    char resolved[PATH_MAX];
    const bool resolves = realpath(path.c_str(), resolved) != nullptr;
    if (UnderHidden(path) || (resolves && UnderHidden(resolved))) {
        return "the forwarding service cannot read files under /home, /root or /run/user (its "
               "unit has ProtectHome=yes): put the file elsewhere, e.g. under /etc/ssl";
    }
    return std::string();
}

bool IsFilterList(FilterKind kind, std::string_view text) {
    if (text.size() > VORN_LONGEST_VALUE) {
        return false;
    }
    // Empty items are skipped, so an empty list, a trailing comma or "a, ,b" is no error.
    return EachPart(text, ',', [kind](std::string_view item) {
        while (!item.empty() && IsBlank(item.front())) {
            item.remove_prefix(1);
        }
        while (!item.empty() && IsBlank(item.back())) {
            item.remove_suffix(1);
        }
        if (item.empty()) {
            return true;
        }
        return kind == FilterKind::kFacility
                   ? IsFilterName(item, vorn_facts::kFacilityNames, vorn_facts::kFacilityAliases)
                   : IsFilterName(item, vorn_facts::kSeverityNames, vorn_facts::kSeverityAliases);
    });
}

// False with an empty *unknown means the text is too long; otherwise *unknown holds the refused
// item, trimmed but in its own case. On that failure names keeps the items before it, so callers
// should not use it.
bool FilterNamesOf(FilterKind kind, std::string_view text, std::vector<std::string> *names,
                   std::string *unknown) {
    names->clear();
    unknown->clear();
    if (text.size() > VORN_LONGEST_VALUE) {
        return false;
    }
    return EachPart(text, ',', [kind, names, unknown](std::string_view item) {
        while (!item.empty() && IsBlank(item.front())) {
            item.remove_prefix(1);
        }
        while (!item.empty() && IsBlank(item.back())) {
            item.remove_suffix(1);
        }
        if (item.empty()) {
            return true;
        }
        const char *name =
            kind == FilterKind::kFacility
                ? FilterNameFor(item, vorn_facts::kFacilityNames, vorn_facts::kFacilityAliases)
                : FilterNameFor(item, vorn_facts::kSeverityNames, vorn_facts::kSeverityAliases);
        if (name == nullptr) {
            *unknown = std::string(item);
            return false;
        }
        // Stores the table's name, not the alias or case that was typed. Duplicates stay, for
        // example when a name and its alias are both listed.
        names->push_back(name);
        return true;
    });
}

}  // namespace vorn
