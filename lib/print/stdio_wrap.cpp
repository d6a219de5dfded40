/*
 * Sends the C library's print and stream calls to the calling thread's streams or to the
 * formatting engine. The print and single-stream calls first ask the kernel whether a firmware
 * thread is running and hand over to the matching __real_ function when none is. The calls that
 * format into a buffer skip that question, so every caller gets the engine's text. Formatted
 * output is gathered in a StdoutPiece on the caller's stack, so concurrent prints share no state
 * here.
 */
#include "stdio_wrap.h"

#include "print.h"

#include <string.h>

#include <check.h>
#include <thread.h>

extern "C" {
int __real_vprintf(const char* format, va_list args);
int __real_puts(const char* text);
int __real_putc(int byte, FILE* stream);
int __real_fflush(FILE* stream);
int __real_fgetc(FILE* stream);
}

namespace {

/* Firmware threads write to their own stream; host threads keep the host's. */
bool caller_is_firmware_thread() {
    return ruvo_thread_get_current() != nullptr;
}

/* A formatted print goes to the thread's stream in pieces, not a character at a time: each
 * write finds the calling thread through the kernel. */
struct StdoutPiece {
    char data[64];
    size_t used;
};

// Sends the piece as soon as it is full, which keeps `used` inside the array for the next
// character. A text of 70 characters goes out as 64 here and 6 from vprintf_.
void out_thread_stdout(char c, void* context) {
    StdoutPiece* piece = (StdoutPiece*)context;
    piece->data[piece->used++] = c;
    if (piece->used == sizeof(piece->data)) {
        ruvo_thread_stdout_write(piece->data, piece->used);
        piece->used = 0;
    }
}

int read_thread_stdin_byte() {
    uint8_t byte = 0;
    // The wait has no time limit; anything but one byte read counts as end of input. Going through
    // uint8_t keeps a byte of 0xFF at 255, distinct from -1.
    if (ruvo_thread_stdin_read((char*)&byte, 1, RuvoWaitForever) != 1)
        return -1;
    return byte;
}

} // namespace

extern "C" int vprintf_(const char* format, va_list args) {
    StdoutPiece piece;
    piece.used = 0;
    const int result = vfctprintf_(out_thread_stdout, &piece, format, args);
    // The callback sends full pieces only, so without this the end of nearly every text would stay
    // behind.
    if (piece.used)
        ruvo_thread_stdout_write(piece.data, piece.used);
    return result;
}

extern "C" int printf_(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vprintf_(format, args);
    va_end(args);
    return result;
}

extern "C" int __wrap_vprintf(const char* format, va_list args) {
    if (!caller_is_firmware_thread())
        return __real_vprintf(format, args);
    return vprintf_(format, args);
}

extern "C" int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = __wrap_vprintf(format, args);
    va_end(args);
    return result;
}

extern "C" int __wrap_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // sprintf is given no size, so the engine gets no limit: the caller must provide room for the
    // whole text and its terminator.
    const int result = vsnprintf_(buffer, SIZE_MAX, format, args);
    va_end(args);
    return result;
}

extern "C" int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vsnprintf_(buffer, size, format, args);
    va_end(args);
    return result;
}

extern "C" int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf_(buffer, size, format, args);
}

extern "C" int __wrap_puts(const char* text) {
    if (!caller_is_firmware_thread())
        return __real_puts(text);
    const size_t length = strlen(text);
    ruvo_thread_stdout_write(text, length);
    ruvo_thread_stdout_write("\n", 1);
    // The newline counts too: "hi" answers 3.
    return (int)(length + 1);
}

extern "C" int __wrap_putc(int byte, FILE* stream) {
    if (!caller_is_firmware_thread())
        return __real_putc(byte, stream);
    const char c = (char)byte;
    ruvo_thread_stdout_write(&c, 1);
    // Answered as an unsigned byte, so writing 0xFF gives 255 and not the -1 that means failure.
    return (unsigned char)byte;
}

extern "C" int __wrap_putchar(int byte) {
    return __wrap_putc(byte, stdout);
}

extern "C" int __wrap_fflush(FILE* stream) {
    if (stream == stdout && caller_is_firmware_thread()) {
        ruvo_thread_stdout_flush();
        return 0;
    }
    return __real_fflush(stream);
}

extern "C" int __wrap_fgetc(FILE* stream) {
    if (stream != stdin || !caller_is_firmware_thread())
        return __real_fgetc(stream);
    return read_thread_stdin_byte();
}

extern "C" int __wrap_getc(FILE* stream) {
    return __wrap_fgetc(stream);
}

extern "C" int __wrap_getchar(void) {
    return __wrap_fgetc(stdin);
}

extern "C" void
__wrap___assert_func(const char* file, int line, const char* function, const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    // Only the expression reaches the crash message; the place of the assertion is dropped.
    ruvo_crash(expression);
}

extern "C" void __wrap___assert_fail(
    const char* expression, const char* file, unsigned int line, const char* function
) {
    (void)file;
    (void)line;
    (void)function;
    ruvo_crash(expression);
}
