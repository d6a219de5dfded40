/* cJSON is a shared library, so the linker's --wrap cannot reach its allocation calls: its hooks
 * point it at malloc and free as this binary binds them (the firmware heap in a firmware image),
 * so its trees and printed texts come from the same heap as everything that frees them. */

#include <cjson/cJSON.h>

#include <stdlib.h>

extern "C" {
/* Referenced by the link options of `cjson_heap`, so no image drops this file. */
extern const int cjson_heap_anchor;
const int cjson_heap_anchor = 1;
}

namespace {

void* cjson_malloc(size_t size) {
    return malloc(size);
}

void cjson_free(void* block) {
    free(block);
}

/* Before main: the hooks only store the two pointers. */
__attribute__((constructor)) void cjson_heap_install() {
    cJSON_Hooks hooks = {cjson_malloc, cjson_free};
    cJSON_InitHooks(&hooks);
}

} // namespace
