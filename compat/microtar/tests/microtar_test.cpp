/*
 * Tests the tar reader against archives made by the tar command, by Python and by hand, served
 * from memory through mem_ops. Archives made by tools are built in the fixture's temporary
 * directory and loaded into a MemStream; walk then collects a text line for every entry and the
 * data of plain files. Results are compared with the source tree, the listing of the TAR_ORACLE
 * script or expected codes. MemStream also counts reads and reports backward seeks, which shows
 * how the reader moves.
 */
#include "microtar.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

/* An archive in memory. A forward-only stream refuses to seek back (except to 0), as the
   decompressing stream does. */
struct MemStream {
    std::string data;
    unsigned pos = 0;
    bool forward_only = false;
    int reads = 0;
    int seeks = 0;
    bool closed = false;
};

int mem_read(void* stream, void* out, unsigned size) {
    MemStream* s = (MemStream*)stream;
    s->reads++;
    // All or nothing: a read past the end moves nothing, and the sum is widened to 64 bits so a
    // large size cannot wrap it.
    if (s->pos + (uint64_t)size > s->data.size())
        return MTAR_EREADFAIL;
    memcpy(out, s->data.data() + s->pos, size);
    s->pos += size;
    return (int)size;
}

int mem_seek(void* stream, unsigned pos) {
    MemStream* s = (MemStream*)stream;
    s->seeks++;
    // A seek back is reported as a test failure right here, so it shows whatever the reader does
    // with the error code. Position 0 is let through for mtar_rewind.
    if (s->forward_only && pos < s->pos && pos != 0) {
        ADD_FAILURE() << "seek back from " << s->pos << " to " << pos;
        return MTAR_ESEEKFAIL;
    }
    if (pos > s->data.size())
        return MTAR_ESEEKFAIL;
    s->pos = pos;
    return MTAR_ESUCCESS;
}

int mem_close(void* stream) {
    ((MemStream*)stream)->closed = true;
    return MTAR_ESUCCESS;
}

// The null write is accepted because mtar_init asks a reader for read alone. mtar_t keeps a
// pointer to this table, so the table has to outlive it.
const mtar_ops_t mem_ops = {mem_read, nullptr, mem_seek, mem_close};

std::string read_file(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fsys::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // pclose waits for the command and gives its wait status, so a tool that is absent or fails is
    // reported with its command line.
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out;
}

// Type 0 from old archives and the character '0' both mean a plain file; one spelling lets
// listings be compared.
std::string normal_type(unsigned type) {
    return type == 0 ? "0" : std::string(1, (char)type);
}

std::string normal_name(std::string name) {
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

struct Listed {
    std::vector<std::string> lines;                         /* "<type> <size> <name>" */
    std::vector<std::pair<std::string, std::string>> files; /* name, data */
};

/* Walks an archive, reading every file's data in odd-sized pieces. */
int walk(mtar_t* tar, Listed* out) {
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // mtar_foreach takes; the result travels through arg.
    return mtar_foreach(
        tar,
        [](mtar_t* t, const mtar_header_t* h, void* arg) -> int {
            Listed* l = (Listed*)arg;
            l->lines.push_back(
                normal_type(h->type) + " " + std::to_string(h->size) + " " + normal_name(h->name)
            );
            if (h->type == MTAR_TREG || h->type == 0) {
                std::string data;
                // 700 is no multiple of 512, so pieces cross record borders, and the 70000-byte
                // file takes 100 full reads before the 0 that ends the loop.
                char buf[700];
                int n;
                while ((n = mtar_read_data(t, buf, sizeof(buf))) > 0)
                    data.append(buf, (size_t)n);
                if (n < 0)
                    return n;
                l->files.emplace_back(normal_name(h->name), data);
            }
            return 0;
        },
        out
    );
}

// Gives each test a fresh source tree in its own temporary directory and removes it afterwards.
// Archives go into root, beside src, so tar does not pack an archive into itself.
class TarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "zolt-tar-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
        root = mkdtemp(tmpl.data());
        src = root / "src";
        fsys::create_directories(src / "dir/sub");
        write_file(src / "empty", "");
        write_file(src / "one", "1");
        // Sizes around the record border: 511 and 512 bytes take one data record, 513 takes two.
        write_file(src / "r511", std::string(511, 'a'));
        write_file(src / "r512", std::string(512, 'b'));
        write_file(src / "r513", std::string(513, 'c'));
        std::string big;
        // i / 256 shifts the pattern from block to block: offset 0 holds 0 and offset 512 holds 2,
        // so data taken from a neighbouring record would differ.
        for (int i = 0; i < 70000; i++)
            big.push_back((char)(i * 7 + i / 256));
        write_file(src / "dir/big.bin", big);
        write_file(src / "dir/sub/leaf.txt", "leaf\n");
        fsys::create_symlink("../one", src / "dir/link");
    }

    void TearDown() override {
        fsys::remove_all(root);
    }

    MemStream load(const fsys::path& archive) {
        MemStream s;
        s.data = read_file(archive);
        return s;
    }

    std::vector<std::string> oracle_listing(const fsys::path& archive) {
        std::string out = run("/usr/bin/python3 " TAR_ORACLE " list " + archive.string());
        std::vector<std::string> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // The type is the line's first character; a NUL is rewritten as normal_type does it,
            // so both listings agree for old archives.
            if (line[0] == '\0')
                line[0] = '0';
            lines.push_back(line);
        }
        return lines;
    }

    fsys::path root, src;
};

