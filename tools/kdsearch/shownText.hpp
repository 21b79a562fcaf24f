// Text from a file or the command line as it is quoted in a message: at most
// a few dozen characters, then the full length; control characters, NUL and
// bytes that are not UTF-8 escaped, so a message is always one readable line.
#pragma once

#include <string>
#include <string_view>

namespace kdsearch {

// 'text' quoted, e.g. 'abc', 'a\tb', or 'aaaa...' (52428800 bytes).
std::string shown(std::string_view text);

// Text for a label: at most `maxCharacters` characters (then "..."), valid
// UTF-8, every control character and stray byte replaced by '?'.
std::string labelText(std::string_view text, size_t maxCharacters);

}  // namespace kdsearch
