#pragma once

// The phone's sh reading one command line, as far as Talvio's commands need it: words split at
// blanks, single and double quotes, backslashes, and one `>` redirect of standard output. Other
// shell syntax (pipes, `$`, globs, fd redirects, …) is refused rather than read wrongly.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::phone_sim {

struct ShellLine {
    std::vector<std::string> words;
    std::optional<std::string> output;  // the file after `>`
};

// The error is the whole text for standard error, without its final newline: the phone's own
// for a syntax error, the simulator's for syntax it does not take.
std::expected<ShellLine, std::string> parse_shell_line(std::string_view line);

}  // namespace talvio::phone_sim
