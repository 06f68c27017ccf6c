/*
 * Judges one HTTP request head and yields either the facts later code needs or a refusal to send
 * back. The functions keep no state, so they can be called in any order and from any thread.
 * check_head cuts the bytes into lines, has call_target judge the request line, collects the
 * headers, and weighs them against each other only after the last one is read. Paths and query
 * names are percent-decoded before they are compared, so an escaped spelling counts like the plain
 * one.
 */
#include "bridge/http_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace talvio::http_head {

namespace {

Refusal bad_request(std::string text) {
    return {400, "Bad Request", std::move(text)};
}

// Changes ASCII letters only, whatever the locale, and takes bytes above 127 unharmed, which
// std::tolower does not promise for a negative char.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// A '\r' is dropped only at the end, where splitting at '\n' leaves it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decoded text, or nothing when an escape is broken.
std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape cut short by the end of the text gives -1 like a wrong digit, so "%4" and
        // "%zz" both fail. "%2F" gives 2 * 16 + 15 = 47, a slash.
        int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // The loop's own step passes the '%', so only the two digits are skipped here.
        i += 2;
    }
    return out;
}

// Characters a request target may carry as they are (RFC 3986), besides escapes.
bool target_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

// The request line's target when it is a posted call's address, or a refusal for any other
// method there; nothing for other addresses.
std::expected<std::optional<std::string_view>, Refusal> call_target(std::string_view line) {
    line = trimmed(line);
    std::vector<std::string_view> parts;
    // Two spaces in a row produce an empty part, so "GET  / HTTP/1.1" has four parts and is
    // refused.
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        parts.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    if (parts.size() != 3) return std::unexpected(bad_request("The request line is malformed."));
    std::string_view target = parts[1];
    // Such a target is not refused here; it counts as no call, and check_head goes on to its
    // headers.
    if (!target.starts_with('/') || target.starts_with("//") ||
        !std::ranges::all_of(target, target_char))
        return std::nullopt;
    auto path = decoded(target_path(target));
    // Decoding first makes "/%63all/x" a call too, while "/callback" is none because the slash is
    // part of the prefix.
    if (!path || !(*path == "/call" || path->starts_with("/call/"))) return std::nullopt;
    if (parts[0] != "POST")
        return std::unexpected(Refusal{405, "Method Not Allowed", "Calls are made with POST."});
    // Still escaped, and a view into the caller's bytes: the query must be split off before
    // decoding, or an escaped '?' would end the path early.
    return target;
}

}  // namespace

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// The first match decides: "a=1&secret=4%31&secret=9" gives "41" for "secret". A name without '='
// or a value with a broken escape also gives the empty string, so the caller cannot tell these
// from an absent name.
std::string query_value(std::string_view target, std::string_view name) {
    std::size_t question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::size_t equals = item.find('=');
        auto key = decoded(item.substr(0, equals));
        // A name with a broken escape matches nothing, and the search goes on behind it.
        if (!key || *key != name) continue;
        if (equals == std::string_view::npos) return {};
        return decoded(item.substr(equals + 1)).value_or(std::string());
    }
    return {};
}

// Accepts 1 to 32 characters from a short list, so "Main" and "a/b" both give the empty string.
std::string window_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return {};
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
    return std::string(name);
}

// The views point at string literals and never dangle. Refusals carry their own phrase, so a
// status added there needs the same wording here.
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The length is taken after the newline is added, so a text of 25 bytes is announced as 26.
std::string refusal_answer(const Refusal& refusal) {
    std::string text = refusal.text + '\n';
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        refusal.status, refusal.reason, text.size(), text);
}

