// File categories: the extension lists that decide a file's recovery subfolder and preview path.
#pragma once

#include <string>
#include <string_view>

#include "model/found_item.h"

namespace qm {

enum class Category { kPhoto, kAudio, kVideo, kDocument, kArchive, kOthers };

inline constexpr Category kAllCategories[] = {Category::kPhoto,    Category::kAudio,   Category::kVideo,
                                              Category::kDocument, Category::kArchive, Category::kOthers};

inline constexpr std::u16string_view kPhotoExtensions =
    u"*.bmp|*.gif|*.jpg|*.jpeg|*.png|*.psd|*.tif|*.tiff|*.pcx|*.scr|*.ico|*.nef|*.nrw|*.crw|*.cr2|*.sr2|*.arw|"
    u"*.srf|*.divu|*.pgm|*.k25|*.kdc|*.dcr|*.raf|*.iff|*.pbm|*.mef|*.jp2|*.mos|*.x3f|*.orf|*.erf|*.indd|*.pef|"
    u"*.psp|*.mrw|*.dng|*.raw|*.pct|*.tga|*.thm|";
inline constexpr std::u16string_view kAudioExtensions =
    u"*.mp3|*.wav|*.ape|*.aiff|*.rps|*.mid|*.midi|*.m4a|*.m4p|*.au|*.ogg|*.wma|*.rm|*.ra|*.acd|*.amr|*.at3|"
    u"*.caf|*.dss|*.m4r|*.nra|*.snd|";
inline constexpr std::u16string_view kVideoExtensions =
    u"*.rmvb|*.rm|*.mpeg|*.mov|*.avi|*.wmv|*.asf|*.mp4|*.flv|*.fla|*.swf|*.m4v|*.3gp|*.dv|*.3g2|*.m4b|*.mkv|"
    u"*.mts|*.divx|*.ogm|*.moi|*.vob|*.ajp|*.f4v|*.mqv|*.svi|*.vid|*.tod|*.hdmov|*.mod|*.mxf|*.lrv|*.m2t|";
inline constexpr std::u16string_view kDocumentExtensions =
    u"*.doc|*.xls|*.ppt|*.odt|*.ods|*.pdf|*.docx|*.xlsx|*.pptx|*.ole|*.txt|*.xml|*.chm|*.html|*.pst|*.dbx|*.wps|"
    u"*.dps|*.et|*.one|*.mpp|*.mdb|*.accdb|";
inline constexpr std::u16string_view kArchiveExtensions =
    u"*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso|";

// "photo", "audio", "video", "document", "archive", "others": also the recovery subfolder names.
const char* CategoryName(Category category);
bool CategoryFromName(std::string_view name, Category& category);
// The extension list of a category (empty for kOthers).
std::u16string_view CategoryExtensions(Category category);

// Text after the last '.', lower-cased (ASCII), without the dot; empty when the name has no '.'.
std::string ExtensionOf(std::string_view name);

// First list whose text contains the bare extension as a substring; kOthers when none does, and for an
// empty extension (a name without a dot).
Category ClassifyExtension(std::string_view extension);
Category ClassifyName(std::string_view name);

// Plain substring test of the bare extension against a pattern in the lists' form.
bool PatternContains(std::u16string_view pattern, std::string_view extension);

// A photo record whose signature check failed is left out of listings and searches.
bool DroppedByPhotoRule(const FoundItem& item);

// A search hit: a file with a non-empty extension that the pattern (UTF-8) contains, not dropped by
// the photo rule.
bool MatchesSearchPattern(const FoundItem& item, std::string_view pattern);

}  // namespace qm
