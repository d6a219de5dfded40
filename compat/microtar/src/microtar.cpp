/*
 * Walks a tar archive through the caller's stream operations, keeping one current entry in mtar_t.
 * mtar_read_header loads and checks the record at header_pos, and the data, step and search calls
 * go through it, so they need no earlier header call. mtar_next just computes where the next
 * header lies; the seek waits until a read finds that pos differs from the wanted position. A
 * record that fails its checks leaves its code in header_error, which blocks progress until
 * mtar_rewind clears it.
 */
#include "microtar.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr unsigned record_size = 512;
constexpr unsigned chksum_offset = 148;
constexpr unsigned chksum_length = 8;

/* An octal number field: leading blanks, octal digits, then a blank or NUL or the field's
   end. GNU's base-256 form (first byte with bit 7 set) is taken as well. */
bool parse_number(const unsigned char* field, unsigned length, uint64_t* out) {
    uint64_t value = 0;
    if (field[0] & 0x80) {
        if (field[0] != 0x80)
            return false; /* negative or beyond 64 bits */
        for (unsigned i = 1; i < length; i++) {
            // Refuses the number before the shift below would push set bits out of the top byte;
            // leading zero bytes do no harm.
            if (value >> 56)
                return false;
            value = (value << 8) | field[i];
        }
        *out = value;
        return true;
    }
    unsigned i = 0;
    while (i < length && field[i] == ' ')
        i++;
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; i++) {
        if (value >> 60)
            return false;
        value = value * 8 + (unsigned)(field[i] - '0');
        digits = true;
    }
    // Stray characters refuse the field: "00000000009" stops at the 9. A field with no digits,
    // such as one of blanks or NULs, passes as 0.
    if (i < length && field[i] != ' ' && field[i] != '\0')
        return false;
    *out = digits ? value : 0;
    return true;
}

// Used for the fields that do not steer the walk: an unreadable or oversized mode, owner, group or
// time becomes 0 and the entry is still listed.
unsigned number_or_zero(const unsigned char* field, unsigned length) {
    uint64_t value = 0;
    if (!parse_number(field, length, &value) || value > 0xFFFFFFFFu)
        return 0;
    return (unsigned)value;
}

bool is_null_record(const unsigned char* buffer) {
    for (unsigned i = 0; i < record_size; i++) {
        if (buffer[i])
            return false;
    }
    return true;
}

/* The checksum counts the checksum field as blanks; some old writers summed signed bytes. */
bool checksum_matches(const unsigned char* buffer) {
    uint64_t stored;
    if (!parse_number(buffer + chksum_offset, chksum_length, &stored))
        return false;
    int64_t unsigned_sum = 0, signed_sum = 0;
    for (unsigned i = 0; i < record_size; i++) {
        bool in_field = i >= chksum_offset && i < chksum_offset + chksum_length;
        unsigned char c = in_field ? ' ' : buffer[i];
        unsigned_sum += c;
        signed_sum += (signed char)c;
    }
    return (int64_t)stored == unsigned_sum || (int64_t)stored == signed_sum;
}

// dest needs length + 1 bytes, since a field filled to its end carries no NUL of its own.
void copy_text(char* dest, const unsigned char* field, unsigned length) {
    unsigned n = 0;
    while (n < length && field[n])
        n++;
    memcpy(dest, field, n);
    dest[n] = '\0';
}

int check_header(const unsigned char* buffer, unsigned header_pos) {
    // Must come before the checksum: a record of zeros stores 0 but sums to 8 blanks, 256, so the
    // end of the archive would look damaged.
    if (is_null_record(buffer))
        return MTAR_ENULLRECORD;
    if (!checksum_matches(buffer))
        return MTAR_EBADCHKSUM;
    uint64_t size;
    if (!parse_number(buffer + 124, 12, &size))
        return MTAR_EFAILURE;
    if (size > 0xFFFFFFFFu)
        return MTAR_EOVERFLOW;
    // Computed in 64 bits so it cannot wrap. Once the end is known to fit 32 bits, the unsigned
    // sums in mtar_read_data and mtar_next cannot overflow.
    uint64_t end = (uint64_t)header_pos + record_size + (size + 511) / 512 * 512;
    if (end > 0xFFFFFFFFu)
        return MTAR_EOVERFLOW;
    return MTAR_ESUCCESS;
}

