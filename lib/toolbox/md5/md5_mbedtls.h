#pragma once

/* MD5 of the TLS library under the names of its 3.x releases, which the toolbox uses; the 2.28
   library spells the int-returning calls with a _ret suffix. */

#include <mbedtls/md5.h>

#if !defined(MBEDTLS_VERSION_MAJOR) || MBEDTLS_VERSION_MAJOR < 3
#define mbedtls_md5_starts(ctx)              mbedtls_md5_starts_ret(ctx)
#define mbedtls_md5_update(ctx, input, ilen) mbedtls_md5_update_ret(ctx, input, ilen)
#define mbedtls_md5_finish(ctx, output)      mbedtls_md5_finish_ret(ctx, output)
#define mbedtls_md5(input, ilen, output)     mbedtls_md5_ret(input, ilen, output)
#endif
