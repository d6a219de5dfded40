#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <memmgr.h>

#include <stdlib.h>
#include <string.h>

namespace {

// cJSON's trees and printed texts come from the firmware heap and go back to it.
TEST(CjsonHeap, TreesAndTextsLiveOnTheFirmwareHeap) {
    void* volatile first = malloc(1); // the heap comes up at its first use
    free(first);
    const size_t before = memmgr_get_free_heap();
    cJSON* root = cJSON_CreateObject();
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < 64; i++) {
        char key[16];
        snprintf(key, sizeof(key), "key%d", i);
        cJSON_AddNumberToObject(root, key, i);
    }
    EXPECT_LT(memmgr_get_free_heap(), before);

    char* text = cJSON_Print(root);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "\"key63\":\t63"), nullptr);
    // Printed text is released with the firmware's free, as its callers do.
    free(text);
    cJSON_Delete(root);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

} // namespace
