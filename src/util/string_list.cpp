#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>

#include "vornsyslogclient.h"

std::list<std::string> Tokenize(const std::string &text, const std::string &delimiters) {
    std::list<std::string> items;
    if (text.empty()) {
        return items;
    }
    // A set of one character is the common case (","): a plain search for it is a memchr.
    const auto findDelimiter = [&text, &delimiters](std::string::size_type from) {
        return delimiters.size() == 1 ? text.find(delimiters[0], from)
                                      : text.find_first_of(delimiters, from);
    };
    const char *const data = text.data();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = findDelimiter(start);
        if (end == std::string::npos) {
            items.emplace_back(data + start, text.size() - start);
            return items;
        }
        items.emplace_back(data + start, end - start);
        start = end + 1;
    }
}

std::string List2String(std::list<std::string> items, std::string separator) {
    // Leading empty items write nothing, so the text starts at the first non-empty item.
    auto first = items.cbegin();
    while (first != items.cend() && first->empty()) {
        ++first;
    }
    if (first == items.cend()) {
        return std::string();
    }
    std::size_t size = first->size();
    for (auto item = std::next(first); item != items.cend(); ++item) {
        size += separator.size() + item->size();
    }
    // One allocation and plain copies: appending item by item costs a capacity check per call.
    std::string text(size, '\0');
    char *out = &text[0];
    out = std::copy(first->begin(), first->end(), out);
    for (auto item = std::next(first); item != items.cend(); ++item) {
        out = std::copy(separator.begin(), separator.end(), out);
        out = std::copy(item->begin(), item->end(), out);
    }
    return text;
}

// Not a stream: a stream takes the global locale, and a host's grouping one ("6,514") would make
// a saved number read back as another.
std::string ullNumberToString(unsigned long long value) {
    char digits[std::numeric_limits<unsigned long long>::digits10 + 2];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
    return std::string(digits, written.ptr);
}
