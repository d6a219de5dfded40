#pragma once

/* An in-memory HTTP connection for the fuzz targets: bytes go into its receive buffer in pieces
 * and through the protocol handlers, whose events drive the getters the firmware calls. */

#include "mg_internal.h"

#include <stddef.h>
#include <stdint.h>

struct mg_connection* fuzz_conn_open(struct mg_mgr* mgr);
/* Feeds `len` bytes as one read. */
void fuzz_conn_feed(struct mg_connection* c, const uint8_t* data, size_t len);
/* Feeds the input in pieces whose sizes come from the input itself. */
void fuzz_conn_feed_split(struct mg_connection* c, const uint8_t* data, size_t size);
