/*
 * Implements the record's name field, the listing order and the category helpers, which classify
 * names by searching the extension lists as plain text.
 */
#include "model/found_item.h"

#include <string>

#include "model/categories.h"
#include "model/recovery_parse.h"
#include "platform/text.h"

namespace qm {

std::string_view FoundItem::Name() const { return FieldText(name, kItemNameBytes); }

void FoundItem::SetName(std::string_view text) {
    // Cuts the text to at most 259 bytes, leaving the field's last byte for the terminator.
    CopyToField(CutNameKeepingExtension(text, kItemNameBytes - 1), name, kItemNameBytes);
}

bool ListingLess(const FoundItem& a, const FoundItem& b) {
    const bool aFolder = a.isFolder != 0;
    const bool bFolder = b.isFolder != 0;
    if (aFolder != bFolder) return !aFolder;
    return CompareNoCase(a.Name(), b.Name()) < 0;
}

int SeparatorCount(std::u16string_view path) {
    if (path.empty()) return 0;
    int count = 0;
    // A separator in the last position is not counted: "a/b/" gives 1 and "a/b/c" gives 2.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] == u'\\' || path[i] == u'/') ++count;
    }
    return count;
}

namespace {

bool ContainsAscii(std::u16string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && haystack[i + k] == static_cast<unsigned char>(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

const char* CategoryName(Category category) {
    switch (category) {
        case Category::kPhoto: return "photo";
        case Category::kAudio: return "audio";
        case Category::kVideo: return "video";
        case Category::kDocument: return "document";
        case Category::kArchive: return "archive";
        case Category::kOthers: break;
    }
    // Any value outside the listed cases also gives "others".
    return "others";
}

bool CategoryFromName(std::string_view name, Category& category) {
    for (Category c : kAllCategories) {
        if (name == CategoryName(c)) {
            category = c;
            return true;
        }
    }
    return false;
}

std::u16string_view CategoryExtensions(Category category) {
    switch (category) {
        case Category::kPhoto: return kPhotoExtensions;
        case Category::kAudio: return kAudioExtensions;
        case Category::kVideo: return kVideoExtensions;
        case Category::kDocument: return kDocumentExtensions;
        case Category::kArchive: return kArchiveExtensions;
        case Category::kOthers: break;
    }
    return {};
}

std::string ExtensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // "IMG.JPG" gives "jpg", "a.tar.gz" gives "gz", and "name." gives an empty text.
    return AsciiLower(name.substr(dot + 1));
}

Category ClassifyExtension(std::string_view extension) {
    // The lists are searched by substring, and an empty text is part of every one of them.
    if (extension.empty()) return Category::kOthers;
    for (Category c : kAllCategories) {
        // Lists are tried in kAllCategories order, so a text found in several goes to the first.
        // "rm" is in the audio list before the video list, so it gives kAudio, and a fragment such
        // as "jp" lands in kPhoto.
        if (c != Category::kOthers && ContainsAscii(CategoryExtensions(c), extension)) return c;
    }
    return Category::kOthers;
}

Category ClassifyName(std::string_view name) { return ClassifyExtension(ExtensionOf(name)); }

bool PatternContains(std::u16string_view pattern, std::string_view extension) {
    return ContainsAscii(pattern, extension);
}

bool DroppedByPhotoRule(const FoundItem& item) {
    // A record marked intact is never dropped, whatever its extension.
    if (item.intact != 0) return false;
    const std::string extension = ExtensionOf(item.Name());
    return !extension.empty() && ContainsAscii(kPhotoExtensions, extension);
}

bool MatchesSearchPattern(const FoundItem& item, std::string_view pattern) {
    if (item.isFolder != 0) return false;
    const std::string extension = ExtensionOf(item.Name());
    if (extension.empty()) return false;
    // The extension is looked for as a substring of the pattern, so "doc" is a hit for a pattern
    // holding "*.docx|".
    if (pattern.find(extension) == std::string_view::npos) return false;
    return !DroppedByPhotoRule(item);
}

}  // namespace qm
