/*
 * Converts text between UTF-16 and UTF-8, cuts UTF-8 only at character boundaries, fills and reads
 * fixed zero-terminated fields, and sanitizes names. SequenceLength validates one UTF-8 sequence
 * and AppendUtf8 encodes one code point. Utf8PrefixLength underlies CutNameKeepingExtension, the
 * char CopyToField and SafePathElement, so none of them splits a multi-byte character.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qm {
namespace {

// Expects a code point no greater than 0x10FFFF. For example, U+00E9 becomes 0xC3 0xA9:
// 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is malformed.
size_t SequenceLength(std::string_view text, size_t i, char32_t* cp) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    size_t len;
    char32_t value;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        value = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence that runs past the end counts as malformed; since i is below size, the
    // subtraction cannot wrap.
    if (text.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below kMin[2]), values above the Unicode range
    // (F4 90 80 80 gives 0x110000) and surrogate code points (ED A0 80 gives 0xD800).
    if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return len;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00: (0x3D<<10) + 0x200 + 0x10000 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back('?');
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t len = SequenceLength(text, i, &cp);
        // Resynchronizes one byte at a time. A truncated E2 82 at the end yields two '?': E2 lacks
        // its third byte, then 82 is a continuation byte.
        if (len == 0) {
            out.push_back(u'?');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // 0x1F600 - 0x10000 = 0xF600; its top ten bits give D83D and its low ten bits give
            // DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

size_t Utf8PrefixLength(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // text[maxBytes] exists because the text is longer than maxBytes. For "aé" (61 C3 A9) with
    // maxBytes 2, text[2] is a continuation byte, so the cut is 1.
    size_t cut = maxBytes;
    // Step back over continuation bytes so the cut lands before the start of a sequence.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string CutNameKeepingExtension(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    const size_t dot = name.rfind('.');
    // rfind takes the last dot, so "a.tar.gz" keeps ".gz". dot > 0 treats ".bashrc" as having no
    // extension, and the last test leaves the base at least one byte.
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes &&
        name.size() - dot < maxBytes) {
        const std::string_view extension = name.substr(dot);
        const std::string_view base = name.substr(0, dot);
        // For "holiday_photo.jpeg" with maxBytes 10, the extension takes 5 bytes, the base keeps
        // "holid", and the result is "holid.jpeg".
        const size_t keep = Utf8PrefixLength(base, maxBytes - extension.size());
        // keep is 0 when the base's first character alone is wider than the room left. The name is
        // then cut plainly and loses its extension.
        if (keep > 0) return std::string(base.substr(0, keep)).append(extension);
    }
    return std::string(name.substr(0, Utf8PrefixLength(name, maxBytes)));
}

void CopyToField(std::string_view text, char* field, size_t capacity) {
    if (capacity == 0) return;
    // One byte is held back for the terminator, and the rest of the field is zeroed. With capacity
    // 4, "abcdef" is stored as "abc" followed by a zero.
    const size_t n = Utf8PrefixLength(text, capacity - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, capacity - n);
}

std::string_view FieldText(const char* field, size_t capacity) {
    // A field filled to capacity without a terminator reads as all capacity units. The view points
    // into the field, which must outlive it.
    const char* end = std::find(field, field + capacity, '\0');
    return {field, static_cast<size_t>(end - field)};
}

std::u16string_view FieldText(const char16_t* field, size_t capacity) {
    const char16_t* end = std::find(field, field + capacity, u'\0');
    return {field, static_cast<size_t>(end - field)};
}

void CopyToField(std::u16string_view text, char16_t* field, size_t capacity) {
    if (capacity == 0) return;
    size_t n = std::min(text.size(), capacity - 1);
    // Drops a high surrogate left at the cut, but only when the text is actually truncated. With
    // capacity 3, "a" D83D DE00 stores just "a".
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::copy_n(text.data(), n, field);
    std::fill(field + n, field + capacity, u'\0');
}

std::string SafePathElement(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const auto b = static_cast<uint8_t>(c);
        // Every replacement is one ASCII byte, so multi-byte characters stay intact for the cut
        // that follows.
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) c = '_';
    }
    out = CutNameKeepingExtension(out, 255);
    // Checked after the cut, so an empty input also becomes "_"; "..." is left as it is.
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        // Bytes are compared unsigned, so any byte of 0x80 or above sorts after all ASCII.
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // Equal prefixes put the shorter text first: "abc" against "ABCD" gives -1.
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace qm
