zolt_add_gtest(ruvo_record_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
