# FAT on-disk structures: pure decoders over byte spans, shared by the FAT engines and the carving catalogue.
add_library(quill_fat_format STATIC ${CMAKE_CURRENT_LIST_DIR}/fat_format.cpp)
target_link_libraries(quill_fat_format PUBLIC quill_platform)
