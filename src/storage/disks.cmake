add_library(quill_disks STATIC
    ${CMAKE_CURRENT_LIST_DIR}/disk_enumerator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_writer.cpp)
target_link_libraries(quill_disks PUBLIC quill_storage quill_platform PRIVATE PkgConfig::BLKID)