int stream_seek(mtar_t* tar, unsigned pos) {
    if (!tar->ops->seek)
        return MTAR_ESEEKFAIL;
    int err = tar->ops->seek(tar->stream, pos);
    if (err < 0)
        return err;
    tar->pos = pos;
    return MTAR_ESUCCESS;
}

int stream_read(mtar_t* tar, void* data, unsigned size) {
    int n = tar->ops->read(tar->stream, data, size);
    if (n < 0)
        return n;
    if ((unsigned)n != size)
        return MTAR_EREADFAIL;
    tar->pos += size;
    return MTAR_ESUCCESS;
}

int check_reader(mtar_t* tar) {
    if (!tar || !tar->ops)
        return MTAR_EAPI;
    if (tar->access != MTAR_READ || !tar->ops->read)
        return MTAR_EAPI;
    return MTAR_ESUCCESS;
}

} // namespace

int mtar_init(mtar_t* tar, int access, const mtar_ops_t* ops, void* stream) {
    if (!tar)
        return MTAR_EAPI;
    // Cleared before the other arguments are checked, so after a refused call ops is null and
    // later calls answer MTAR_EAPI.
    memset(tar, 0, sizeof(*tar));
    if (!ops || (access != MTAR_READ && access != MTAR_WRITE))
        return MTAR_EAPI;
    if (access == MTAR_READ && !ops->read)
        return MTAR_EAPI;
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    return MTAR_ESUCCESS;
}

int mtar_close(mtar_t* tar) {
    if (!tar || !tar->ops)
        return MTAR_EAPI;
    int err = tar->ops->close ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
    // Detached even if the close failed, so a second mtar_close answers MTAR_EAPI instead of
    // closing the stream twice.
    tar->ops = nullptr;
    tar->stream = nullptr;
    return err < 0 ? err : MTAR_ESUCCESS;
}

const char* mtar_strerror(int err) {
    switch (err) {
    case MTAR_ESUCCESS:
        return "success";
    case MTAR_EFAILURE:
        return "failure";
    case MTAR_EOPENFAIL:
        return "could not open";
    case MTAR_EREADFAIL:
        return "could not read";
    case MTAR_EWRITEFAIL:
        return "could not write";
    case MTAR_ESEEKFAIL:
        return "could not seek";
    case MTAR_EBADCHKSUM:
        return "bad checksum";
    case MTAR_ENULLRECORD:
        return "null record";
    case MTAR_ENOTFOUND:
        return "file not found";
    case MTAR_EOVERFLOW:
        return "value too large";
    case MTAR_EAPI:
        return "invalid call";
    default:
        return "unknown error";
    }
}

int mtar_rewind(mtar_t* tar) {
    int err = check_reader(tar);
    if (err)
        return err;
    if (tar->pos != 0) {
        err = stream_seek(tar, 0);
        if (err)
            return err;
    }
    tar->header_pos = 0;
    tar->header_valid = 0;
    tar->header_error = 0;
    tar->remaining_data = 0;
    return MTAR_ESUCCESS;
}

