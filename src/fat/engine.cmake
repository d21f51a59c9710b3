# The quick FAT engine and the extraction shared by both FAT engines.
add_library(quill_fat STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fast_fat_recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fat_extract.cpp)
target_link_libraries(quill_fat PUBLIC quill_fat_format quill_engine quill_catalogue quill_storage quill_platform)
