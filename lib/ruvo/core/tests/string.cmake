zolt_add_gtest(ruvo_string_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_test.cpp
    LIBS ruvo_core ruvo_heap_wrap GTest::gtest_main)
