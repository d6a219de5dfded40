/* Tar archives made by GNU tar and Python's tarfile (and compressed by zolt-ths) unpacked over
 * the storage service: the resulting tree, the log lines, hostile names that must not leave the
 * destination; the streaming decoder against the encoder's input. */

#include "storage_test_service.h"

#include <tar/compress.h>
#include <tar/tar_archive.h>

#include "core/log.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace storage_test;
namespace fsys = std::filesystem;

namespace {

// Guards g_log, since the log handler may be called on another thread than the test body that
// reads and clears the text.
std::mutex g_log_lock;
std::string g_log;

// Appends the raw bytes as they come. A record may arrive in more than one call, so splitting is
// left to tar_log_lines.
void capture_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.append((const char*)data, size);
}

/* The archive module's records as "<level letter> <message>". */
std::vector<std::string> tar_log_lines() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < g_log.size()) {
        // Records end in CR LF. Text without a closing one is taken up to the end, and start then
        // lies past the size, which ends the loop.
        size_t end = g_log.find("\r\n", start);
        if (end == std::string::npos)
            end = g_log.size();
        const std::string line = g_log.substr(start, end - start);
        start = end + 2;
        // The level letter stands directly before the marker, as in "[W][TarArch] text", so at
        // least two characters must precede it. Records of other modules lack the marker and are
        // dropped.
        const size_t tag = line.find("][TarArch] ");
        if (tag == std::string::npos || tag < 2)
            continue;
        // 11 is the length of the marker searched for above.
        std::string message = line.substr(tag + 11);
        // A colour reset (ESC [ 0 m, four bytes) between tag and text is cut off, so that the
        // expectations can be plain text.
        if (message.rfind("\033[0m", 0) == 0)
            message = message.substr(4);
        lines.push_back(std::string(1, line[tag - 1]) + " " + message);
    }
    return lines;
}

void clear_log() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.clear();
}

int shell(const std::string& command) {
    // With set -e a sequence of commands stops at its first failure; an answer of 0 means success.
    return system(("set -e; " + command).c_str());
}

void write_host(const fsys::path& path, const std::string& data) {
    fsys::create_directories(path.parent_path());
    host_write(path.string(), data);
}

/* Every folder ("<dir>") and file (its bytes) under root, by relative path. */
std::map<std::string, std::string> host_tree(const fsys::path& root) {
    std::map<std::string, std::string> tree;
    // With the error code overload a root that cannot be looked up gives an empty tree instead of
    // an exception.
    std::error_code ec;
    if (!fsys::exists(root, ec))
        return tree;
    for (const auto& entry : fsys::recursive_directory_iterator(root)) {
        const std::string rel = fsys::relative(entry.path(), root).string();
        if (entry.path().filename().string()[0] == ':')
            continue; /* the FAT stand-in's own bookkeeping */
        // Folders are stored under a marker text, which keeps an empty folder apart from a file of
        // 0 bytes.
        tree[rel] = entry.is_directory() ? "<dir>" : host_read(entry.path().string());
    }
    return tree;
}

/* Short form for failure messages: folder, or size and a hash of the bytes. */
std::map<std::string, std::string> summary(const std::map<std::string, std::string>& tree) {
    // Comparing these instead of the trees keeps a mismatch readable: big.bin prints as its size
    // 120000, a colon and a number rather than as its bytes.
    std::map<std::string, std::string> out;
    for (const auto& [name, data] : tree) {
        if (data == "<dir>") {
            out[name] = data;
            continue;
        }
        uint64_t h = 1469598103934665603ull;
        // unsigned char keeps bytes above 127 from being sign-extended, which would change the
        // upper bits of the hash.
        for (unsigned char c : data)
            h = (h ^ c) * 1099511628211ull;
        out[name] = std::to_string(data.size()) + ":" + std::to_string(h);
    }
    return out;
}

