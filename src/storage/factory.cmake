add_library(quill_factory STATIC
    ${CMAKE_CURRENT_LIST_DIR}/engine_factory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fast_ext_recovery.cpp)
target_link_libraries(quill_factory PUBLIC quill_ntfs quill_fat quill_fs_probe quill_ntfs_format quill_engine
                                           quill_storage quill_platform)
