// UUIDs in the canonical lower-case 36-character form (RFC 9562).
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Version 4: 122 random bits.
std::string uuidV4();
// Version 7: the Unix time in milliseconds followed by random bits. Identifiers made by one process
// sort in the order they were made: within one millisecond (or if the clock steps back) the 12 bits
// after the timestamp count up.
std::string uuidV7();
// True for the canonical 8-4-4-4-12 hexadecimal form (either case).
bool isUuid(std::string_view text);

}  // namespace kivo
