/* File streams and the directory walk over the storage service. */

#include "storage_test_service.h"

#include <dir_walk/dir_walk.h>
#include <stream/file_stream.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace storage_test;

namespace {

// The tests reuse short paths under /ext, so the reset before each one keeps them apart.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_ext();
    }
};

TEST_F(StreamTest, SeekTable) {
    put("/ext/s", "0123456789");
    struct Case {
        int32_t offset;
        StreamOffset from;
        bool result;
        size_t position;
    };
    // The rows run in order on one stream, and those relative to the current position depend on
    // the row before: 4, then +2 gives 6, then -10 would be -4 and ends at 0 with false. Type 7 is
    // not in the enum and also ends at 0.
    const std::vector<Case> cases = {
        {4, StreamOffsetFromStart, true, 4},
        {2, StreamOffsetFromCurrent, true, 6},
        {-10, StreamOffsetFromCurrent, false, 0},
        {-10, StreamOffsetFromStart, false, 0},
        {10, StreamOffsetFromStart, true, 10},
        {20, StreamOffsetFromStart, false, 10},
        {-3, StreamOffsetFromEnd, true, 7},
        {10, StreamOffsetFromEnd, false, 10},
        {0, (StreamOffset)7, false, 0},
    };
    run([&] {
        Stream* s = file_stream_alloc(service());
        ASSERT_TRUE(file_stream_open(s, "/ext/s", FSAM_READ, FSOM_OPEN_EXISTING));
        for (const Case& c : cases) {
            EXPECT_EQ(stream_seek(s, c.offset, c.from), c.result) << c.offset << "/" << (int)c.from;
            // The position is checked on failed seeks too, since they still move the stream to the
            // nearer end.
            EXPECT_EQ(stream_tell(s), c.position) << c.offset << "/" << (int)c.from;
        }
        stream_free(s);
    });
}

// Reports failure on a short write, which makes the replacement stop before it changes the
// original.
bool write_xy(Stream* stream, const void*) {
    return stream_write(stream, (const uint8_t*)"XY", 2) == 2;
}

TEST_F(StreamTest, DeleteAndInsert) {
    put("/ext/d", "abcdef");
    put("/ext/e", "abcdef");
    size_t position = 0;
    run([&] {
        Stream* s = file_stream_alloc(service());
        ASSERT_TRUE(file_stream_open(s, "/ext/d", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // From position 3 of "abcdef" two bytes, "de", are replaced by "XY"; the head "abc" and
        // the tail "f" stay.
        ASSERT_TRUE(stream_seek(s, 3, StreamOffsetFromStart));
        EXPECT_TRUE(stream_delete_and_insert(s, 2, write_xy, nullptr));
        // Read before the stream is freed; 5 is just after the inserted bytes, where a following
        // write would go on.
        position = stream_tell(s);
        stream_free(s);

        s = file_stream_alloc(service());
        ASSERT_TRUE(file_stream_open(s, "/ext/e", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(stream_seek(s, 4, StreamOffsetFromStart));
        // Only "ef" follows position 4, so the 100 is cut down to 2; the null callback inserts
        // nothing.
        EXPECT_TRUE(stream_delete_and_insert(s, 100, nullptr, nullptr));
        stream_free(s);
    });
    EXPECT_EQ(get("/ext/d"), "abcXYf");
    EXPECT_EQ(position, 5u);
    EXPECT_EQ(get("/ext/e"), "abcd");
    /* The scratch file is gone. */
    EXPECT_EQ(get("/ext/.scratch.pad"), "<missing>");
}

TEST_F(StreamTest, CopyFull) {
    put("/ext/empty", "");
    // 3000 is not a multiple of the 512-byte copy buffer, so the last chunk is a smaller one of
    // 440. The differing last byte shows that its end arrived.
    std::string big(3000, 'q');
    big[2999] = 'z';
    put("/ext/big", big);
    run([&] {
        Stream* from = file_stream_alloc(service());
        Stream* to = file_stream_alloc(service());
        ASSERT_TRUE(file_stream_open(from, "/ext/empty", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(file_stream_open(to, "/ext/out", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // An empty source copies nothing, and this 0 is not a failure: the same target is used
        // again below.
        EXPECT_EQ(stream_copy_full(from, to), 0u);
        stream_free(from);
        from = file_stream_alloc(service());
        ASSERT_TRUE(file_stream_open(from, "/ext/big", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(stream_copy_full(from, to), 3000u);
        /* A short read: the partial chunk is not written. */
        ASSERT_TRUE(stream_seek(from, 2900, StreamOffsetFromStart));
        // Only 100 bytes follow 2900, fewer than the first chunk of 512, so the copy counts 0. The
        // output compared at the end is still just the 3000 bytes.
        EXPECT_EQ(stream_copy(from, to, 1000), 0u);
        stream_free(from);
        stream_free(to);
    });
    EXPECT_EQ(get("/ext/out"), big);
}

// Returning false keeps an entry out of the results but does not stop the walk from entering that
// directory.
bool no_dirs(const char*, FileInfo* info, void*) {
    return !file_info_is_dir(info);
}

TEST_F(StreamTest, DirWalk) {
    // The folder deep is made before the file b is put beside it, and the expected lists rely on
    // that order.
    run([] {
        ASSERT_EQ(storage_common_mkdir("/ext/w"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/w/a"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/w/a/deep"), FSE_OK);
    });
    put("/ext/w/a/b", "b");
    put("/ext/w/a/deep/x", "x");
    put("/ext/w/c", "c");
    // Runs one whole walk and returns the paths in the order they came, directories marked with a
    // trailing slash.
    auto walk = [&](bool recursive, DirWalkFilterCb filter) {
        std::vector<std::string> seen;
        run([&] {
            DirWalk* w = dir_walk_alloc(service());
            dir_walk_set_recursive(w, recursive);
            dir_walk_set_filter_cb(w, filter, nullptr);
            EXPECT_TRUE(dir_walk_open(w, "/ext/w"));
            RuvoString* path = ruvo_string_alloc();
            FileInfo info;
            DirWalkResult r;
            while ((r = dir_walk_read(w, path, &info)) == DirWalkOK)
                seen.push_back(
                    std::string(ruvo_string_get_cstr(path)) + (file_info_is_dir(&info) ? "/" : "")
                );
            // The loop ends on any result but DirWalkOK, so this tells a finished walk from a
            // failed one.
            EXPECT_EQ(r, DirWalkLast);
            ruvo_string_free(path);
            dir_walk_close(w);
            dir_walk_free(w);
        });
        return seen;
    };
    EXPECT_EQ(
        walk(true, nullptr),
        /* Directory order is creation order: deep/ came before b. */
        (std::vector<std::string>{
            "/ext/w/a/", "/ext/w/a/deep/", "/ext/w/a/deep/x", "/ext/w/a/b", "/ext/w/c"})
    );
    // Without recursion the directory a is listed itself, but nothing inside it.
    EXPECT_EQ(walk(false, nullptr), (std::vector<std::string>{"/ext/w/a/", "/ext/w/c"}));
    // The directories are filtered out, yet the files below them still appear.
    EXPECT_EQ(
        walk(true, no_dirs), (std::vector<std::string>{"/ext/w/a/deep/x", "/ext/w/a/b", "/ext/w/c"})
    );
}

} // namespace
