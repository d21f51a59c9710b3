# Found-item store, scan logs and checkpoints.
target_sources(quill_engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/found_item_store.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/scan_log_registry.cpp)
