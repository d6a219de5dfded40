zolt_add_gtest(ruvo_memmgr_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/memmgr_test.cpp
    LIBS ruvo_core ruvo_heap_wrap GTest::gtest_main)