TEST_F(TarTest, AgreesWithGnuTarAndPython) {
    struct Case {
        const char* name;
        std::string command; /* %s: the archive */
    } cases[] = {
        {"gnu tar, gnu", "tar --format=gnu -C " + src.string() + " -cf %s ."},
        {"gnu tar, ustar", "tar --format=ustar -C " + src.string() + " -cf %s ."},
        {"gnu tar, v7", "tar --format=v7 -C " + src.string() + " -cf %s ."},
        {"gnu tar, pax", "tar --format=pax -C " + src.string() + " -cf %s ."},
        {"python, ustar", "/usr/bin/python3 " TAR_ORACLE " make %s ustar " + src.string()},
        {"python, gnu", "/usr/bin/python3 " TAR_ORACLE " make %s gnu " + src.string()},
        {"python, pax", "/usr/bin/python3 " TAR_ORACLE " make %s pax " + src.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::path archive = root / "a.tar";
        std::string command = c.command;
        command.replace(command.find("%s"), 2, archive.string());
        run(command);

        MemStream s = load(archive);
        s.forward_only = true;
        mtar_t tar;
        ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
        Listed listed;
        ASSERT_EQ(walk(&tar, &listed), MTAR_ESUCCESS);
        /* extended headers are entries of their own here; the oracle folds them in */
        std::vector<std::string> ours;
        for (const std::string& line : listed.lines) {
            if (line[0] != 'x' && line[0] != 'g')
                ours.push_back(line);
        }
        EXPECT_EQ(ours, oracle_listing(archive));
        // Five files at the top, dir/big.bin and dir/sub/leaf.txt; walk collects no data for
        // directories and the link.
        EXPECT_EQ(listed.files.size(), 7u);
        for (const auto& [name, data] : listed.files) {
            EXPECT_EQ(data, read_file(src / name)) << name;
        }
        EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
        EXPECT_TRUE(s.closed);
    }
}

TEST_F(TarTest, HeaderFields) {
    fsys::path archive = root / "f.tar";
    run("/usr/bin/python3 -c \"import tarfile,io\n"
        "with tarfile.open('" +
        archive.string() +
        "','w',format=tarfile.USTAR_FORMAT) as t:\n"
        "  i=tarfile.TarInfo('x/name.txt'); i.size=3; i.mode=0o640; i.uid=1234; i.gid=77;"
        " i.mtime=1700000000; t.addfile(i, io.BytesIO(b'abc'))\n"
        "  s=tarfile.TarInfo('x/sym'); s.type=tarfile.SYMTYPE; s.linkname='name.txt';"
        " t.addfile(s)\n\"");
    MemStream s = load(archive);
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
    const mtar_header_t* h;
    ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
    EXPECT_STREQ(h->name, "x/name.txt");
    EXPECT_EQ(h->size, 3u);
    EXPECT_EQ(h->mode, 0640u);
    EXPECT_EQ(h->owner, 1234u);
    EXPECT_EQ(h->group, 77u);
    EXPECT_EQ(h->mtime, 1700000000u);
    EXPECT_EQ(h->type, (unsigned)MTAR_TREG);
    ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
    EXPECT_EQ(h->type, (unsigned)MTAR_TSYM);
    EXPECT_STREQ(h->linkname, "name.txt");
    ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_ENULLRECORD);

    // The end record is kept as the header's error; mtar_find still works after it because it
    // rewinds first.
    EXPECT_EQ(mtar_find(&tar, "x/sym", &h), MTAR_ESUCCESS);
    EXPECT_EQ(h->type, (unsigned)MTAR_TSYM);
    EXPECT_EQ(mtar_find(&tar, "x/nothing", &h), MTAR_ENOTFOUND);
    // The failed search ran to the end, so this one has to come back to the first entry and read
    // its header again.
    EXPECT_EQ(mtar_find(&tar, "x/name.txt", &h), MTAR_ESUCCESS);
    char buf[8];
    EXPECT_EQ(mtar_read_data(&tar, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(mtar_read_data(&tar, buf, sizeof(buf)), 0);
}

TEST_F(TarTest, LongNamesShowOnlyTheNameField) {
    // 60 + 1 + 80 = 141 characters, more than the 100-byte name field, with a slash where ustar
    // can split it into prefix and name.
    std::string long_name = std::string(60, 'd') + "/" + std::string(80, 'f');
    fsys::create_directories(src / std::string(60, 'd'));
    write_file(src / long_name, "long");
    for (const char* format : {"gnu", "ustar"}) {
        SCOPED_TRACE(format);
        fsys::path archive = root / "l.tar";
        run("/usr/bin/python3 " TAR_ORACLE " make " + archive.string() + " " + format + " " +
            src.string() + " " + long_name);
        MemStream s = load(archive);
        mtar_t tar;
        ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
        Listed listed;
        ASSERT_EQ(walk(&tar, &listed), MTAR_ESUCCESS);
        if (std::string(format) == "gnu") { /* the long name is an entry of its own type */
            ASSERT_EQ(listed.lines.size(), 2u);
            EXPECT_EQ(listed.lines[0].substr(0, 2), "L ");
            // The name field keeps the first 100 characters: 60 d's, the slash and 39 f's.
            EXPECT_EQ(listed.lines[1], "0 4 " + long_name.substr(0, 100));
        } else { /* the prefix field is not read */
            ASSERT_EQ(listed.lines.size(), 1u);
            EXPECT_EQ(listed.lines[0], "0 4 " + std::string(80, 'f'));
        }
    }
}

/* A header made by hand: name, size and type, with a valid checksum. */
std::string make_header(const std::string& name, const std::string& size_field, char type) {
    std::string h(512, '\0');
    memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    memcpy(&h[100], "0000644", 7);
    memcpy(&h[124], size_field.data(), std::min<size_t>(size_field.size(), 12));
    h[156] = type;
    // The checksum is taken over a field of blanks, so they must be in place before the sum.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // Six digits and a NUL take 7 of the 8 bytes and leave the last blank. The largest possible
    // sum, 512 * 255, is 377000 in octal, so six digits are enough.
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string pad(std::string data) {
    // Rounds up to whole records: 5 bytes become 512, and a length of 0 or 512 stays.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

TEST_F(TarTest, DamagedArchives) {
    // Header a is at 0, its data at 512, header b at 1024 and two end records start at 1536. The
    // cuts below rely on this: 514 leaves 2 bytes of data, 1536 removes the end records.
    std::string good = make_header("a", "00000000005", '0') + pad("hello") +
                       make_header("b", "00000000000", '0') + std::string(1024, '\0');
    std::string base256_size(12, '\0');
    base256_size[0] = (char)0x80;
    base256_size[7] = 0x01; /* 2^32 */
    std::string flipped_name = good;
    // Turns a into A, which lowers the computed sum by 32 while the stored one stays.
    flipped_name[0] ^= 0x20;
    std::string flipped_sum = good;
    // Changes the third octal digit to its neighbour: the field still parses, but its value is off
    // by 512.
    flipped_sum[150] ^= 0x01;
    struct Case {
        const char* name;
        std::string data;
        int header_err; /* of the first header */
        // Differs from header_err where an end record comes first, since mtar_foreach turns that
        // into success, and where the damage lies behind the first header.
        int walk_err;
    } cases[] = {
        {"good", good, MTAR_ESUCCESS, MTAR_ESUCCESS},
        {"empty archive", std::string(1024, '\0'), MTAR_ENULLRECORD, MTAR_ESUCCESS},
        {"one end record", std::string(512, '\0'), MTAR_ENULLRECORD, MTAR_ESUCCESS},
        {"nothing", "", MTAR_EREADFAIL, MTAR_EREADFAIL},
        {"short header", good.substr(0, 300), MTAR_EREADFAIL, MTAR_EREADFAIL},
        {"name byte flipped", flipped_name, MTAR_EBADCHKSUM, MTAR_EBADCHKSUM},
        {"checksum flipped", flipped_sum, MTAR_EBADCHKSUM, MTAR_EBADCHKSUM},
        {"garbage", std::string(512, 'x'), MTAR_EBADCHKSUM, MTAR_EBADCHKSUM},
        {"size not octal", make_header("a", "00000000009", '0'), MTAR_EFAILURE, MTAR_EFAILURE},
        {"size beyond 32 bits",
         make_header("a", base256_size, '0'),
         MTAR_EOVERFLOW,
         MTAR_EOVERFLOW},
        {"cut in the data", good.substr(0, 514), MTAR_ESUCCESS, MTAR_EREADFAIL},
        {"no end record", good.substr(0, 1536), MTAR_ESUCCESS, MTAR_EREADFAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream s;
        s.data = c.data;
        s.forward_only = true;
        mtar_t tar;
        ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
        const mtar_header_t* h;
        EXPECT_EQ(mtar_read_header(&tar, &h), c.header_err);
        int reads = s.reads;
        EXPECT_EQ(mtar_read_header(&tar, &h), c.header_err); /* answered again, no going back */
        // A good header or a failed check is kept, so the second call must not read. A failed read
        // is not kept and is tried again, hence the exception.
        if (c.header_err != MTAR_EREADFAIL) {
            EXPECT_EQ(s.reads, reads);
        }
        ASSERT_EQ(mtar_rewind(&tar), MTAR_ESUCCESS);
        Listed listed;
        EXPECT_EQ(walk(&tar, &listed), c.walk_err);
    }
}

TEST_F(TarTest, OldStyleEntriesAndSignedChecksums) {
    // The size "3" ends at a NUL and the type is NUL, so this covers the short number form and the
    // plain-file type 0 together.
    std::string old = make_header("old.txt", "3", '\0') + pad("abc");
    /* a writer that summed signed bytes: a name with high bytes shows the difference */
    std::string h = make_header("caf\xe9", "0", '0');
    // Redoes the checksum make_header stored: byte e9 counts 233 unsigned but -23 signed, so the
    // two sums differ by 256.
    memset(&h[148], ' ', 8);
    int sum = 0;
    for (char c : h)
        sum += (signed char)c;
    snprintf(&h[148], 8, "%06o", sum);
    MemStream s;
    s.data = old + h + std::string(1024, '\0');
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
    Listed listed;
    ASSERT_EQ(walk(&tar, &listed), MTAR_ESUCCESS);
    EXPECT_EQ(listed.lines, (std::vector<std::string>{"0 3 old.txt", "0 0 caf\xe9"}));
    ASSERT_EQ(listed.files.size(), 2u);
    EXPECT_EQ(listed.files[0].second, "abc");
}

TEST_F(TarTest, SkipsUnreadDataForwardAndRewinds) {
    fsys::path archive = root / "s.tar";
    run("tar --format=gnu -C " + src.string() + " -cf " + archive.string() + " one dir/big.bin r513"
    );
    MemStream s = load(archive);
    s.forward_only = true;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, MTAR_READ, &mem_ops, &s), MTAR_ESUCCESS);
    const mtar_header_t* h;
    char buf[100];
    ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS); /* skip "one" without reading it */
    ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
    EXPECT_STREQ(h->name, "dir/big.bin");
    EXPECT_EQ(mtar_read_data(&tar, buf, 10), 10); /* read a little, skip the rest */
    // The 10 bytes leave the stream at 1546; the next header lies at 1536 + 70144 = 71680, as
    // 70000 bytes fill 137 records.
    ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
    EXPECT_STREQ(h->name, "r513");
    EXPECT_EQ(mtar_read_data(&tar, buf, sizeof(buf)), 100);
    ASSERT_EQ(mtar_next(&tar), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_ENULLRECORD);
    // The one backward move a forward-only stream accepts; it also clears the kept end record.
    ASSERT_EQ(mtar_rewind(&tar), MTAR_ESUCCESS);
    ASSERT_EQ(mtar_read_header(&tar, &h), MTAR_ESUCCESS);
    EXPECT_STREQ(h->name, "one");
}

TEST(TarApi, Misuse) {
    mtar_t tar;
    MemStream s;
    EXPECT_EQ(mtar_init(&tar, MTAR_READ, nullptr, &s), MTAR_EAPI);
    EXPECT_EQ(mtar_init(&tar, 'x', &mem_ops, &s), MTAR_EAPI);
    const mtar_ops_t no_read = {nullptr, nullptr, mem_seek, mem_close};
    EXPECT_EQ(mtar_init(&tar, MTAR_READ, &no_read, &s), MTAR_EAPI);
    /* a writer may be attached and closed; reading through it is refused */
    ASSERT_EQ(mtar_init(&tar, MTAR_WRITE, &no_read, &s), MTAR_ESUCCESS);
    const mtar_header_t* h;
    // Refused for its access mode before the stream is touched.
    EXPECT_EQ(mtar_read_header(&tar, &h), MTAR_EAPI);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_TRUE(s.closed);
    EXPECT_STREQ(mtar_strerror(MTAR_EBADCHKSUM), "bad checksum");
}

} // namespace
