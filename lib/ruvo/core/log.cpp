/*
 * Turns log calls into coloured text records and passes the bytes to a list of registered
 * handlers. A record that passes the level filter leaves in pieces, header, message chunks and
 * line ending, each through ruvo_log_tx. One recursive mutex, made on first use, is held for the
 * whole record so that records of different threads do not mix, and ruvo_log_tx can take it again
 * inside. Interrupts cannot wait for it, so their raw output is dropped while it is owned.
 */
#include "log.h"

#include "check.h"
#include "kernel.h"
#include "mutex.h"

#include <print.h>

#include <stdlib.h>
#include <string.h>

// Searched in both directions with the first match winning, so names and levels must each stay
// unique.
const RuvoLogLevelDescription RUVO_LOG_LEVEL_DESCRIPTIONS[RUVO_LOG_LEVEL_COUNT] = {
    {"default", RuvoLogLevelDefault},
    {"none", RuvoLogLevelNone},
    {"error", RuvoLogLevelError},
    {"warn", RuvoLogLevelWarn},
    {"info", RuvoLogLevelInfo},
    {"debug", RuvoLogLevelDebug},
    {"trace", RuvoLogLevelTrace},
};

#define LOG_COLOR_RESET "\033[0m"

namespace {

// Nodes belong to the list: adding a handler allocates one with a copy of the handler, and
// removing it frees the node.
struct LogHandlerNode {
    RuvoLogHandler handler;
    LogHandlerNode* next;
};

struct RuvoLogParams {
    RuvoLogLevel log_level;
    RuvoMutex* mutex;
    LogHandlerNode* tx_handlers;
};

RuvoLogParams ruvo_log = {RuvoLogLevelInfo, nullptr, nullptr};

struct LevelLook {
    char letter;
    const char* color;
};

// Levels without a look of their own get a blank letter and the plain reset sequence.
LevelLook level_look(RuvoLogLevel level) {
    switch (level) {
    case RuvoLogLevelError:
        return {'E', "\033[0;31m"};
    case RuvoLogLevelWarn:
        return {'W', "\033[0;33m"};
    case RuvoLogLevelInfo:
        return {'I', "\033[0;32m"};
    case RuvoLogLevelDebug:
        return {'D', "\033[0;34m"};
    case RuvoLogLevelTrace:
        return {'T', "\033[0;35m"};
    default:
        return {' ', LOG_COLOR_RESET};
    }
}

// Runs the newest handler first, as new nodes go to the head. A callback must not remove its own
// handler: the next pointer is read after the call, and the recursive mutex would let the removal
// through.
void call_handlers(const uint8_t* data, size_t size) {
    for (LogHandlerNode* node = ruvo_log.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

/* Used before ruvo_log_init too (tests, early start): the mutex is made on first use. */
RuvoMutex* log_mutex() {
    RuvoMutex* mutex = __atomic_load_n(&ruvo_log.mutex, __ATOMIC_ACQUIRE);
    if (mutex)
        return mutex;
    RuvoMutex* fresh = ruvo_mutex_alloc(RuvoMutexTypeRecursive);
    RuvoMutex* expected = nullptr;
    // When two threads get here together, one exchange wins. The loser frees its own mutex and
    // returns the winner's, which the failed exchange has written into expected.
    if (!__atomic_compare_exchange_n(
            &ruvo_log.mutex, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE
        )) {
        ruvo_mutex_free(fresh);
        return expected;
    }
    return fresh;
}

/* The message goes out in small pieces, so a record needs no heap. */
struct MessageChunk {
    char data[64];
    size_t size;
};

void chunk_flush(MessageChunk* chunk) {
    if (chunk->size)
        ruvo_log_tx((const uint8_t*)chunk->data, chunk->size);
    chunk->size = 0;
}

// Flushing as soon as the buffer is full keeps the index within 0 to 63. A message of 150
// characters leaves as 64, 64 and 22 bytes, the last by the caller's final flush; after exactly
// 128 that flush sends nothing.
void chunk_put(char c, void* context) {
    MessageChunk* chunk = (MessageChunk*)context;
    chunk->data[chunk->size++] = c;
    if (chunk->size == sizeof(chunk->data))
        chunk_flush(chunk);
}

} // namespace

/* For the crash report's host fallback. */
bool ruvo_log_host_has_handlers(void) {
    return ruvo_log.tx_handlers != nullptr;
}

// Empties the handler list, so handlers have to be added after this call.
void ruvo_log_init(void) {
    ruvo_log.log_level = RuvoLogLevelInfo;
    (void)log_mutex();
    ruvo_log.tx_handlers = nullptr;
}

// A handler is identified by callback and context together: the same pair again answers false,
// while the same callback with another context is added.
bool ruvo_log_add_handler(RuvoLogHandler handler) {
    ruvo_check(handler.callback);
    RuvoMutex* mutex = log_mutex();
    ruvo_check(ruvo_mutex_acquire(mutex, RuvoWaitForever) == RuvoStatusOk);
    bool added = false;
    bool present = false;
    for (LogHandlerNode* node = ruvo_log.tx_handlers; node; node = node->next) {
        if (node->handler.callback == handler.callback &&
            node->handler.context == handler.context) {
            present = true;
            break;
        }
    }
    if (!present) {
        LogHandlerNode* node = (LogHandlerNode*)malloc(sizeof(LogHandlerNode));
        node->handler = handler;
        node->next = ruvo_log.tx_handlers;
        ruvo_log.tx_handlers = node;
        added = true;
    }
    ruvo_mutex_release(mutex);
    return added;
}

bool ruvo_log_remove_handler(RuvoLogHandler handler) {
    RuvoMutex* mutex = log_mutex();
    ruvo_check(ruvo_mutex_acquire(mutex, RuvoWaitForever) == RuvoStatusOk);
    bool removed = false;
    // The link points at the pointer that leads to the node, so the head needs no special case.
    // After a removal it stays put, as it already leads to the next node.
    for (LogHandlerNode** link = &ruvo_log.tx_handlers; *link;) {
        LogHandlerNode* node = *link;
        if (node->handler.callback == handler.callback &&
            node->handler.context == handler.context) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    ruvo_mutex_release(mutex);
    return removed;
}

void ruvo_log_set_level(RuvoLogLevel level) {
    ruvo_check(level <= RuvoLogLevelTrace);
    // Default is stored as Info, so the filter does not compare against Default itself.
    if (level == RuvoLogLevelDefault)
        level = RuvoLogLevelInfo;
    ruvo_log.log_level = level;
}

RuvoLogLevel ruvo_log_get_level(void) {
    return ruvo_log.log_level;
}

bool ruvo_log_level_to_string(RuvoLogLevel level, const char** name) {
    for (const RuvoLogLevelDescription& description : RUVO_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *name = description.name;
            return true;
        }
    }
    return false;
}

bool ruvo_log_level_from_string(const char* name, RuvoLogLevel* level) {
    for (const RuvoLogLevelDescription& description : RUVO_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(description.name, name) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

void ruvo_log_print_vformat(RuvoLogLevel level, const char* tag, const char* format, va_list args) {
    // Filtering comes before the mutex and the formatting, so a suppressed record costs only a
    // comparison.
    if (level > ruvo_log.log_level)
        return;

    RuvoMutex* mutex = log_mutex();
    // Without a running scheduler nothing can block, so the mutex is only tried; if that fails the
    // record is dropped.
    if (ruvo_kernel_is_running()) {
        if (ruvo_mutex_acquire(mutex, RuvoWaitForever) != RuvoStatusOk)
            return;
    } else if (ruvo_mutex_acquire(mutex, 0) != RuvoStatusOk) {
        return;
    }

    const LevelLook look = level_look(level);
    char header[96];
    char letter[2] = {look.letter, 0};
    // At 1000 ticks per second, tick 1500, level Info and tag "app" give "1500 [I][app] ", leaving
    // out the colour codes.
    int length = snprintf_(
        header,
        sizeof(header),
        "%lu %s[%s][%s] " LOG_COLOR_RESET,
        (unsigned long)ruvo_get_tick() * 1000UL / ruvo_kernel_get_tick_frequency(),
        look.color,
        letter,
        tag
    );
    // snprintf_ returns the length the full text would have. With a long tag that exceeds the
    // buffer, so it is cut to the 95 characters really written.
    if (length >= (int)sizeof(header))
        length = (int)sizeof(header) - 1;
    ruvo_log_tx((const uint8_t*)header, (size_t)length);

    MessageChunk chunk;
    chunk.size = 0;
    vfctprintf_(chunk_put, &chunk, format, args);
    chunk_flush(&chunk);

    ruvo_log_tx((const uint8_t*)"\r\n", 2);
    ruvo_mutex_release(mutex);
}

void ruvo_log_print_format(RuvoLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ruvo_log_print_vformat(level, tag, format, args);
    va_end(args);
}

// In interrupts or masked code the handlers run directly if nobody owns the mutex, so callbacks
// must be able to work in that context.
void ruvo_log_tx(const uint8_t* data, size_t size) {
    RuvoMutex* mutex = log_mutex();
    if (ruvo_kernel_is_irq_or_masked()) {
        if (ruvo_mutex_get_owner(mutex) == nullptr)
            call_handlers(data, size);
        return;
    }
    ruvo_check(ruvo_mutex_acquire(mutex, RuvoWaitForever) == RuvoStatusOk);
    call_handlers(data, size);
    ruvo_mutex_release(mutex);
}

void ruvo_log_puts(const char* text) {
    ruvo_check(text);
    ruvo_log_tx((const uint8_t*)text, strlen(text));
}

// Digits are filled in from the end, lowest first: 305 stores 5, 0, 3 and sends "305". The loop
// runs at least once, so 0 prints as "0".
void ruvo_log_putu32(uint32_t value) {
    char digits[11];
    size_t position = sizeof(digits);
    do {
        digits[--position] = (char)('0' + value % 10U);
        value /= 10U;
    } while (value);
    ruvo_log_tx((const uint8_t*)digits + position, sizeof(digits) - position);
}

// Writes lower-case digits without prefix or padding: 31 prints as "1f". Eight characters hold the
// largest value.
void ruvo_log_puthex32(uint32_t value) {
    char digits[8];
    size_t position = sizeof(digits);
    do {
        digits[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4U;
    } while (value);
    ruvo_log_tx((const uint8_t*)digits + position, sizeof(digits) - position);
}
