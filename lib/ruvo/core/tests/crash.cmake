zolt_add_gtest(ruvo_crash_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS ruvo_core ruvo_heap_wrap GTest::gtest_main)
