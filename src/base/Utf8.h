// UTF-8 well-formedness check and repair, by the byte ranges of the Unicode
// standard's table of well-formed sequences (no overlongs, no surrogates, nothing
// above U+10FFFF). Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace coreml {

bool isValidUtf8(std::string_view bytes) noexcept;

// Each maximal ill-formed subpart becomes one U+FFFD; valid input comes back
// unchanged. A truncated sequence at the end counts as one subpart.
std::string replaceInvalidUtf8(std::string_view bytes);

}  // namespace coreml
