/*
 * Splits one command line into words and an optional redirect target in a single pass from left to
 * right. parse_shell_line makes a Reader and calls read once; read skips blanks, handles '>'
 * itself and leaves the rest to read_word, which passes double-quoted parts to read_double_quoted.
 * They share pos_, the next unread character, and quoted_, which describes the word read last. The
 * first error ends the pass and goes back as text, without a partial result.
 */
#include "shell_line.hpp"

#include <fmt/format.h>

namespace talvio::phone_sim {
namespace {

constexpr std::string_view kBlanks = " \t\n";
// Unquoted, these would make sh expand, glob, pipe or run more than one command.
constexpr std::string_view kUnsupported = "$`|;&<()*?[";
// Inside double quotes sh still expands these.
constexpr std::string_view kUnsupportedInDouble = "$`";
// Characters a backslash keeps its meaning before, inside double quotes.
constexpr std::string_view kEscapableInDouble = "$`\"\\\n";

std::string syntax_error(std::string_view what) {
    return fmt::format("/system/bin/sh: syntax error: {}", what);
}

std::string unsupported(char c) {
    return fmt::format("adb: the phone simulator's shell does not take '{}'", c);
}

class Reader {
  public:
    // Keeps only a view, so the text must outlive the Reader. The words it returns are copies and
    // do not depend on it.
    explicit Reader(std::string_view line) : line_(line) {}

    std::expected<ShellLine, std::string> read() {
        ShellLine result;
        bool redirect_pending = false;
        while (skip_blanks()) {
            if (line_[pos_] == '>') {
                // Refuses a second '>' both directly after the first, as in "a >>b", and after a
                // finished redirect, as in "a >b >c".
                if (redirect_pending || result.output) return std::unexpected(unsupported('>'));
                ++pos_;
                redirect_pending = true;
                continue;
            }
            // The word ends at a blank, a '>' or the end of the line, so a '>' at pos_ now touches
            // the word. "ls 2>x" is therefore refused, while "ls 2 >x", "ls '2'>x" and "ls a2>x"
            // are read as a word and a redirect.
            auto word = read_word();
            if (!word) return std::unexpected(word.error());
            // "2>file" names a descriptor, which Talvio never needs.
            if (!redirect_pending && pos_ < line_.size() && line_[pos_] == '>' && !quoted_ &&
                !word->empty() && word->find_first_not_of("0123456789") == std::string::npos)
                return std::unexpected(unsupported('>'));
            // The redirect takes just the next word and may stand anywhere: ">out ls -l" gives
            // output "out" and the words "ls" and "-l".
            if (redirect_pending) {
                result.output = std::move(*word);
                redirect_pending = false;
            } else {
                result.words.push_back(std::move(*word));
            }
        }
        if (redirect_pending) return std::unexpected(syntax_error("unexpected newline"));
        return result;
    }

  private:
    // False at the end of the line.
    bool skip_blanks() {
        while (pos_ < line_.size() && kBlanks.find(line_[pos_]) != std::string_view::npos) ++pos_;
        return pos_ < line_.size();
    }

    std::expected<std::string, std::string> read_word() {
        std::string word;
        // Reset for each word, because read looks at it after the word is done to tell '2' from a
        // bare 2.
        quoted_ = false;
        while (pos_ < line_.size()) {
            char c = line_[pos_];
            // Quoted and bare pieces that touch join into one word, since only an unquoted blank
            // or '>' ends it: a"b c"'d' becomes "ab cd".
            if (kBlanks.find(c) != std::string_view::npos || c == '>') break;
            if (c == '\'') {
                auto end = line_.find('\'', pos_ + 1);
                if (end == std::string_view::npos)
                    return std::unexpected(syntax_error("no closing quote"));
                // Between single quotes everything is literal, backslashes included, so the piece
                // is copied whole.
                word.append(line_.substr(pos_ + 1, end - pos_ - 1));
                pos_ = end + 1;
                quoted_ = true;
            } else if (c == '"') {
                if (auto failed = read_double_quoted(word)) return std::unexpected(*failed);
                quoted_ = true;
            } else if (c == '\\') {
                // A backslash before a newline joins the lines, so both characters vanish. After a
                // backslash at the very end pos_ is one past the size, which is why the loops test
                // pos_ with < and not with !=.
                if (pos_ + 1 < line_.size() && line_[pos_ + 1] != '\n') word += line_[pos_ + 1];
                pos_ += 2;
                quoted_ = true;
            } else if (kUnsupported.find(c) != std::string_view::npos ||
                       ((c == '#' || c == '~') && word.empty() && !quoted_)) {
                // '#' and '~' are special to sh only at the start of a word: "a#b" is kept, "#b"
                // is refused.
                return std::unexpected(unsupported(c));
            } else {
                word += c;
                ++pos_;
            }
        }
        return word;
    }

    // From the opening quote past the closing one; an error text when it fails.
    std::optional<std::string> read_double_quoted(std::string& word) {
        for (++pos_; pos_ < line_.size(); ++pos_) {
            char c = line_[pos_];
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            if (kUnsupportedInDouble.find(c) != std::string_view::npos) return unsupported(c);
            if (c == '\\' && pos_ + 1 < line_.size() &&
                kEscapableInDouble.find(line_[pos_ + 1]) != std::string_view::npos) {
                if (line_[++pos_] != '\n') word += line_[pos_];
                continue;
            }
            word += c;
        }
        return syntax_error("no closing quote");
    }

    std::string_view line_;
    size_t pos_ = 0;
    bool quoted_ = false;  // whether the word being read had any quoting
};

}  // namespace

std::expected<ShellLine, std::string> parse_shell_line(std::string_view line) {
    return Reader(line).read();
}

}  // namespace talvio::phone_sim
