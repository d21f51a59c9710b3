# The file signature catalogue and the process-wide carving state.
add_library(quill_catalogue STATIC
    ${CMAKE_CURRENT_LIST_DIR}/file_types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_types_reading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/carve_state.cpp)
target_link_libraries(quill_catalogue PUBLIC quill_storage quill_fat_format quill_platform)
