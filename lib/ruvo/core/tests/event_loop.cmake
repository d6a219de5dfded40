zolt_add_gtest(ruvo_event_loop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_loop_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
