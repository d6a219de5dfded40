#pragma once

/* The one log of the system: leveled records with a fixed tag per module, written to every
 * registered output (newest first) under a recursive mutex, and raw writes for the crash report
 * and for threads without an output callback. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t RuvoLogLevel;
enum {
    RuvoLogLevelDefault = 0,
    RuvoLogLevelNone = 1,
    RuvoLogLevelError = 2,
    RuvoLogLevelWarn = 3,
    RuvoLogLevelInfo = 4,
    RuvoLogLevelDebug = 5,
    RuvoLogLevelTrace = 6,
};

typedef struct {
    const char* name;
    RuvoLogLevel level;
} RuvoLogLevelDescription;

#define RUVO_LOG_LEVEL_COUNT 7
extern const RuvoLogLevelDescription RUVO_LOG_LEVEL_DESCRIPTIONS[RUVO_LOG_LEVEL_COUNT];

typedef void (*RuvoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/* Two handlers are equal when callback and context are equal. */
typedef struct {
    RuvoLogHandlerCallback callback;
    void* context;
} RuvoLogHandler;

/* Level Info, no handlers. */
void ruvo_log_init(void);
/* False (nothing added) when an equal handler is registered. */
bool ruvo_log_add_handler(RuvoLogHandler handler);
/* Removes every equal handler; answers whether one was removed. */
bool ruvo_log_remove_handler(RuvoLogHandler handler);

/* Default (0) becomes Info. */
void ruvo_log_set_level(RuvoLogLevel level);
RuvoLogLevel ruvo_log_get_level(void);
bool ruvo_log_level_to_string(RuvoLogLevel level, const char** name);
bool ruvo_log_level_from_string(const char* name, RuvoLogLevel* level);

/* One record: "<tick> <colour>[<letter>][<tag>] <reset><message>\r\n". */
void ruvo_log_print_format(RuvoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ruvo_log_print_vformat(RuvoLogLevel level, const char* tag, const char* format, va_list args);

/* Raw bytes to every handler. From interrupts or masked code they are dropped while a thread
 * holds the log mutex. */
void ruvo_log_tx(const uint8_t* data, size_t size);
void ruvo_log_puts(const char* text);
/* Unsigned decimal. */
void ruvo_log_putu32(uint32_t value);
/* Lower-case hexadecimal without prefix or leading zeros. */
void ruvo_log_puthex32(uint32_t value);

#define RUVO_LOG_E(tag, format, ...) \
    ruvo_log_print_format(RuvoLogLevelError, tag, format, ##__VA_ARGS__)
#define RUVO_LOG_W(tag, format, ...) \
    ruvo_log_print_format(RuvoLogLevelWarn, tag, format, ##__VA_ARGS__)
#define RUVO_LOG_I(tag, format, ...) \
    ruvo_log_print_format(RuvoLogLevelInfo, tag, format, ##__VA_ARGS__)
#define RUVO_LOG_D(tag, format, ...) \
    ruvo_log_print_format(RuvoLogLevelDebug, tag, format, ##__VA_ARGS__)
#define RUVO_LOG_T(tag, format, ...) \
    ruvo_log_print_format(RuvoLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
