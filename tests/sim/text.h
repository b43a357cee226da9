// Helpers for comparing log output.
#pragma once

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace sim {

// The usage text, as the user sees it.
inline const std::string kUsageText =
    "usage:\n"
    "skavreld [-p prefix] emailaddress\t\tbecome daemon and run smart\n"
    "skavreld [-p prefix] -l [emailaddress]\t\tlist disks and smartd.conf\n"
    "\n"
    "\twhere emailaddress is the address to which you want notifications sent\n"
    "\tand prefix is the prefix of where skavreld is installed\n"
    "\twhich defaults to /usr/local set from configure\n";

// "skavrel:123(main):text" -> "skavrel:N(main):text", on every line.
inline std::string strip_line_numbers(const std::string& text) {
    static const std::regex header(R"((^|\n)([a-z_]+):[0-9]+\()");
    return std::regex_replace(text, header, "$1$2:N(");
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace sim
