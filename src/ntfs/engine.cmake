# The quick NTFS engine and the NTFS extraction shared by both NTFS engines.
add_library(quill_ntfs STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fast_ntfs_recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ntfs_extract.cpp)
target_link_libraries(quill_ntfs PUBLIC quill_ntfs_format quill_engine quill_catalogue quill_storage quill_platform)