// The lines are views into `bytes`, but Head and Refusal own their strings and may outlive it.
std::expected<Head, Refusal> check_head(std::string_view bytes, std::string_view own_host) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t newline = bytes.find('\n', at);
        if (newline == std::string_view::npos) newline = bytes.size();
        lines.push_back(bytes.substr(at, newline - at));
        at = newline + 1;
    }
    if (lines.empty()) return std::unexpected(bad_request("The request line is malformed."));
    // A CONNECT target is a host and port rather than a path, so call_target would let it through
    // as no call.
    if (lines.front().starts_with("CONNECT "))
        return std::unexpected(Refusal{405, "Method Not Allowed", "Method not allowed."});
    Head head;
    auto target = call_target(lines.front());
    if (!target) return std::unexpected(target.error());
    if (*target) {
        std::string path = decoded(target_path(**target)).value_or(std::string());
        // "/call/" is six characters long, so "/call/open" names "open". "/call" and "/call/" set
        // an empty command, which still counts as a call below, since the checks ask whether the
        // optional is set.
        head.call = path.size() > 6 ? path.substr(6) : std::string();
        head.secret = query_value(**target, "secret");
    }
    // Optionals keep a header that is present but empty apart from an absent one, so a repeat is
    // noticed even after an empty value.
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> length;
    bool transfer_encoding = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        // A line starting with a blank would continue the previous header's value, which has
        // already been stored.
        if (line.starts_with(' ') || line.starts_with('\t'))
            return std::unexpected(bad_request("Folded header lines are not accepted."));
        std::size_t colon = line.find(':');
        std::string name = lowered(line.substr(0, colon));
        // Must come before the value is cut out: without a colon, colon + 1 wraps to 0 and the
        // whole line would become the value. "Host : x" is refused for the blank in its name.
        if (colon == 0 || colon == std::string_view::npos ||
            name.find_first_of(" \t") != std::string::npos)
            return std::unexpected(bad_request("A header line has no name."));
        std::string value(trimmed(line.substr(colon + 1)));
        if (name == "host") {
            if (host) return std::unexpected(bad_request("The request names more than one host."));
            host = value;
        } else if (name == "content-length") {
            if (length)
                return std::unexpected(bad_request("The request has more than one length."));
            length = value;
        } else if (name == "transfer-encoding") {
            transfer_encoding = true;
        } else if (name == "origin") {
            if (origin)
                return std::unexpected(bad_request("The request names more than one origin."));
            origin = value;
        } else if (name == "upgrade") {
            head.upgrade = true;
        }
    }
    if (!host) return std::unexpected(bad_request("The request names no host."));
    // A page of another site whose name now leads to this computer would send its own name.
    if (*host != own_host)
        return std::unexpected(
            Refusal{421, "Misdirected Request", fmt::format("Only {} is served here.", own_host)});
    // The limits below rest on Content-Length, which says nothing about a body sent this way.
    if (transfer_encoding)
        return std::unexpected(
            Refusal{411, "Length Required", "Requests with a body are not accepted."});
    if (head.call && !length)
        return std::unexpected(Refusal{411, "Length Required", "A call needs a length."});
    if (head.call && head.upgrade)
        return std::unexpected(bad_request("A call is not a WebSocket."));
    head.origin = origin.value_or(std::string());
    if (length) {
        // Eighteen digits stay below 10^18 and fit in 64 bits, so std::stoull cannot throw. The
        // digit test also stops "-1", which std::stoull would wrap to a huge number.
        bool digits = !length->empty() && length->size() <= 18 &&
                      std::ranges::all_of(*length, [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return std::unexpected(bad_request("The request's length is not a number."));
        head.body = std::stoull(*length);
        // The limits are inclusive: a length of 5000 passes for a call but exceeds the 4096 bytes
        // allowed otherwise.
        if (head.call && head.body > kMaxCallBody)
            return std::unexpected(
                Refusal{413, "Content Too Large", "A call's body may be 2 MiB at most."});
        if (!head.call && head.body > kMaxBody)
            return std::unexpected(
                Refusal{413, "Content Too Large", "Requests with a body are not accepted."});
    }
    return head;
}

}  // namespace talvio::http_head
