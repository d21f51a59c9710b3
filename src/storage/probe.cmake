# File-system identification tests on raw bytes; the NTFS test lives with the NTFS structures.
add_library(quill_fs_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/fs_probe.cpp)
target_link_libraries(quill_fs_probe PUBLIC quill_ntfs_format quill_platform)