std::string big_data() {
    /* Compressible text with random runs, larger than the 16 KiB copy buffer. */
    std::string data;
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    while (data.size() < 120000) {
        seed = seed * 1103515245u + 12345u;
        // One bit of the generator chooses between a text line, which compresses well, and 40
        // bytes from its top bits, which hardly do.
        if (seed & 0x10000) {
            data += "line " + std::to_string(data.size() % 977) + " of the stage\n";
        } else {
            for (int i = 0; i < 40; i++) {
                seed = seed * 1103515245u + 12345u;
                data.push_back((char)(seed >> 24));
            }
        }
    }
    // The last piece can overshoot, and the exact size matters because the expected log names
    // 120000 bytes.
    data.resize(120000);
    return data;
}

/* Host folder with the source tree and the archives made from it. */
struct Fixtures {
    // Made by mkdtemp and removed by the exit handler in fixtures().
    fsys::path dir;
    std::map<std::string, std::string> source;   /* relative name -> bytes */
    std::map<std::string, std::string> archives; /* archive name -> bytes */
};

const char* kTarEntries = TAR_ENTRIES_SCRIPT;
const char* kThs = ZOLT_THS;

// Writes the sources, builds archives from them with outside tools, then derives damaged copies.
// The commands run in list order, as the .ths files are packed from the gnu.tar and py.tar made
// just before.
Fixtures make_fixtures() {
    Fixtures f;
    std::string tmpl = testing::TempDir() + "zolt-tar-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer.
    f.dir = mkdtemp(tmpl.data());
    const fsys::path src = f.dir / "src";
    f.source = {
        {"a/one.txt", "first file\n"},
        {"a/b/big.bin", big_data()},
        {"top.txt", "top\n"},
        {"empty.txt", ""},
    };
    for (const auto& [name, data] : f.source)
        write_host(src / name, data);

    const std::string d = f.dir.string();
    const std::string py = "/usr/bin/python3 " + std::string(kTarEntries) + " ";
    // Fixed order, owner and time make the archive repeatable. The sorted names also put
    // a/b/big.bin before a/one.txt, the sequence that kFullLog expects.
    const std::string gnu = "tar --format=gnu --sort=name --owner=0 --group=0 --mtime=@1700000000 ";
    const std::vector<std::string> commands = {
        gnu + "-cf " + d + "/gnu.tar -C " + src.string() + " a top.txt empty.txt",
        py + d + "/py.tar ustar d:a/ d:a/b/ F:a/b/big.bin:" + src.string() +
            "/a/b/big.bin F:a/one.txt:" + src.string() + "/a/one.txt F:top.txt:" + src.string() +
            "/top.txt F:empty.txt:" + src.string() + "/empty.txt",
        std::string(kThs) + " -w 8 -l 4 " + d + "/gnu.tar " + d + "/gnu.ths",
        std::string(kThs) + " -w 13 -l 6 " + d + "/py.tar " + d + "/py13.ths",
        py + d + "/links.tar ustar f:top.txt:top l:link:top.txt h:hard:top.txt a:old.txt:old",
        py + d + "/slash.tar ustar d:/ f:/x:ex f://y:why",
        gnu + "-P --transform 's,^,/,' -cf " + d + "/gnu_abs.tar -C " + src.string() + " top.txt",
        py + d + "/dotdot.tar ustar f:../x:evil",
        gnu + "-P --transform 's,^,../,' -cf " + d + "/gnu_dotdot.tar -C " + src.string() +
            " top.txt",
        py + d + "/dotdot_dir.tar gnu d:../evil/",
        py + d + "/escape.tar ustar f:a/../../../bkp/x:evil",
    };
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    for (const std::string& command : commands)
        EXPECT_EQ(shell(command), 0) << command;
    for (const char* name :
         {"gnu.tar",
          "py.tar",
          "gnu.ths",
          "py13.ths",
          "links.tar",
          "slash.tar",
          "gnu_abs.tar",
          "dotdot.tar",
          "gnu_dotdot.tar",
          "dotdot_dir.tar",
          "escape.tar"})
        f.archives[name] = host_read((f.dir / name).string());

    // The damaged copies rest on the header layout: bytes 0 to 3 are the magic, 4 the version, 5
    // the window and 6 the lookahead.
    const std::string& ths = f.archives["gnu.ths"];
    f.archives["truncated.ths"] = ths.substr(0, ths.size() / 2);
    f.archives["badmagic.ths"] = "HSDX" + ths.substr(4);
    // One byte less than the header, so reading it comes up short and the open fails.
    f.archives["short.ths"] = ths.substr(0, 6);
    // Window 3 and lookahead 2 replace bytes 5 and 6; magic and compressed data stay intact, so
    // the open succeeds and the first read fails.
    f.archives["badwindow.ths"] = ths.substr(0, 5) + std::string("\x03\x02", 2) + ths.substr(7);
    // The headers of a/, a/b/ and a/b/big.bin take 1536 bytes, so the cut at 5000 falls 3464 bytes
    // into the data of big.bin.
    f.archives["truncated.tar"] = f.archives["gnu.tar"].substr(0, 5000);
    std::string badsum = f.archives["gnu.tar"];
    // The first name changes from a to b while the stored checksum stays, now one too small, so
    // the very first header is refused.
    badsum[0] = (char)(badsum[0] + 1);
    f.archives["badsum.tar"] = badsum;
    return f;
}

