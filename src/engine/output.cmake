target_sources(quill_engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/recovery_output.cpp)
