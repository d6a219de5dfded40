/* Paths from outside must never leave the volume's host folder, and things planted in the
   folder from outside must never lead out of it. */

#include "fatfs_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fsys = std::filesystem;

class FatFsHostTest : public FatFsTest {
  protected:
    void SetUp() override {
        FatFsTest::SetUp();
        /* a secret beside the volumes and one above the data folder */
        fsys::create_directories(tmp / "outside");
        write_host_file(tmp / "outside/secret", "secret");
        write_host_file(tmp / "top-secret", "top");
    }

    /* Every regular file under the data folder except those of the two volumes. */
    std::vector<std::string> outside_files() {
        std::vector<std::string> files;
        for (auto& e : fsys::recursive_directory_iterator(tmp.path())) {
            std::string rel = e.path().lexically_relative(tmp.path()).string();
            if (rel.rfind("ext", 0) == 0 || rel.rfind("bkp", 0) == 0)
                continue;
            if (!fsys::is_regular_file(e.symlink_status()))
                continue;
            files.push_back(rel + "=" + read_host_file(e.path().string()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(FatFsHostTest, HostilePathsStayInside) {
    const std::vector<std::string> before = outside_files();
    struct Case {
        const char* path;
        FRESULT open_write; /* f_open with FA_WRITE | FA_CREATE_ALWAYS */
    } cases[] = {
        {"1:/../top-secret", FR_INVALID_NAME},
        {"1:/../outside/secret", FR_INVALID_NAME},
        {"1:/a/../../top-secret", FR_INVALID_NAME},
        {"1:\\..\\top-secret", FR_INVALID_NAME},
        {"1:/..../top-secret", FR_INVALID_NAME},
        {"1:/. ./top-secret", FR_INVALID_NAME},
        {"1:../top-secret", FR_INVALID_NAME},
        {"1:/./top-secret", FR_INVALID_NAME},
        {"1:/tmp/../../x", FR_INVALID_NAME},
        {"1://tmp/zolt", FR_NO_PATH}, /* host absolute paths are names inside */
        {"1:/etc/passwd", FR_NO_PATH},
        {"1:/:index", FR_INVALID_NAME}, /* the bookkeeping files are out of reach */
        {"1:/x:/top-secret", FR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path, FA_WRITE | FA_CREATE_ALWAYS), c.open_write) << c.path;
        EXPECT_NE(f_open(&f, c.path, FA_READ), FR_OK) << c.path;
        EXPECT_NE(f_unlink(c.path), FR_OK) << c.path;
        EXPECT_NE(f_mkdir(c.path), FR_OK) << c.path;
        DIR d;
        EXPECT_NE(f_opendir(&d, c.path), FR_OK) << c.path;
    }
    /* a NUL ends the path: what follows it is never seen */
    const char with_nul[] = "1:/plain\0/../../top-secret";
    FIL f;
    ASSERT_EQ(f_open(&f, with_nul, FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    f_close(&f);
    EXPECT_TRUE(fsys::is_regular_file(tmp / "ext/plain"));
    EXPECT_EQ(outside_files(), before);
}

TEST_F(FatFsHostTest, PlantedLinksAreNeverFollowed) {
    fsys::create_directory_symlink(tmp / "outside", tmp / "ext/dirlink");
    fsys::create_symlink(tmp / "outside/secret", tmp / "ext/filelink");
    fsys::create_symlink("../../top-secret", tmp / "ext/rellink");
    ASSERT_EQ(mkfifo((tmp / "ext/fifo").c_str(), 0644), 0);
    const std::vector<std::string> before = outside_files();

    FIL f;
    DIR d;
    EXPECT_EQ(f_open(&f, "1:/dirlink/secret", FA_READ), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "1:/dirlink/new", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "1:/dirlink"), FR_NO_PATH);
    EXPECT_EQ(f_mkdir("1:/dirlink/sub"), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "1:/FileLink", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_stat("1:/filelink", nullptr), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "1:/filelink", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/rellink", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/fifo", FA_READ), FR_NO_FILE); /* and does not hang */
    EXPECT_EQ(f_unlink("1:/filelink"), FR_NO_FILE);
    EXPECT_EQ(f_mkdir("1:/dirlink"), FR_DENIED);
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});
    EXPECT_EQ(outside_files(), before);

    /* a link whose name differs only in case does not hide a file made beside it */
    fsys::create_symlink(tmp / "outside/secret", tmp / "ext/Twin");
    put("1:/twin", "mine");
    EXPECT_EQ(list("1:/"), std::vector<std::string>{"twin"});
    EXPECT_EQ(get("1:/TWIN"), "mine");
    EXPECT_EQ(f_unlink("1:/twin"), FR_OK);
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});

    /* a folder holding only planted things is not removed with them */
    ASSERT_EQ(f_mkdir("1:/box"), FR_OK);
    fsys::create_symlink(tmp / "outside", tmp / "ext/box/link");
    EXPECT_EQ(list("1:/box"), std::vector<std::string>{});
    EXPECT_EQ(f_unlink("1:/box"), FR_DENIED);

