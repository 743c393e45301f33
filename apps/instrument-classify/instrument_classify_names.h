// File names in JSON lines: a name that is valid UTF-8 is a JSON string; any other
// (a Linux name may hold any bytes but '/' and NUL) is the object {"bytes": BASE64},
// its exact bytes in standard base64 (RFC 4648, with padding), so no name is lost or
// confused with another. Pure functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace instrument_classify {

// The key of the object that carries a name's bytes.
inline constexpr const char* fileBytesKey = "bytes";

std::string base64Encode(std::string_view bytes);

// The bytes of padded standard base64 text; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace instrument_classify