Fixtures& fixtures() {
    // Built at the first call and shared from then on, since running the outside tools for each
    // test would be slow.
    static Fixtures f = make_fixtures();
    // The exit handler is registered after f is complete, so it runs before f is destroyed and can
    // still read its dir.
    static bool cleanup = [] {
        atexit([] {
            std::error_code ec;
            fsys::remove_all(fixtures().dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return f;
}

// Filter that lets files through and skips folders, so the files' folders have to exist
// beforehand.
bool refuse_folders(const char*, bool is_directory, void*) {
    return !is_directory;
}

// Appends at the end of the whole name, so the folder part stays valid: a/one.txt becomes
// a/one.txt.c.
void add_suffix(RuvoString* name) {
    ruvo_string_cat_str(name, ".c");
}

// One row of the unpack table. opens and unpacks are the expected answers of the two calls; the
// last three members have defaults, so a row may end at log.
struct UnpackCase {
    const char* title;
    const char* archive; /* as /ext/<archive> */
    bool opens;
    bool unpacks;
    /* Expected tree under the destination: "name/" a folder, "name=@src" a source file's
       bytes, "name=text" the text; nullopt where a cut archive leaves a partial file. */
    std::optional<std::vector<std::string>> tree;
    // nullopt skips the comparison, and a bare {} in a row also gives nullopt; to expect an empty
    // result, a row has to spell out the vector.
    std::optional<std::vector<std::string>> log;
    tar_unpack_file_cb filter = nullptr;
    // Folders made under the destination before unpacking, parents first, as they are created one
    // level at a time.
    std::vector<std::string> premade = {};
    TarArchiveNameConverter converter = nullptr;
};

std::vector<std::string> open_retries(const std::string& path) {
    std::vector<std::string> lines;
    // Ten lines for the default ten tries: the module logs the tries left after a failure, 9 first
    // and 0 last.
    for (int i = 9; i >= 0; i--)
        lines.push_back("W Failed to open '" + path + "', reties: " + std::to_string(i));
    return lines;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What an undamaged archive leaves behind. The GNU and the Python archives share it, as both are
// made from the same sources.
const std::vector<std::string> kFullTree = {
    "a/",
    "a/b/",
    "a/b/big.bin=@a/b/big.bin",
    "a/one.txt=@a/one.txt",
    "top.txt=@top.txt",
    "empty.txt=@empty.txt"};
// Making a folder logs nothing, so a/ and a/b/ have no line here.
const std::vector<std::string> kFullLog = {
    "I Restoring '/ext/out'",
    "D Extracting 120000 bytes to 'a/b/big.bin'",
    "D Extracting 11 bytes to 'a/one.txt'",
    "D Extracting 4 bytes to 'top.txt'",
    "D Extracting 0 bytes to 'empty.txt'",
};

// Gives the storage tests built archives and a captured log at debug level, and sets the level
// back afterwards.
class TarArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixtures();
        reset_ext();
        /* After the kernel's start, which sets the log up afresh. */
        static bool added = false;
        // A handler added again for each test would record a line several times, so it is added
        // once per process.
        if (!added)
            ruvo_log_add_handler({capture_log, nullptr});
        added = true;
        // The "Extracting" records are written at debug level and would be missing at a less
        // detailed one.
        ruvo_log_set_level(RuvoLogLevelDebug);
    }
    void TearDown() override {
        ruvo_log_set_level(RuvoLogLevelDefault);
    }
};

// Turns the row notation into the form host_tree gives: "a/b/" becomes a/b with the folder marker,
// "x=ex" the text ex, and "top.txt=@top.txt" the bytes of that source. at() throws on an unknown
// source name, so a typing slip does not pass as an empty file.
std::map<std::string, std::string> expected_tree(const std::vector<std::string>& spec) {
    std::map<std::string, std::string> tree;
    for (const std::string& item : spec) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            tree[item.substr(0, item.size() - 1)] = "<dir>";
        } else {
            const std::string value = item.substr(eq + 1);
            tree[item.substr(0, eq)] =
                value[0] == '@' ? fixtures().source.at(value.substr(1)) : value;
        }
    }
    return tree;
}

// Puts archive after archive through open and unpack, compares the answers, tree and log, then
// checks that the rest of the medium is unchanged.
TEST_F(TarArchiveTest, UnpackTable) {
    // File names that climb with ".." fail at the storage open, seen as ten retry lines; a
    // climbing folder fails at the mkdir, which logs nothing. Leading slashes just join below the
    // destination. When the folders are filtered out and do not exist, the first file fails and
    // ends the walk, so no line for a/one.txt follows.
    const std::vector<UnpackCase> cases = {
        {"GNU tar", "gnu.tar", true, true, kFullTree, kFullLog},
        {"Python ustar", "py.tar", true, true, kFullTree, kFullLog},
        {".ths window 8 lookahead 4", "gnu.ths", true, true, kFullTree, kFullLog},
        {".ths window 13 lookahead 6", "py13.ths", true, true, kFullTree, kFullLog},
        {"links skipped, NUL type is a file",
         "links.tar",
         true,
         true,
         std::vector<std::string>{"top.txt=top", "old.txt=old"},
         std::vector<std::string>{
             "I Restoring '/ext/out'",
             "D Extracting 3 bytes to 'top.txt'",
             "W not extracting unsupported type \"link\"",
             "W not extracting unsupported type \"hard\"",
             "D Extracting 3 bytes to 'old.txt'"}},
        {"\"/\" folder skipped, \"/x\" inside",
         "slash.tar",
         true,
         true,
         std::vector<std::string>{"x=ex", "y=why"},
         std::vector<std::string>{
             "I Restoring '/ext/out'",
             "D Extracting 2 bytes to '/x'",
             "D Extracting 3 bytes to '//y'"}},
        {"GNU tar -P absolute name",
         "gnu_abs.tar",
         true,
         true,
         std::vector<std::string>{"top.txt=@top.txt"},
         std::vector<std::string>{"I Restoring '/ext/out'", "D Extracting 4 bytes to '/top.txt'"}},
        {"../x refused",
         "dotdot.tar",
         true,
         false,
         std::vector<std::string>{},
         join(
             {"I Restoring '/ext/out'", "D Extracting 4 bytes to '../x'"},
             open_retries("/ext/out/../x")
         )},
        {"GNU tar ../ name refused",
         "gnu_dotdot.tar",
         true,
         false,
         std::vector<std::string>{},
         join(
             {"I Restoring '/ext/out'", "D Extracting 4 bytes to '../top.txt'"},
             open_retries("/ext/out/../top.txt")
         )},
        {"../ folder refused",
         "dotdot_dir.tar",
         true,
         false,
         std::vector<std::string>{},
         std::vector<std::string>{"I Restoring '/ext/out'"}},
        {"climb to the other volume refused",
         "escape.tar",
         true,
         false,
         std::vector<std::string>{},
         join(
             {"I Restoring '/ext/out'", "D Extracting 4 bytes to 'a/../../../bkp/x'"},
             open_retries("/ext/out/a/../../../bkp/x")
         )},
        {"filter refusing folders, folders there",
         "gnu.tar",
         true,
         true,
         kFullTree,
         std::vector<std::string>{
             "I Restoring '/ext/out'",
             "W filter: skipping entry \"a/\"",
             "W filter: skipping entry \"a/b/\"",
             "D Extracting 120000 bytes to 'a/b/big.bin'",
             "D Extracting 11 bytes to 'a/one.txt'",
             "D Extracting 4 bytes to 'top.txt'",
             "D Extracting 0 bytes to 'empty.txt'"},
         refuse_folders,
         {"a", "a/b"}},
        {"filter refusing folders, no folders",
         "gnu.ths",
         true,
         false,
         std::vector<std::string>{},
         join(
             {"I Restoring '/ext/out'",
              "W filter: skipping entry \"a/\"",
              "W filter: skipping entry \"a/b/\"",
              "D Extracting 120000 bytes to 'a/b/big.bin'"},
             open_retries("/ext/out/a/b/big.bin")
         ),
         refuse_folders},
        {"name converter",
         "gnu.tar",
         true,
         true,
         std::vector<std::string>{
             "a/",
             "a/b/",
             "a/b/big.bin.c=@a/b/big.bin",
             "a/one.txt.c=@a/one.txt",
             "top.txt.c=@top.txt",
             "empty.txt.c=@empty.txt"},
         kFullLog,
         nullptr,
         {},
         add_suffix},
        {"truncated .ths", "truncated.ths", true, false, std::nullopt, std::nullopt},
        {"truncated tar", "truncated.tar", true, false, std::nullopt, std::nullopt},
        {"header checksum error",
         "badsum.tar",
         true,
         false,
         std::vector<std::string>{},
         std::vector<std::string>{"I Restoring '/ext/out'"}},
        {".ths with a window the decoder refuses",
         "badwindow.ths",
         true,
         false,
         std::vector<std::string>{},
         std::vector<std::string>{"I Restoring '/ext/out'"}},
        {".ths with another magic", "badmagic.ths", false, false, std::vector<std::string>{}, {}},
        {".ths shorter than its header", "short.ths", false, false, std::vector<std::string>{}, {}},
        {"missing archive", "missing.tar", false, false, std::vector<std::string>{}, {}},
    };

    // The archives go onto the medium before the snapshots, so they appear in both and count as
    // unchanged. missing.tar is not among them.
    for (const auto& [name, data] : fixtures().archives)
        put(("/ext/" + name).c_str(), data);
    const fsys::path medium_root = medium().dir;

    for (const UnpackCase& c : cases) {
        SCOPED_TRACE(c.title);
        run([&] {
            // The destination starts afresh for each row; files left by the row before would
            // otherwise appear in the tree.
            storage_simply_remove_recursive("/ext/out");
            ASSERT_TRUE(storage_simply_mkdir("/ext/out"));
            for (const std::string& folder : c.premade)
                ASSERT_TRUE(storage_simply_mkdir(("/ext/out/" + folder).c_str()));
        });
        // Taken after the preparation, so the comparison below covers the archive calls alone.
        const auto before = host_tree(medium_root);
        clear_log();

        // Both start as false, so a row whose open fails reports unpacked as false without the
        // call being made.
        bool opened = false, unpacked = false;
        const std::string path = std::string("/ext/") + c.archive;
        run([&] {
            TarArchive* archive = tar_archive_alloc(service());
            // The mode comes from the file name, so the .ths rows go through that choice as well.
            opened = tar_archive_open(
                archive, path.c_str(), tar_archive_get_mode_for_path(path.c_str())
            );
            if (c.filter)
                tar_archive_set_file_callback(archive, c.filter, nullptr);
            if (opened)
                unpacked = tar_archive_unpack_to(archive, "/ext/out", c.converter);
            tar_archive_free(archive);
        });
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(unpacked, c.unpacks);
        if (c.tree) {
            EXPECT_EQ(summary(host_tree(medium_root / "ext/out")), summary(expected_tree(*c.tree)));
        }
        if (c.log) {
            EXPECT_EQ(tar_log_lines(), *c.log);
        }

        /* Whatever happened, nothing changed outside the destination. */
        const auto after = host_tree(medium_root);
        for (const auto& [rel, data] : after) {
            // The prefix ends in a slash, so the entry ext/out itself is still compared and must
            // remain a folder.
            if (rel.rfind("ext/out/", 0) == 0)
                continue;
            auto it = before.find(rel);
            EXPECT_TRUE(it != before.end() && it->second == data) << "changed outside: " << rel;
        }
        // The loop above finds new and changed entries; this one finds those that disappeared.
        for (const auto& [rel, data] : before)
            EXPECT_TRUE(after.count(rel)) << "removed: " << rel;
    }
}

// The last extension of the last path part decides: a.ths.tar and x.ths/a are both plain.
TEST_F(TarArchiveTest, ModeFollowsTheExtension) {
    const std::vector<std::pair<const char*, TarOpenMode>> cases = {
        {"/ext/a.ths", TarOpenModeReadHeatshrink},
        {"/ext/update/pkg.ths", TarOpenModeReadHeatshrink},
        {"/ext/a.tar", TarOpenModeRead},
        {"/ext/a", TarOpenModeRead},
        {"/ext/a.ths.tar", TarOpenModeRead},
        {"/ext/x.ths/a", TarOpenModeRead},
    };
    run([&] {
        for (const auto& [path, mode] : cases)
            EXPECT_EQ(tar_archive_get_mode_for_path(path), mode) << path;
    });
}

// Takes one archive object through a refused mode, a write open, a compressed open and two
// unpacks.
TEST_F(TarArchiveTest, OtherModesAndReopening) {
    put("/ext/gnu.tar", fixtures().archives["gnu.tar"]);
    put("/ext/gnu.ths", fixtures().archives["gnu.ths"]);
    // other starts as true and the rest as false, so a value that is not set fails its check.
    bool other = true, write = false, first = false, second = false, again = false;
    run([&] {
        TarArchive* archive = tar_archive_alloc(service());
        // A value outside the three modes is answered with false before a file is touched.
        other = tar_archive_open(archive, "/ext/gnu.tar", (TarOpenMode)'x');
        /* Write mode creates (empties) the file. */
        write = tar_archive_open(archive, "/ext/new.tar", TarOpenModeWrite);
        /* A second open on the same archive closes the first file. */
        ASSERT_TRUE(tar_archive_open(archive, "/ext/gnu.ths", TarOpenModeReadHeatshrink));
        ASSERT_TRUE(storage_simply_mkdir("/ext/out"));
        first = tar_archive_unpack_to(archive, "/ext/out", nullptr);
        /* Unpacking again starts from the first entry (a rewind of the .ths stream). */
        second = tar_archive_unpack_to(archive, "/ext/out", nullptr);
        tar_archive_free(archive);

        /* The archive's files are closed: they open again at once. */
        File* f = storage_file_alloc(service());
        again = storage_file_open(f, "/ext/gnu.ths", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
        storage_file_free(f);
    });
    EXPECT_FALSE(other);
    EXPECT_TRUE(write);
    // No entry was written, so the created file is still empty after the next open has closed it.
    EXPECT_EQ(get("/ext/new.tar"), "");
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(again);
    // Read after the second unpack, so it also shows that writing over existing files gives the
    // full contents.
    EXPECT_EQ(get("/ext/out/a/b/big.bin"), fixtures().source["a/b/big.bin"]);
}

/* The decoder over a compressed stream in memory, handed out in pieces of at most `chunk`. */
struct MemorySource {
    std::string data;
    // Next byte to hand out. A test sets it to 0 around a rewind, as the decoder does not move its
    // source.
    size_t pos = 0;
    size_t chunk = 0;
};

int32_t memory_read(void* context, uint8_t* buffer, size_t size) {
    MemorySource* s = (MemorySource*)context;
    // The least of the request, the chunk and what is left. At the end this gives 0, which the
    // decoder takes as the end of the source, so chunk itself must not be 0.
    size_t n = std::min({size, s->chunk, s->data.size() - s->pos});
    memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return (int32_t)n;
}

// Packs through two files in the fixture folder, overwritten on each call. The header is cut off
// because the decoder expects the bare stream; the sizes reach it through its config instead.
std::string compress(const std::string& plain, unsigned window, unsigned lookahead) {
    const fsys::path dir = fixtures().dir;
    host_write((dir / "plain").string(), plain);
    EXPECT_EQ(
        shell(
            std::string(kThs) + " -w " + std::to_string(window) + " -l " +
            std::to_string(lookahead) + " " + (dir / "plain").string() + " " +
            (dir / "packed").string()
        ),
        0
    );
    return host_read((dir / "packed").string()).substr(HEATSHRINK_HEADER_SIZE);
}

// Reads, seeks and rewinds of varied sizes must give the same bytes as the plain text, whatever
// the window, buffer and refill sizes.
TEST(CompressStreamDecoderTest, ReadSeekRewindAgainstTheEncodersInput) {
    struct Case {
        uint16_t window, lookahead, input_buffer;
        size_t chunk;
    };
    // The rows cover sources that trickle in 7 or 3 bytes at a time, one that could offer more
    // than the 64-byte buffer takes, a lookahead one below the window, and a one-byte input
    // buffer, with which a seek also skips byte by byte.
    const std::vector<Case> cases = {
        {8, 4, 16384, 1000},
        {13, 6, 16384, 7},
        {4, 3, 64, 100000},
        {14, 13, 16384, 16384},
        {11, 4, 1, 3},
    };
    const std::string plain = fixtures().archives["gnu.tar"];
    // The steps before the rewind reach 75633: 25120 from the reads, 50001 from the seek and 512
    // more. The input has to be longer than that.
    ASSERT_GT(plain.size(), 100000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::to_string(c.window) + "/" + std::to_string(c.lookahead) + "/" +
            std::to_string(c.input_buffer) + "/" + std::to_string(c.chunk)
        );
        MemorySource source{compress(plain, c.window, c.lookahead), 0, c.chunk};
        const CompressConfigHeatshrink config = {c.window, c.lookahead, c.input_buffer};
        CompressStreamDecoder* d =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, memory_read, &source);
        std::vector<uint8_t> out(40000);
        size_t position = 0;
        // A read of 0 bytes succeeds and leaves the position at 0. The next two, 1 and 511, add up
        // to one tar block of 512.
        for (size_t piece : {0, 1, 511, 512, 4096, 20000}) {
            ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), piece));
            EXPECT_EQ(std::string((char*)out.data(), piece), plain.substr(position, piece));
            position += piece;
            EXPECT_EQ(compress_stream_decoder_tell(d), position);
        }
        /* Forward seek, a seek to where it is, then a read from there. */
        EXPECT_TRUE(compress_stream_decoder_seek(d, position + 50001));
        position += 50001;
        // Seeking to the present position is allowed and moves nothing; one byte less would stop
        // the system.
        EXPECT_TRUE(compress_stream_decoder_seek(d, position));
        ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), 512));
        EXPECT_EQ(std::string((char*)out.data(), 512), plain.substr(position, 512));
        position += 512;

        /* Rewind: the caller moves the source back. */
        source.pos = 0;
        EXPECT_TRUE(compress_stream_decoder_rewind(d));
        EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
        // These bytes come out right only if input buffered before the rewind was dropped.
        ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), 1000));
        EXPECT_EQ(std::string((char*)out.data(), 1000), plain.substr(0, 1000));

        /* Up to the end exactly, then one byte too many. */
        EXPECT_TRUE(compress_stream_decoder_seek(d, plain.size() - 10));
        ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), 10));
        EXPECT_EQ(std::string((char*)out.data(), 10), plain.substr(plain.size() - 10));
        // The last compressed byte may hold padding bits, which must not come out as another byte
        // of data.
        EXPECT_FALSE(compress_stream_decoder_read(d, out.data(), 1));
        compress_stream_decoder_free(d);

        /* A stream cut short fails at the read that runs out, and a seek past the end fails. */
        MemorySource cut{source.data.substr(0, source.data.size() / 2), 0, c.chunk};
        d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, memory_read, &cut);
        // Half of the compressed data runs out before the full size is reached, so the skipping
        // read fails and the seek passes that on.
        EXPECT_FALSE(compress_stream_decoder_seek(d, plain.size()));
        compress_stream_decoder_free(d);
    }
}

