zolt_add_gtest(ruvo_primitives_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/primitives_test.cpp
    LIBS ruvo_core ruvo_heap_wrap)
