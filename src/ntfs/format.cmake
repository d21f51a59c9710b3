# NTFS on-disk structures: pure decoders over byte spans, shared by the NTFS engines and identification.
add_library(quill_ntfs_format STATIC ${CMAKE_CURRENT_LIST_DIR}/ntfs_format.cpp)
target_link_libraries(quill_ntfs_format PUBLIC quill_platform)
