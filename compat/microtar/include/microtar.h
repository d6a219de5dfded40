#pragma once

/* Tar archive reader driven by a table of stream operations (read, write, seek, close), so an
   archive can come from a file, a decompressor or memory. It reads each 512-byte header,
   verifies its checksum and stops at the end-of-archive record. Only the 100-byte name field
   is read (no ustar prefix, GNU long names or pax records: those appear as entries of their
   own type). The reader only moves forward, except for a rewind to offset 0. */

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7, /* the end-of-archive record */
    MTAR_ENOTFOUND = -8,
    MTAR_EOVERFLOW = -9, /* a size or position beyond 32 bits */
    MTAR_EAPI = -10,     /* a call the reader's state does not allow */
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

enum {
    MTAR_READ = 'r',
    MTAR_WRITE = 'w',
};

typedef struct {
    unsigned mode;
    unsigned owner;
    unsigned group;
    unsigned size;
    unsigned mtime;
    unsigned type; /* the type character as stored: old archives store 0 for a file */
    char name[101];
    char linkname[101];
} mtar_header_t;

/* Each answers MTAR_ESUCCESS or the count moved on success, a negative code on failure.
   read must deliver the whole size asked for; a shorter read counts as a failure. */
typedef struct {
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, unsigned pos);
    int (*close)(void* stream);
} mtar_ops_t;

typedef struct mtar_t mtar_t;
struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    int access;
    unsigned pos;        /* stream position */
    unsigned header_pos; /* position of the current header */
    unsigned remaining_data;
    int header_valid;
    int header_error; /* the failure of the current header, answered again until a rewind */
    mtar_header_t header;
    unsigned char buffer[512];
};

typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* arg);

int mtar_init(mtar_t* tar, int access, const mtar_ops_t* ops, void* stream);
/* Closes the stream through the close operation. */
int mtar_close(mtar_t* tar);
const char* mtar_strerror(int err);

int mtar_rewind(mtar_t* tar);
/* The header of the current entry (read once, then kept until mtar_next). */
int mtar_read_header(mtar_t* tar, const mtar_header_t** header);
/* Reads up to size bytes of the current entry's data; answers the count (0 once the entry's
   data is used up) or a negative code. */
int mtar_read_data(mtar_t* tar, void* ptr, unsigned size);
int mtar_next(mtar_t* tar);
/* Calls cb for every entry from the current one to the end of the archive; a non-zero answer
   of cb stops the walk and is returned. The end of the archive answers MTAR_ESUCCESS. */
int mtar_foreach(mtar_t* tar, mtar_foreach_cb cb, void* arg);
/* Rewinds and looks for an entry by its exact name. */
int mtar_find(mtar_t* tar, const char* name, const mtar_header_t** header);

#ifdef __cplusplus
}
#endif
