/*
 * Cuts paths into names under FAT's rules and compares names without regard to case. split_path
 * checks what a caller asks for, while is_stored_name holds names found on the host to the same
 * limits. names_equal passes both sides through oem_upper byte by byte, so the case of code page
 * 850 letters does not matter.
 */
#include "ff_internal.h"

#include <string.h>

namespace ff_internal {

namespace {

/* Lower-case letters of code page 850 and their capitals. */
const unsigned char cp850_pairs[][2] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
    {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
    {0x97, 0xEB}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0}, {0xA3, 0xE9},
    {0xA4, 0xA5}, {0xC6, 0xC7}, {0xD0, 0xD1}, {0xE4, 0xE5}, {0xE7, 0xE8}, {0xEC, 0xED},
};

bool is_invalid_char(unsigned char c) {
    return c < 0x20 || c == 0x7F || strchr("\"*:<>?|", c) != nullptr;
}

} // namespace

unsigned char oem_upper(unsigned char c) {
    if (c >= 'a' && c <= 'z')
        return (unsigned char)(c - 0x20);
    if (c >= 0x80) {
        // 0x82 gives 0x90; a byte that starts no pair, such as a capital, falls through unchanged.
        for (const auto& pair : cp850_pairs) {
            if (pair[0] == c)
                return pair[1];
        }
    }
    return c;
}

bool names_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (oem_upper((unsigned char)a[i]) != oem_upper((unsigned char)b[i]))
            return false;
    }
    return true;
}

// The volume prefix must be gone already, as a colon is refused. The root gives no parts, and
// after a failure the parts found so far stay in the list.
FRESULT split_path(const char* path, std::vector<std::string>* parts) {
    parts->clear();
    const char* p = path;
    for (;;) {
        while (*p == '/' || *p == '\\')
            p++;
        if (*p == '\0')
            return FR_OK;
        const char* start = p;
        while (*p != '\0' && *p != '/' && *p != '\\') {
            if (is_invalid_char((unsigned char)*p))
                return FR_INVALID_NAME;
            p++;
        }
        size_t len = (size_t)(p - start);
        // Checked before trimming, so 255 letters and a dot are refused.
        if (len > _MAX_LFN)
            return FR_INVALID_NAME;
        while (len > 0 && (start[len - 1] == '.' || start[len - 1] == ' '))
            len--;
        // ".." and ". ." trim to nothing, so no part can name a parent folder.
        if (len == 0)
            return FR_INVALID_NAME;
        parts->emplace_back(start, len);
    }
}

bool is_stored_name(const char* name) {
    size_t len = strlen(name);
    if (len == 0 || len > _MAX_LFN)
        return false;
    for (size_t i = 0; i < len; i++) {
        // split_path takes a backslash as a separator, so a host name holding one could never be
        // asked for.
        if (is_invalid_char((unsigned char)name[i]) || name[i] == '\\')
            return false;
    }
    return name[len - 1] != '.' && name[len - 1] != ' ';
}

} // namespace ff_internal
