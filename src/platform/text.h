// Wide (UTF-16) and system code page (UTF-8) text, and the rules for names that come from a disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Names in records and logs hold at most this many bytes before their terminator.
inline constexpr size_t kMaxNameBytes = 259;

// Unpaired surrogates and malformed UTF-8 become '?', as a code-page conversion would.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Length of the longest prefix of `text` that is at most `maxBytes` long and ends on a character
// boundary (a cut never splits a UTF-8 sequence).
size_t Utf8PrefixLength(std::string_view text, size_t maxBytes);

// `name` cut to at most `maxBytes` bytes at character boundaries. A name with an extension (a '.' after
// its first byte, followed by at most kMaxKeptExtensionBytes bytes) keeps it and loses the end of its
// base instead, so a long photo name still opens as a photo; otherwise the end is cut.
inline constexpr size_t kMaxKeptExtensionBytes = 32;
std::string CutNameKeepingExtension(std::string_view name, size_t maxBytes);

// Copies `text` into a zero-terminated field of `capacity` bytes, cut at a character boundary.
void CopyToField(std::string_view text, char* field, size_t capacity);

// Reads a zero-terminated field of at most `capacity` bytes.
std::string_view FieldText(const char* field, size_t capacity);
std::u16string_view FieldText(const char16_t* field, size_t capacity);
void CopyToField(std::u16string_view text, char16_t* field, size_t capacity);

// Makes a name from a disk safe to be one element of a path: "/", "\" and control characters become
// "_", "", "." and ".." become "_", and the result is cut to 255 bytes at a character boundary.
std::string SafePathElement(std::string_view name);

// ASCII-only case folding; enough for extensions and for the case-insensitive name order.
std::string AsciiLower(std::string_view text);
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace qm