int mtar_read_header(mtar_t* tar, const mtar_header_t** header) {
    int err = check_reader(tar);
    if (err)
        return err;
    if (tar->header_error)
        return tar->header_error;
    if (!tar->header_valid) {
        // Unread data and padding are skipped here. After a 3-byte entry at 0 is read in full, pos
        // is 515 and the next header is at 1024, so a seek is needed; after a full 512-byte entry
        // it is not.
        if (tar->pos != tar->header_pos) {
            err = stream_seek(tar, tar->header_pos);
            if (err)
                return err;
        }
        // A failed read is not stored in header_error, so the next call tries again.
        err = stream_read(tar, tar->buffer, record_size);
        if (err)
            return err;
        err = check_header(tar->buffer, tar->header_pos);
        if (err) {
            tar->header_error = err; /* kept: asking again must not seek back */
            return err;
        }
        uint64_t size = 0;
        // The answer can be ignored: check_header has accepted this same field.
        parse_number(tar->buffer + 124, 12, &size);
        mtar_header_t* h = &tar->header;
        copy_text(h->name, tar->buffer, 100);
        h->mode = number_or_zero(tar->buffer + 100, 8);
        h->owner = number_or_zero(tar->buffer + 108, 8);
        h->group = number_or_zero(tar->buffer + 116, 8);
        h->size = (unsigned)size;
        h->mtime = number_or_zero(tar->buffer + 136, 12);
        h->type = tar->buffer[156];
        copy_text(h->linkname, tar->buffer + 157, 100);
        tar->remaining_data = h->size;
        tar->header_valid = 1;
    }
    if (header)
        *header = &tar->header;
    return MTAR_ESUCCESS;
}

int mtar_read_data(mtar_t* tar, void* ptr, unsigned size) {
    int err = mtar_read_header(tar, nullptr);
    if (err)
        return err;
    if (!ptr && size)
        return MTAR_EAPI;
    if (size > tar->remaining_data)
        size = tar->remaining_data;
    if (size == 0)
        return 0;
    // The offset into the data is what has been used up: for a 513-byte entry at 0 with 413 left,
    // 512 + (513 - 413) = 612.
    unsigned data_pos = tar->header_pos + record_size + (tar->header.size - tar->remaining_data);
    if (tar->pos != data_pos) {
        err = stream_seek(tar, data_pos);
        if (err)
            return err;
    }
    if (size > 0x7FFFFFFF)
        size = 0x7FFFFFFF; /* the count must fit the answer */
    err = stream_read(tar, ptr, size);
    if (err)
        return err;
    tar->remaining_data -= size;
    return (int)size;
}

int mtar_next(mtar_t* tar) {
    int err = mtar_read_header(tar, nullptr);
    if (err)
        return err;
    // Rounds the data up to whole records: from 0, a 513-byte entry leads to 512 + 1024 = 1536.
    tar->header_pos += record_size + (tar->header.size + 511u) / 512u * 512u;
    tar->header_valid = 0;
    tar->remaining_data = 0;
    return MTAR_ESUCCESS;
}

int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* arg) {
    if (!cb)
        return MTAR_EAPI;
    for (;;) {
        const mtar_header_t* header;
        int err = mtar_read_header(tar, &header);
        if (err == MTAR_ENULLRECORD)
            return MTAR_ESUCCESS;
        if (err)
            return err;
        err = cb(tar, header, arg);
        if (err)
            return err;
        // cb may leave data unread, since the step uses the header's size. A cb that calls
        // mtar_next itself makes the walk miss an entry.
        err = mtar_next(tar);
        if (err)
            return err;
    }
}

int mtar_find(mtar_t* tar, const char* name, const mtar_header_t** header) {
    if (!name)
        return MTAR_EAPI;
    int err = mtar_rewind(tar);
    if (err)
        return err;
    for (;;) {
        const mtar_header_t* h;
        err = mtar_read_header(tar, &h);
        if (err == MTAR_ENULLRECORD)
            return MTAR_ENOTFOUND;
        if (err)
            return err;
        // The first of several equal names wins and stays the current entry, so mtar_read_data can
        // follow at once. h->name holds at most 100 characters, so a longer name is not found.
        if (strcmp(h->name, name) == 0) {
            if (header)
                *header = h;
            return MTAR_ESUCCESS;
        }
        err = mtar_next(tar);
        if (err)
            return err;
    }
}
