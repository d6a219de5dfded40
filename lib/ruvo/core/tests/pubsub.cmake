zolt_add_gtest(ruvo_pubsub_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pubsub_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
