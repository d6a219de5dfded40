zolt_add_gtest(ruvo_thread_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
