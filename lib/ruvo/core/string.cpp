/*
 * Implements the string functions as thin wrappers over a std::basic_string whose allocator uses
 * malloc and free, so callers hold only a pointer to an opaque object. The alloc functions go
 * through string_new, and ruvo_string_free undoes that work. Formatting of every kind ends in
 * ruvo_string_vprintf, and the append variant formats into a temporary string first. Lengths and
 * positions count bytes, except in ruvo_string_utf8_length. A null argument or an index outside
 * the contents stops the system through STRING_ASSERT, while a search that finds nothing answers
 * SIZE_MAX.
 */
#include "string.h"

#include "check.h"

#include <print.h>

#include <new>
#include <stdlib.h>
#include <string>

/* A broken precondition stops the system with the failed expression as the message. */
#define STRING_ASSERT(expression)    \
    do {                             \
        if (!(expression))           \
            ruvo_crash(#expression); \
    } while (0)

namespace {

/* Storage on the firmware heap (malloc is the firmware heap's). */
template <typename T> struct FirmwareAllocator {
    using value_type = T;
    FirmwareAllocator() = default;
    // The standard library rebinds an allocator to other element types through this constructor;
    // with no state there is nothing to copy.
    template <typename U> FirmwareAllocator(const FirmwareAllocator<U>&) {}
    T* allocate(size_t count) {
        return (T*)malloc(count * sizeof(T));
    }
    void deallocate(T* pointer, size_t count) {
        (void)count;
        free(pointer);
    }
    // Any instance can free what another allocated, so moving or swapping two strings may hand the
    // buffer over instead of copying it.
    template <typename U> bool operator==(const FirmwareAllocator<U>&) const {
        return true;
    }
};

using Storage = std::basic_string<char, std::char_traits<char>, FirmwareAllocator<char>>;

} // namespace

// Defined outside the unnamed namespace because the header declares this type for its callers.
struct RuvoString {
    Storage string;
};

// Placement new constructs the C++ member in malloc memory, so the object must end through
// ruvo_string_free and never through delete.
static RuvoString* string_new(void) {
    void* memory = malloc(sizeof(RuvoString));
    return new (memory) RuvoString();
}

RuvoString* ruvo_string_alloc(void) {
    return string_new();
}

RuvoString* ruvo_string_alloc_set(const RuvoString* source) {
    STRING_ASSERT(source);
    RuvoString* string = string_new();
    string->string = source->string;
    return string;
}

RuvoString* ruvo_string_alloc_set_str(const char* text) {
    STRING_ASSERT(text);
    RuvoString* string = string_new();
    string->string = text;
    return string;
}

RuvoString* ruvo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The va_list stays owned here: the callee reads it, and va_end must follow in this same
    // function.
    RuvoString* string = ruvo_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

RuvoString* ruvo_string_alloc_vprintf(const char* format, va_list args) {
    RuvoString* string = string_new();
    ruvo_string_vprintf(string, format, args);
    return string;
}

void ruvo_string_free(RuvoString* string) {
    STRING_ASSERT(string);
    // free knows nothing of the C++ member, so the destructor runs by hand first and releases the
    // text's own heap buffer.
    string->~RuvoString();
    free(string);
}

void ruvo_string_reset(RuvoString* string) {
    STRING_ASSERT(string);
    // clear() would keep the capacity. Swapping with an empty temporary passes the old buffer to
    // it, and its destructor frees the buffer at the end of the statement.
    Storage().swap(string->string);
}

void ruvo_string_reserve(RuvoString* string, size_t capacity) {
    STRING_ASSERT(string);
    string->string.reserve(capacity);
}

void ruvo_string_move(RuvoString* destination, RuvoString* source) {
    STRING_ASSERT(destination && source);
    destination->string = std::move(source->string);
    // Only the emptied object is left to free. The two arguments must be different objects, and
    // the caller's source pointer is dead afterwards.
    ruvo_string_free(source);
}

const char* ruvo_string_get_cstr(const RuvoString* string) {
    STRING_ASSERT(string);
    return string->string.c_str();
}

size_t ruvo_string_size(const RuvoString* string) {
    STRING_ASSERT(string);
    return string->string.size();
}

bool ruvo_string_empty(const RuvoString* string) {
    STRING_ASSERT(string);
    return string->string.empty();
}

char ruvo_string_get_char(const RuvoString* string, size_t index) {
    STRING_ASSERT(string);
    // The terminator is not part of the contents, so an index equal to the size stops the system
    // too.
    STRING_ASSERT(index < string->string.size());
    return string->string[index];
}

uint32_t ruvo_string_hash(const RuvoString* string) {
    STRING_ASSERT(string);
    /* FNV-1a */
    uint32_t hash = 2166136261u;
    // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended, which would
    // change the upper bits of the hash where char is signed.
    for (unsigned char c : string->string) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// Decodes each sequence completely instead of only counting lead bytes, so malformed input is
// detected. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, one code point from two bytes.
size_t ruvo_string_utf8_length(const RuvoString* string) {
    STRING_ASSERT(string);
    const Storage& s = string->string;
    size_t count = 0;
    for (size_t i = 0; i < s.size();) {
        const unsigned char lead = (unsigned char)s[i];
        size_t extra;
        uint32_t code;
        uint32_t minimum;
        if (lead < 0x80) {
            extra = 0;
            code = lead;
            // The smallest code that needs this sequence length is kept for the overlong check
            // below.
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte in lead position, or a lead of 0xF8 and above, cannot start a
            // sequence.
            return SIZE_MAX;
        }
        // The last byte of the sequence sits at i + extra, so a sequence cut off by the end of the
        // string is refused before its bytes are read.
        if (i + extra >= s.size())
            return SIZE_MAX;
        for (size_t k = 1; k <= extra; k++) {
            const unsigned char next = (unsigned char)s[i + k];
            if ((next & 0xC0) != 0x80)
                return SIZE_MAX;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, codes beyond the Unicode range and UTF-16 surrogates. C0 80
        // decodes to 0, below its minimum of 0x80, and so is invalid.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return SIZE_MAX;
        i += extra + 1;
        count++;
    }
    return count;
}

// strcmp stops at the first NUL, so bytes after an embedded NUL do not count here, whereas
// ruvo_string_equal compares the full contents.
int ruvo_string_cmp(const RuvoString* a, const RuvoString* b) {
    STRING_ASSERT(a && b);
    return strcmp(a->string.c_str(), b->string.c_str());
}

int ruvo_string_cmp_str(const RuvoString* a, const char* text) {
    STRING_ASSERT(a && text);
    return strcmp(a->string.c_str(), text);
}

int ruvo_string_cmpi_str(const RuvoString* a, const char* text) {
    STRING_ASSERT(a && text);
    // Unsigned bytes make values from 0x80 up sort after ASCII.
    const unsigned char* x = (const unsigned char*)a->string.c_str();
    const unsigned char* y = (const unsigned char*)text;
    while (true) {
        int cx = (*x >= 'A' && *x <= 'Z') ? *x + 32 : *x;
        int cy = (*y >= 'A' && *y <= 'Z') ? *y + 32 : *y;
        // Stops at the first difference or at a shared terminator, which yields 0. "A" against
        // "ab" matches on 97, then answers 0 - 98 = -98.
        if (cx != cy || !cx)
            return cx - cy;
        x++;
        y++;
    }
}

bool ruvo_string_equal(const RuvoString* a, const RuvoString* b) {
    STRING_ASSERT(a && b);
    return a->string == b->string;
}

bool ruvo_string_equal_str(const RuvoString* a, const char* text) {
    STRING_ASSERT(a && text);
    return a->string == text;
}

bool ruvo_string_start_with(const RuvoString* a, const RuvoString* b) {
    STRING_ASSERT(a && b);
    // compare clips the range to the string's end, so a string shorter than the prefix is unequal:
    // "ab" does not start with "abc".
    return a->string.compare(0, b->string.size(), b->string) == 0;
}

bool ruvo_string_start_with_str(const RuvoString* a, const char* text) {
    STRING_ASSERT(a && text);
    return a->string.compare(0, strlen(text), text) == 0;
}

bool ruvo_string_end_with_str(const RuvoString* a, const char* text) {
    STRING_ASSERT(a && text);
    const size_t length = strlen(text);
    // The size test must come first, because the subtraction would wrap around for a text longer
    // than the string.
    return a->string.size() >= length &&
           a->string.compare(a->string.size() - length, length, text) == 0;
}

// Turns the library's not-found value into the SIZE_MAX that the header promises.
static size_t position_or_none(size_t position) {
    return position == Storage::npos ? SIZE_MAX : position;
}

size_t ruvo_string_search_str(const RuvoString* string, const char* needle, size_t start) {
    STRING_ASSERT(string && needle);
    if (start > string->string.size())
        return SIZE_MAX;
    return position_or_none(string->string.find(needle, start));
}

size_t ruvo_string_search_char(const RuvoString* string, char byte, size_t start) {
    STRING_ASSERT(string);
    return position_or_none(string->string.find(byte, start));
}

size_t ruvo_string_search_rchar(const RuvoString* string, char byte, size_t start) {
    STRING_ASSERT(string);
    // Finds the last occurrence in the whole string; if that one lies before start, none lies
    // after it. In "a.b.c" a dot searched from 2 answers 3, and from 4 answers SIZE_MAX.
    const size_t position = string->string.rfind(byte);
    if (position == Storage::npos || position < start)
        return SIZE_MAX;
    return position;
}

void ruvo_string_set(RuvoString* string, const RuvoString* source) {
    STRING_ASSERT(string && source);
    string->string = source->string;
}

void ruvo_string_set_str(RuvoString* string, const char* text) {
    STRING_ASSERT(string && text);
    string->string = text;
}

void ruvo_string_set_n(RuvoString* string, const RuvoString* source, size_t offset, size_t length) {
    STRING_ASSERT(string && source);
    STRING_ASSERT(offset <= source->string.size());
    // With the string as its own source, the part is built in a separate object before the
    // contents are replaced. In both branches a length past the end is clipped.
    if (string == source) {
        string->string = Storage(source->string, offset, length);
    } else {
        string->string.assign(source->string, offset, length);
    }
}

void ruvo_string_set_char(RuvoString* string, size_t index, char byte) {
    STRING_ASSERT(string);
    STRING_ASSERT(index < string->string.size());
    // The size stays as it is even when the byte is NUL, though C-string readers then stop there.
    string->string[index] = byte;
}

int ruvo_string_printf(RuvoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = ruvo_string_vprintf(string, format, args);
    va_end(args);
    return length;
}

// Formats twice: a pass without a buffer measures the text, then a second one writes it. For "%d"
// with 42 the length is 2, and the second pass gets 3 bytes to include the terminator. Arguments
// must not point into this string, whose contents change between the passes.
int ruvo_string_vprintf(RuvoString* string, const char* format, va_list args) {
    STRING_ASSERT(string && format);
    va_list counting;
    // Each pass consumes its va_list, so the measuring pass works on a copy.
    va_copy(counting, args);
    const int length = vsnprintf_(nullptr, 0, format, counting);
    va_end(counting);
    string->string.resize((size_t)length);
    vsnprintf_(string->string.data(), (size_t)length + 1, format, args);
    return length;
}

int ruvo_string_cat_printf(RuvoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = ruvo_string_cat_vprintf(string, format, args);
    va_end(args);
    return length;
}

int ruvo_string_cat_vprintf(RuvoString* string, const char* format, va_list args) {
    STRING_ASSERT(string && format);
    // The target stays untouched until the text is complete, so arguments may point into its
    // current contents.
    RuvoString* formatted = ruvo_string_alloc();
    const int length = ruvo_string_vprintf(formatted, format, args);
    string->string += formatted->string;
    ruvo_string_free(formatted);
    return length;
}

void ruvo_string_cat(RuvoString* string, const RuvoString* other) {
    STRING_ASSERT(string && other);
    string->string += other->string;
}

void ruvo_string_cat_str(RuvoString* string, const char* text) {
    STRING_ASSERT(string && text);
    string->string += text;
}

void ruvo_string_push_back(RuvoString* string, char byte) {
    STRING_ASSERT(string);
    string->string.push_back(byte);
}

void ruvo_string_left(RuvoString* string, size_t count) {
    STRING_ASSERT(string);
    // Without this test resize would lengthen a shorter string with NUL bytes.
    if (count < string->string.size())
        string->string.resize(count);
}

void ruvo_string_right(RuvoString* string, size_t index) {
    STRING_ASSERT(string);
    if (index >= string->string.size()) {
        string->string.clear();
    } else {
        string->string.erase(0, index);
    }
}

void ruvo_string_mid(RuvoString* string, size_t index, size_t count) {
    // The front goes first so that count is measured from index: "hello" with 1 and 3 becomes
    // "ello", then "ell".
    ruvo_string_right(string, index);
    ruvo_string_left(string, count);
}

void ruvo_string_trim(RuvoString* string, const char* characters) {
    STRING_ASSERT(string && characters);
    // No position means the string is empty or consists only of trimmed bytes. Past this test one
    // byte is sure to stay, so the search from the front below always succeeds.
    const size_t last = string->string.find_last_not_of(characters);
    if (last == Storage::npos) {
        string->string.clear();
        return;
    }
    // "  ab " trimmed of spaces has its last kept byte at 3, is cut to 4 bytes, then loses the 2
    // in front.
    string->string.resize(last + 1);
    string->string.erase(0, string->string.find_first_not_of(characters));
}

void ruvo_string_replace_at(RuvoString* string, size_t position, size_t count, const char* text) {
    STRING_ASSERT(string && text);
    STRING_ASSERT(position <= string->string.size());
    // A count past the end is clipped, a count of 0 inserts, and a position equal to the size
    // appends.
    string->string.replace(position, count, text);
}

size_t ruvo_string_replace_str(
    RuvoString* string, const char* old_text, const char* new_text, size_t start
) {
    STRING_ASSERT(string && old_text && new_text);
    const size_t position = ruvo_string_search_str(string, old_text, start);
    if (position == SIZE_MAX)
        return SIZE_MAX;
    string->string.replace(position, strlen(old_text), new_text);
    return position;
}

void ruvo_string_to_upper_in_place(RuvoString* string) {
    STRING_ASSERT(string);
    for (char& c : string->string) {
        // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 32);
    }
}
