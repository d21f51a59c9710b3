# The command line: a library of its testable parts, and the program once the engine factory exists.
if(TARGET quill_disks AND TARGET quill_engine)
    add_library(quill_cli_core STATIC
        ${CMAKE_CURRENT_LIST_DIR}/cli_options.cpp
        ${CMAKE_CURRENT_LIST_DIR}/cli_text.cpp
        ${CMAKE_CURRENT_LIST_DIR}/destination.cpp
        ${CMAKE_CURRENT_LIST_DIR}/found_files.cpp
        ${CMAKE_CURRENT_LIST_DIR}/scan_index.cpp)
    target_include_directories(quill_cli_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(quill_cli_core PRIVATE QUILLMOOR_VERSION="${PROJECT_VERSION}")
    target_link_libraries(quill_cli_core PUBLIC quill_engine quill_disks quill_platform)
endif()

# The factory target is defined at the end of the top-level folder (it needs the engines), so the
# program is defined after it, the same way.
function(quill_define_cli)
    if(NOT (TARGET quill_cli_core AND TARGET quill_factory))
        message(STATUS "quillmoor-cli: waiting for the engine factory target")
        return()
    endif()
    set(dir ${PROJECT_SOURCE_DIR}/src/cli)
    add_executable(quillmoor-cli ${dir}/main.cpp ${dir}/commands.cpp ${dir}/sources.cpp)
    target_link_libraries(quillmoor-cli PRIVATE quill_cli_core quill_factory quill_disks quill_engine)
    set_target_properties(quillmoor-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/cli)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quill_define_cli)
