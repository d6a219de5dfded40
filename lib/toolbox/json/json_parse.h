#pragma once

/* The one way into cJSON for text the device did not write itself (files, the network): the
 * nesting is counted first, so a deeply nested text cannot exhaust a small thread stack inside
 * the parser's recursion. */

#include <cjson/cJSON.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The deepest nesting of arrays and objects accepted. */
#define JSON_PARSE_DEPTH_MAX 32U

/* True when no array or object in the text's first `size` bytes nests deeper than `max_depth`
 * (brackets inside strings do not count). */
bool json_nesting_within(const char* text, size_t size, unsigned max_depth);

/* cJSON_ParseWithLength for outside text: NULL (as for any invalid text) when the nesting is
 * deeper than JSON_PARSE_DEPTH_MAX or the text does not parse. */
cJSON* json_parse_limited(const char* text, size_t size);

#ifdef __cplusplus
}
#endif