TEST(CompressStreamDecoderTest, RefusedSizesFailTheFirstRead) {
    // In turn: a window below 4, a window above 15, a lookahead not below the window, a lookahead
    // below 3, and a window too large for the decoder's 8-bit parameter, which the alloc turns
    // down itself.
    const std::vector<CompressConfigHeatshrink> configs = {
        {3, 2, 16384}, {16, 4, 16384}, {8, 8, 16384}, {8, 2, 16384}, {300, 4, 16384}};
    for (const CompressConfigHeatshrink& config : configs) {
        // The source has 100 bytes to give, so the failure cannot come from missing input.
        MemorySource source{std::string(100, '\xff'), 0, 100};
        CompressStreamDecoder* d =
            compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, memory_read, &source);
        uint8_t byte;
        EXPECT_FALSE(compress_stream_decoder_read(d, &byte, 1)) << config.window_sz2;
        compress_stream_decoder_free(d);
    }
}

TEST(CompressStreamDecoderDeathTest, SeekBackAndBadArgumentsStop) {
    // This style runs the test program afresh for the child instead of carrying on from a fork,
    // which is unreliable once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CompressConfigHeatshrink config = {8, 4, 16384};
    /* 100 literals, each a 1 bit and its 8 bits, packed from the top bit down. */
    std::string literals;
    uint32_t bits = 0, count = 0;
    for (int i = 0; i < 100; i++) {
        // 0x100 is the tag bit in front of the 8 bits of z. At most 7 bits are left over from the
        // round before, so no more than 16 are live and older ones may fall off the top.
        bits = (bits << 9) | 0x100 | 'z';
        count += 9;
        while (count >= 8) {
            // In the first round the bits 101111010 give the byte 10111101 and one bit, 0, is
            // kept.
            literals.push_back((char)(bits >> (count - 8)));
            count -= 8;
        }
    }
    // 900 bits make 112 bytes and 4 bits over, which move to the top of a last byte with zeros
    // below.
    literals.push_back((char)(bits << (8 - count)));
    MemorySource source{literals, 0, 100};
    // The read has to succeed for the position to reach 100, so that 99 lies behind it. The block
    // runs in a child process, so source stays at its start for the checks that follow.
    EXPECT_DEATH(
        {
            CompressStreamDecoder* d = compress_stream_decoder_alloc(
                CompressTypeHeatshrink, &config, memory_read, &source
            );
            uint8_t out[100];
            compress_stream_decoder_read(d, out, sizeof(out));
            compress_stream_decoder_seek(d, 99);
        },
        "ruvo_check failed"
    );
    // 1 is no known type while the other arguments are valid, so it is the check on the type that
    // stops the system.
    EXPECT_DEATH(
        compress_stream_decoder_alloc((CompressType)1, &config, memory_read, &source),
        "ruvo_check failed"
    );
    EXPECT_DEATH(
        compress_stream_decoder_alloc(CompressTypeHeatshrink, nullptr, memory_read, &source),
        "ruvo_check failed"
    );
}

} // namespace
