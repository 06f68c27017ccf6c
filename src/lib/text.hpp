#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Words separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// Lines split at line feeds, a carriage return before the feed dropped; a final feed starts no
// further line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace talvio
