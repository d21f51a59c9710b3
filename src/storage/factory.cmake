# The factory sits above the engines, whose folders CMake reads after this one; the target is defined
# at the end of the top-level folder, once every engine target it needs exists.
function(quill_define_factory)
    if(NOT (TARGET quill_ntfs AND TARGET quill_fat AND TARGET quill_fs_probe AND TARGET quill_ntfs_format
            AND TARGET quill_engine))
        message(STATUS "quill_factory: waiting for the NTFS and FAT engine targets")
        return()
    endif()
    set(dir ${PROJECT_SOURCE_DIR}/src/storage)
    add_library(quill_factory STATIC ${dir}/engine_factory.cpp ${dir}/fast_ext_recovery.cpp)
    target_link_libraries(quill_factory PUBLIC quill_ntfs quill_fat quill_fs_probe quill_ntfs_format quill_engine
                                               quill_storage quill_platform)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quill_define_factory)
