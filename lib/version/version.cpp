/*
 * Holds one constant record describing this build and answers questions about it. The accessors
 * pass their argument through one helper that substitutes the built-in record for null, then read
 * a single field; the branch number alone is a fixed text. Returned strings are the record's own
 * pointers, so callers must not free them.
 */
#include "version.h"

#include <stddef.h>

/* The record of the commit being built, written on every build. */
#include "version_record.h"

// Filled by position, so the order must match the Version struct: two swapped strings would still
// compile and be reported under the wrong names.
static const Version version = {
    VERSION_MAGIC,
    VERSION_MAJOR,
    VERSION_MINOR,
    VERSION_GIT_HASH,
    VERSION_GIT_BRANCH,
    VERSION_BUILD_DATE,
    VERSION_TEXT,
    8,
    VERSION_BUILD_IS_DIRTY,
    "Official",
    VERSION_GIT_ORIGIN,
};

static const char* const version_gitbranchnum = "0";

static const Version* version_or_own(const Version* v) {
    return v ? v : &version;
}

const Version* version_get(void) {
    return &version;
}

const char* version_get_githash(const Version* v) {
    return version_or_own(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return version_or_own(v)->git_branch;
}

// The record has no such field, so the argument is ignored and each record gets the same answer.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return version_gitbranchnum;
}

const char* version_get_builddate(const Version* v) {
    return version_or_own(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return version_or_own(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return version_or_own(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    return version_or_own(v)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return version_or_own(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return version_or_own(v)->git_origin;
}
