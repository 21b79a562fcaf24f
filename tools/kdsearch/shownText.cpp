// The cut falls on a character boundary, so a multi-byte character is shown
// whole or not at all.
#include "shownText.hpp"

#include <cstdio>

namespace kdsearch {

namespace {

constexpr size_t kMaxShown = 40;  // characters

// The length of the valid UTF-8 sequence at `at`, or 0.
size_t utf8Length(std::string_view s, size_t at) {
    // ASCII leads also return 0, so both callers ask only about bytes from 0x80 up.
    const auto lead = static_cast<unsigned char>(s[at]);
    size_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    else return 0;
    // A sequence cut short by the end of the text is refused here, which also keeps the loop below
    // inside the text.
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        // Continuation bytes carry 10 in their top two bits: E2 82 AC passes and gives 3, E2 41
        // gives 0.
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string shown(std::string_view text) {
    std::string out = "'";
    size_t characters = 0;
    size_t at = 0;
    // The limit counts characters of the input, not of the output: an escape such as \x1b takes
    // four places but counts once.
    for (; at < text.size() && characters < kMaxShown; ++characters) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            // Escaping the quote and the backslash keeps the closing quote and the escapes below
            // unambiguous.
            if (c == '\'' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        const size_t n = c >= 0x80 ? utf8Length(text, at) : 0;
        if (n > 0) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        // Only the one bad byte is consumed, so a character starting right after it is still
        // recognised.
        ++at;
    }
    // Text left over means the limit ended the loop: exactly 40 ASCII characters are quoted in
    // full, 41 get the dots and "(41 bytes)".
    if (at < text.size()) return out + "...' (" + std::to_string(text.size()) + " bytes)";
    return out + "'";
}

std::string labelText(std::string_view text, size_t maxCharacters) {
    std::string out;
    size_t at = 0;
    for (size_t characters = 0; at < text.size() && characters < maxCharacters; ++characters) {
        const auto c = static_cast<unsigned char>(text[at]);
        // ASCII counts as length 1 here, so 0 is left to mean a stray byte. Unlike shown(), this
        // adds no quotes or backslashes; a caller writing markup must still escape the result.
        const size_t n = c >= 0x80 ? utf8Length(text, at) : 1;
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += '?';
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    if (at < text.size()) out += "...";
    return out;
}

}  // namespace kdsearch
