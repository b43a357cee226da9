// Helpers for comparing log output.
#pragma once

#include <regex>
#include <string>

namespace sim {

// "skavrel:123(main):text" -> "skavrel:N(main):text", on every line.
inline std::string strip_line_numbers(const std::string& text) {
    static const std::regex header(R"((^|\n)([a-z]+):[0-9]+\()");
    return std::regex_replace(text, header, "$1$2:N(");
}

}  // namespace sim