    /* swapping a folder for a link after it was opened does not lead out either */
    ASSERT_EQ(f_mkdir("1:/swap"), FR_OK);
    ASSERT_EQ(f_opendir(&d, "1:/swap"), FR_OK);
    fsys::remove(tmp / "ext/swap");
    fsys::create_directory_symlink(tmp / "outside", tmp / "ext/swap");
    FILINFO fi;
    EXPECT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "");
    f_closedir(&d);
    EXPECT_EQ(f_open(&f, "1:/swap/secret", FA_READ), FR_NO_PATH);

    /* a format wipes the links themselves, never what they point at */
    ASSERT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_OK);
    EXPECT_TRUE(fsys::is_empty(tmp / "ext"));
    EXPECT_EQ(outside_files(), before);
}

TEST_F(FatFsHostTest, PlantedHardLinksAreReadOnly) {
    fsys::create_hard_link(tmp / "outside/secret", tmp / "ext/hard");
    FILINFO fi;
    ASSERT_EQ(f_stat("1:/hard", &fi), FR_OK);
    EXPECT_TRUE(fi.fattrib & AM_RDO);
    FIL f;
    EXPECT_EQ(f_open(&f, "1:/hard", FA_WRITE), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/hard", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/hard", FA_WRITE | FA_OPEN_APPEND), FR_DENIED);
    EXPECT_EQ(read_host_file(tmp / "outside/secret"), "secret");

    /* a file swapped for a link after the lookup is refused at the open */
    put("1:/swapped", "mine");
    ASSERT_EQ(f_open(&f, "1:/swapped", FA_READ), FR_OK);
    f_close(&f);
    fsys::remove(tmp / "ext/swapped");
    fsys::create_hard_link(tmp / "outside/secret", tmp / "ext/swapped");
    EXPECT_EQ(f_open(&f, "1:/swapped", FA_READ | FA_WRITE), FR_DENIED);
    EXPECT_EQ(read_host_file(tmp / "outside/secret"), "secret");
}

TEST_F(FatFsHostTest, FilesPlantedFromOutsideAreAdopted) {
    put("1:/first", "1");
    fsys::create_directories(tmp / "ext/www/css");
    write_host_file(tmp / "ext/www/index.html", std::string(3000, 'h'));
    write_host_file(tmp / "ext/www/css/a.css", "a");
    write_host_file(tmp / "ext/b-planted", "b");
    write_host_file(tmp / "ext/a-planted", "a");
    write_host_file(tmp / "ext/bad:name", "x"); /* FAT cannot name these: unseen */
    write_host_file(tmp / "ext/trailing.", "x");
    write_host_file(tmp / "ext/A-PLANTED", "dup"); /* a case twin: one of them is seen */
    DWORD free_before = free_clusters("1:/");

    /* newcomers follow the known entries, in name order, and keep that place */
    EXPECT_EQ(list("1:/"), (std::vector<std::string>{"first", "A-PLANTED", "b-planted", "www/"}));
    put("1:/last", "2");
    EXPECT_EQ(
        list("1:/"), (std::vector<std::string>{"first", "A-PLANTED", "b-planted", "www/", "last"})
    );
    EXPECT_EQ(get("1:/WWW/Index.HTML"), std::string(3000, 'h'));
    EXPECT_EQ(get("1:/www/css/a.css"), "a");

    /* they are counted at the next mount */
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    ASSERT_EQ(fs1.csize, 8); /* 4 KiB: every planted file takes one cluster */
    /* 2 folders, 7 files (the unseen ones take space all the same) and "last" */
    EXPECT_EQ(free_clusters("1:/"), free_before - 10);
}

TEST_F(FatFsHostTest, AFilePlantedAfterALookupIsFoundAtOnce) {
    put("1:/known", "k");
    EXPECT_EQ(get("1:/planted"), "<missing>");
    write_host_file(tmp / "ext/planted", "p");
    EXPECT_EQ(get("1:/planted"), "p");
    EXPECT_EQ(list("1:/"), (std::vector<std::string>{"known", "planted"}));
}

TEST_F(FatFsHostTest, CreationOrderOfAManyTimesChangedFolderOutlivesARemount) {
    /* Enough entries come and go that the bookkeeping is written afresh on the way. */
    std::vector<std::string> expected;
    for (int i = 0; i < 300; i++) {
        const std::string name = "1:/f" + std::to_string(299 - i);
        put(name.c_str(), "x");
        if (i % 3 == 0) {
            ASSERT_EQ(f_unlink(name.c_str()), FR_OK);
        } else {
            expected.push_back("f" + std::to_string(299 - i));
        }
    }
    put("1:/F3", "again"); /* an existing name keeps its place */
    EXPECT_EQ(list("1:/"), expected);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(list("1:/"), expected);
    put("1:/new", "n");
    expected.push_back("new");
    EXPECT_EQ(list("1:/"), expected);
}

} // namespace
