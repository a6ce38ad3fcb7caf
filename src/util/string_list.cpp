#include <cstddef>
#include <sstream>

#include "vornsyslogclient.h"

std::list<std::string> Tokenize(const std::string &text, const std::string &delimiters) {
    std::list<std::string> items;
    if (text.empty()) {
        return items;
    }
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            items.emplace_back(text, start);
            return items;
        }
        items.emplace_back(text, start, end - start);
        start = end + 1;
    }
}

std::string List2String(std::list<std::string> items, std::string separator) {
    std::size_t size = 0;
    for (const std::string &item : items) {
        size += item.size() + separator.size();
    }
    std::string text;
    text.reserve(size);
    for (const std::string &item : items) {
        if (!text.empty()) {
            text += separator;
        }
        text += item;
    }
    return text;
}

std::string ullNumberToString(unsigned long long value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}
