zolt_add_gtest(ruvo_api_lock_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_lock_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
