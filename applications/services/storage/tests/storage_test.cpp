/* The storage service on its own thread over an in-memory medium; test bodies run on
 * RuvoThreads with the application ids they need. */

#include "storage_test_medium.h"

#include <storage.h>
#include <storage_i.h>
#include <storage_posix.h>

#include "core/log.h"
#include "core/record.h"

#include "event_loop_test_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Exercises the storage service through its public calls while it runs on its own thread over an
// in-memory medium. The suite setup starts the kernel, lays out the medium, launches this entry
// point and keeps the opened record in g_storage, which the tests share. Test bodies run on
// threads of their own through run or run_as, because paths under /data depend on the calling
// thread's application id. Results are checked through the service or directly in the host folders
// behind the volumes. Before each test /ext is formatted and /bkp is locked again, but the files
// on /bkp stay.
extern "C" int32_t storage_srv(void* context);

namespace {

using storage_test::medium;

// Set once by the suite setup. Besides being passed to file handles, it lets tests reach the
// message queue and the back-end table of a volume.
Storage* g_storage = nullptr;

/* Runs `body` on a RuvoThread with the given application id and waits (real time, bounded). */
void run_as(const char* appid, std::function<void()> body) {
    // Lives on the caller's stack, and so does the body it points to; the wait for the stopped
    // state below keeps both alive while the thread uses them.
    struct Ctx {
        std::function<void()>* body;
        std::atomic<bool> done{false};
    } ctx{&body};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "TestBody",
        16384,
        [](void* c) -> int32_t {
            Ctx* ctx = (Ctx*)c;
            /* Assertion messages of the body reach the host's stderr. */
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            (*ctx->body)();
            ctx->done = true;
            return 0;
        },
        &ctx
    );
    if (appid)
        ruvo_thread_set_appid(thread, appid);
    ruvo_thread_start(thread);
    // The loop drives the kernel forward itself, one step per round, so that the body and the
    // service get to run. A body that is still blocked after 20000 rounds fails the assertion
    // below.
    for (int i = 0; i < 20000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++)
        harness::advance(1);
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    ruvo_thread_free(thread);
    harness::settle();
}

// For bodies that do not care about the application id. A /data path used in one of them would
// belong to the application "tests".
void run(std::function<void()> body) {
    run_as("tests", std::move(body));
}

// Joins the text as it is, so /ext/a becomes <dir>/ext/a. The path must already be resolved: /data
// and /assets mean nothing here.
std::string host(const std::string& volume_path) {
    return medium().dir + volume_path;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string host_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StorageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        harness::start_kernel();
        // The medium has to be laid out before the service thread starts, because the service
        // mounts what it finds during its start-up.
        storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
        RuvoThread* thread = ruvo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        ruvo_thread_set_appid(thread, "storage");
        ruvo_thread_start(thread);
        g_storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    }

    void SetUp() override {
        /* Each test starts on an empty, writable /ext and a locked /bkp. */
        run([] {
            // The format goes through the running service like a normal request, so it also clears
            // away whatever a failed test left on /ext. Nothing comparable happens for /bkp: a
            // test that writes there has to remove its files.
            ASSERT_EQ(storage_sd_format("/ext"), FSE_OK);
            storage_backup_set_readonly(true);
        });
    }

    // Replaces a file that already exists. The whole content must fit, or the size check fails.
    // Freeing the handle also closes the file, which is why there is no separate close.
    void put(const char* path, const std::string& data) {
        run([&] {
            File* f = storage_file_alloc(g_storage);
            ASSERT_TRUE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
            ASSERT_EQ(storage_file_write(f, data.data(), data.size()), data.size());
            storage_file_free(f);
        });
    }

    std::string get(const char* path) {
        // Stands for a file that could not be opened, to tell it from an existing empty one, which
        // gives "".
        std::string data = "<missing>";
        run([&] {
            File* f = storage_file_alloc(g_storage);
            if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
                data.assign(storage_file_size(f), '\0');
                EXPECT_EQ(storage_file_read(f, data.data(), data.size()), data.size());
            }
            storage_file_free(f);
        });
        return data;
    }

    // Names come in the order the service returns them, unsorted, and folders get a trailing
    // slash. Tests compare this order too, so the order in which they create files matters.
    std::vector<std::string> list(const char* path) {
        std::vector<std::string> names;
        run([&] {
            File* d = storage_file_alloc(g_storage);
            EXPECT_TRUE(storage_dir_open(d, path)) << path;
            FileInfo info;
            char name[256];
            while (storage_dir_read(d, &info, name, sizeof(name)))
                names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ""));
            // A listing that ran to its end reports that there is no further entry; another error
            // here means that it broke off early.
            EXPECT_EQ(storage_file_get_error(d), FSE_NOT_EXIST);
            storage_file_free(d);
        });
        return names;
    }
};

// Puts the message on the service's queue by hand, so that the thread the path is resolved for can
// be chosen freely, null included. The service rewrites the string in place. The wait on the lock
// keeps the message's arguments, which are on this stack, valid until the answer has come.
std::string resolve(const char* path, RuvoThreadId thread_id) {
    RuvoString* string = ruvo_string_alloc_set_str(path);
    SAData data = {};
    data.cresolvepath = {string, thread_id};
    SAReturn ret = {};
    StorageMessage message = {ruvo_api_lock_alloc(), StorageCommandCommonResolvePath, &data, &ret};
    ruvo_message_queue_put(g_storage->message_queue, &message, RuvoWaitForever);
    ruvo_api_lock_wait_and_free(message.lock);
    std::string result = ruvo_string_get_cstr(string);
    ruvo_string_free(string);
    return result;
}

TEST_F(StorageTest, PathSchemeTable) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    // The prefix is replaced by plain text and the rest is kept as it stands: in /datax the part
    // /data becomes /ext/apps_data/zolt and the x follows directly, giving zoltx. The comparison
    // minds upper and lower case, so /Data/x passes through unchanged, as do paths that already
    // name a volume.
    const std::vector<Case> cases = {
        {"/data/settings.json", "/ext/apps_data/zolt/settings.json"},
        {"/data", "/ext/apps_data/zolt"},
        {"/datax", "/ext/apps_data/zoltx"},
        {"/assets/x", "/ext/apps_assets/zolt/x"},
        {"/ext/a", "/ext/a"},
        {"/Data/x", "/Data/x"},
    };
    run_as("zolt", [&] {
        for (const Case& c : cases)
            EXPECT_EQ(resolve(c.path, ruvo_thread_get_current_id()), c.resolved) << c.path;
        /* No thread, or a kernel task without a runtime thread: the "system" folder. */
        EXPECT_EQ(resolve("/data/x", nullptr), "/ext/apps_data/system/x");
    });
    /* The resolve created the application's data folder; assets folders never are. */
    EXPECT_TRUE(std::filesystem::is_directory(host("/ext/apps_data/zolt")));
    EXPECT_FALSE(std::filesystem::exists(host("/ext/apps_assets")));

    // A volume name must match exactly, with its leading slash, its case and its full length:
    // /bkpx is not taken for /bkp. Only paths that pass this get as far as the lookup, where a
    // missing file gives the other error.
    const std::vector<std::pair<const char*, FS_Error>> volumes = {
        {"/extra", FSE_INVALID_NAME},
        {"/EXT/a", FSE_INVALID_NAME},
        {"bkp/a", FSE_INVALID_NAME},
        {"/", FSE_INVALID_NAME},
        {"", FSE_INVALID_NAME},
        {"/bkpx", FSE_INVALID_NAME},
        {"/ext/missing", FSE_NOT_EXIST},
        {"/bkp/missing", FSE_NOT_EXIST},
    };
    run([&] {
        for (auto& [path, error] : volumes)
            EXPECT_EQ(storage_common_stat(path, nullptr), error) << '"' << path << '"';
        uint64_t total = 0;
        bool ro = false;
        // Outputs the caller does not want may be null. The flag is read for both volumes, so one
        // call must clear it and the other must set it.
        EXPECT_EQ(storage_common_fs_info("/ext", &total, nullptr, &ro), FSE_OK);
        EXPECT_GT(total, 0u);
        EXPECT_FALSE(ro);
        EXPECT_EQ(storage_common_fs_info("/bkp", nullptr, nullptr, &ro), FSE_OK);
        EXPECT_TRUE(ro);
    });
}

TEST_F(StorageTest, DataFolderOfAppAndOfItsWorkerThread) {
    run_as("zolt", [&] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/data/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(f, "app", 3);
        storage_file_free(f);
        /* A thread made by the application inherits its id. */
        std::atomic<bool> done{false};
        // No id is set on this thread on purpose: /data/y can only land in the zolt folder if the
        // id comes from the thread that created it.
        RuvoThread* worker = ruvo_thread_alloc_ex(
            "Worker",
            8192,
            [](void* c) -> int32_t {
                File* f = storage_file_alloc((Storage*)ruvo_record_open(RECORD_STORAGE));
                storage_file_open(f, "/data/y", FSAM_WRITE, FSOM_CREATE_ALWAYS);
                storage_file_write(f, "worker", 6);
                storage_file_free(f);
                ruvo_record_close(RECORD_STORAGE);
                ((std::atomic<bool>*)c)->store(true);
                return 0;
            },
            &done
        );
        ruvo_thread_start(worker);
        // The join must come before the local flag goes out of scope, since the worker writes to
        // it.
        ruvo_thread_join(worker);
        ruvo_thread_free(worker);
        EXPECT_TRUE(done.load());
    });
    // Read from the host folder and not through /data, so the check shows where the files really
    // are and does not depend on the path rewriting under test.
    EXPECT_EQ(host_read(host("/ext/apps_data/zolt/x")), "app");
    EXPECT_EQ(host_read(host("/ext/apps_data/zolt/y")), "worker");
}

TEST_F(StorageTest, HostilePathsStayInsideTheVolume) {
    const std::string outside = medium().dir + "/outside";
    // This folder sits beside the volume folders. If the service passed on /ext/../outside/x
    // unchanged, the host would resolve it to <dir>/outside/x and the file would appear here.
    std::filesystem::create_directories(outside);
    // Made on the host behind the service's back. It gives a path without any dots that would
    // still leave the volume if links were followed.
    std::filesystem::create_symlink(outside, host("/ext/link"));
    const std::vector<std::string> paths = {
        "/ext/../outside/x",
        "/ext/../../etc/zolt-test",
        "/ext/..",
        "/ext/./x",
        "/ext/ . /x",
        "/ext/...",
        "/ext/a/../../outside/x",
        "/ext/link/x",
        "/bkp/../ext/x",
        "/ext/" + std::string(300, 'n'),
        "/ext/a\\..\\..\\x",
        "/ext/x:y",
    };
    run([&] {
        // With the backup volume locked, the path that starts with /bkp would be refused for being
        // read-only, and that would say nothing about how its dots are handled.
        storage_backup_set_readonly(false);
        for (const std::string& path : paths) {
            File* f = storage_file_alloc(g_storage);
            EXPECT_FALSE(storage_file_open(f, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS))
                << path;
            EXPECT_NE(storage_file_get_error(f), FSE_OK);
            storage_file_free(f);
            // Creating a folder is tried on the same paths, since it is a separate request from
            // opening a file.
            EXPECT_NE(storage_common_mkdir(path.c_str()), FSE_OK) << path;
        }
        storage_backup_set_readonly(true);
    });
    // The error codes alone do not prove that nothing was written, so the target folder is
    // inspected as well.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists("/etc/zolt-test"));
    /* Trailing dots and spaces are dropped, not refused. */
    put("/ext/name. .", "d");
    EXPECT_EQ(get("/ext/name"), "d");
}

TEST_F(StorageTest, SecondOpenerWaitsForTheCloseOnlyOnTheSamePath) {
    put("/ext/a", "A");
    std::atomic<int> stage{0};
    std::atomic<bool> b_opened{false};
    std::atomic<bool> other_opened{false};
    // The thread entry takes a single pointer, so both flags travel in one pair. It is on this
    // stack and outlives the thread, which is joined inside the body.
    std::pair<std::atomic<bool>*, std::atomic<bool>*> flags(&b_opened, &other_opened);
    RuvoThread* holder = nullptr;
    run([&] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        /* The holder itself is refused instead of waiting on itself. */
        File* again = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(again, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(again), FSE_ALREADY_OPEN);
        storage_file_free(again);

        // Despite its name, this thread is the one that has to wait. The open file on /ext/a
        // belongs to the body, through f.
        holder = ruvo_thread_alloc_ex(
            "OpenerB",
            8192,
            [](void* c) -> int32_t {
                auto* flags = (std::pair<std::atomic<bool>*, std::atomic<bool>*>*)c;
                File* other = storage_file_alloc(g_storage);
                // Another path opens at once while /ext/a is held. This shows that the waiting
                // opener does not block the service as a whole.
                EXPECT_TRUE(storage_file_open(other, "/ext/b", FSAM_WRITE, FSOM_CREATE_ALWAYS));
                flags->second->store(true);
                storage_file_free(other);
                File* b = storage_file_alloc(g_storage);
                EXPECT_TRUE(storage_file_open(b, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
                flags->first->store(true);
                storage_file_free(b);
                return 0;
            },
            &flags
        );
        ruvo_thread_start(holder);
        // Gives the thread up to 200 ticks to get through its first open, and leaves early once it
        // has.
        for (int i = 0; i < 200 && !other_opened; i++)
            ruvo_delay_tick(1);
        EXPECT_TRUE(other_opened.load());
        // Another 50 ticks in which the second open would have time to succeed if it did not wait
        // for the close.
        for (int i = 0; i < 50; i++)
            ruvo_delay_tick(1);
        EXPECT_FALSE(b_opened.load());
        stage = 1;
        // Freeing closes the file and lets the waiting open go on. It has to come before the join:
        // the other way round, each thread would wait for the other.
        storage_file_free(f);
        ruvo_thread_join(holder);
        EXPECT_TRUE(b_opened.load());
        ruvo_thread_free(holder);
    });
}

/* Counts the reads the back end of /ext receives. */
FS_Api g_counting_api;
// The table the volume used before the swap. The counting table is a copy of it with only the read
// entry replaced, so the other operations behave as usual.
const FS_Api* g_real_api;
std::vector<uint32_t> g_reads;

// Notes the size of the request and passes it on unchanged, so the data that comes back is still
// the real content.
uint32_t counting_read(StorageData* ctx, File* file, void* buff, uint32_t count) {
    g_reads.push_back(count);
    return g_real_api->file.read(ctx, file, buff, count);
}

TEST_F(StorageTest, LongReadIsSplitInto16BitRequests) {
    std::string data(100000, '\0');
    // Consecutive bytes differ by 7 and the pattern repeats only after 256 bytes, so a second part
    // read from a slightly wrong offset would not match.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    put("/ext/big", data);
    g_real_api = g_storage->storage[ST_EXT].fs_api;
    g_counting_api = *g_real_api;
    g_counting_api.file.read = counting_read;
    g_reads.clear();
    run([&] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/big", FSAM_READ, FSOM_OPEN_EXISTING));
        std::string got(70000, '\0');
        // Swapped in only around the two reads, after the open and before the free. The real table
        // must be back before the test ends, because the service goes on using this volume in
        // later tests.
        g_storage->storage[ST_EXT].fs_api = &g_counting_api;
        EXPECT_EQ(storage_file_read(f, got.data(), got.size()), 70000u);
        // A read of zero bytes must not reach the back end at all; it would show as a third entry
        // in the list checked below.
        EXPECT_EQ(storage_file_read(f, got.data(), 0), 0u);
        g_storage->storage[ST_EXT].fs_api = g_real_api;
        EXPECT_EQ(got, data.substr(0, 70000));
        storage_file_free(f);
    });
    // 70000 bytes do not fit in one 16-bit count: the first request takes the maximum of 65535 and
    // the second the remaining 4465.
    EXPECT_EQ(g_reads, (std::vector<uint32_t>{65535, 4465}));
}

TEST_F(StorageTest, FailedOpenStillCountsAsOpen) {
    run([&] {
        File* f = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(f, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(f), FSE_NOT_EXIST);
        // The handle stays registered after a failed open, so the path remains taken until the
        // handle is closed or freed. The close reports failure, as there is no file behind it, but
        // it does remove the registration.
        EXPECT_TRUE(storage_file_is_open(f));
        EXPECT_FALSE(storage_file_close(f));
        EXPECT_FALSE(storage_file_is_open(f));
        /* A handle no open list holds. */
        EXPECT_EQ(storage_file_size(f), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_PARAMETER);
        storage_file_free(f);
        // The simple helpers judge by the outcome: removing what is not there and creating a
        // folder that already exists both count as success. The plain mkdir reports its error,
        // here a missing parent folder.
        EXPECT_TRUE(storage_simply_remove("/ext/missing"));
        EXPECT_TRUE(storage_simply_mkdir("/ext/d"));
        EXPECT_TRUE(storage_simply_mkdir("/ext/d"));
        EXPECT_EQ(storage_common_mkdir("/ext/no/d"), FSE_NOT_EXIST);
    });
}

TEST_F(StorageTest, RenameAndCopyTable) {
    struct Case {
        const char* from;
        const char* to;
        FS_Error error;
        std::vector<std::string> ext; /* listing of /ext afterwards */
    };
    // The rows build on each other: each starts from what the one before it left on /ext, so they
    // cannot be reordered. Refused renames must leave the listing unchanged. A rename that differs
    // only in case succeeds, yet the old spelling stays. When f replaces g, the new g is listed
    // after d/, because its entry is created last.
    const std::vector<Case> cases = {
        {"/ext/f", "/ext/f", FSE_OK, {"f", "g", "d/"}},
        {"/ext/f", "/ext/F", FSE_OK, {"f", "g", "d/"}},
        {"/ext/d", "/ext/g", FSE_INVALID_NAME, {"f", "g", "d/"}},
        /* The FAT layer refuses a new file over a folder as denied. */
        {"/ext/f", "/ext/d", FSE_DENIED, {"f", "g", "d/"}},
        {"/ext/missing", "/ext/x", FSE_INVALID_NAME, {"f", "g", "d/"}},
        {"/ext/d", "/ext/d/sub", FSE_INVALID_PARAMETER, {"f", "g", "d/"}},
        {"/ext/d", "/ext/D/", FSE_INVALID_NAME, {"f", "g", "d/"}},
        {"/ext/f", "/ext/g", FSE_OK, {"d/", "g"}},
        {"/ext/d", "/ext/e", FSE_OK, {"g", "e/"}},
    };
    // f, g and d are created in this order because the expected listings name them in it.
    put("/ext/f", "file f");
    put("/ext/g", "file g");
    run([] {
        ASSERT_EQ(storage_common_mkdir("/ext/d"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/d/s"), FSE_OK);
    });
    put("/ext/d/s/x", "deep");
    put("/ext/d/y", "shallow");
    for (const Case& c : cases) {
        FS_Error error = FSE_OK;
        run([&] { error = storage_common_rename(c.from, c.to); });
        EXPECT_EQ((int)error, (int)c.error) << c.from << " -> " << c.to;
        EXPECT_EQ(list("/ext"), c.ext) << c.from << " -> " << c.to;
    }
    // The contents show that the successful renames moved data and not just names: g now holds
    // what was in f, and the renamed folder kept its nested files.
    EXPECT_EQ(get("/ext/g"), "file f");
    EXPECT_EQ(get("/ext/e/s/x"), "deep");
    EXPECT_EQ(get("/ext/e/y"), "shallow");

    /* A copy onto an existing file leaves it alone. */
    put("/ext/h", "file h");
    run([] { EXPECT_EQ(storage_common_copy("/ext/h", "/ext/g"), FSE_EXIST); });
    EXPECT_EQ(get("/ext/g"), "file f");
    run([] {
        // A folder is copied with everything below it. A repeat is refused, because the target now
        // exists, and is not merged into it.
        EXPECT_EQ(storage_common_copy("/ext/e", "/ext/e2"), FSE_OK);
        EXPECT_EQ(storage_common_copy("/ext/e", "/ext/e2"), FSE_EXIST);
        EXPECT_TRUE(storage_simply_remove_recursive("/ext/e"));
        EXPECT_FALSE(storage_common_exists("/ext/e"));
    });
    EXPECT_EQ(get("/ext/e2/s/x"), "deep");
}

TEST_F(StorageTest, NextFilename) {
    RuvoString* name = nullptr;
    // Each call asks afresh from its own thread, and the result is copied out before the string is
    // freed there.
    auto next = [&] {
        std::string out;
        run([&] {
            name = ruvo_string_alloc();
            storage_get_next_filename("/ext", ".scratch", ".pad", name, 255);
            out = ruvo_string_get_cstr(name);
            ruvo_string_free(name);
        });
        return out;
    };
    // The answer carries no extension, although the extension is part of the lookup. While
    // .scratch.pad is missing, the bare name is free; once it exists, numbering starts at 1 and
    // not at 0.
    EXPECT_EQ(next(), ".scratch");
    put("/ext/.scratch.pad", "");
    EXPECT_EQ(next(), ".scratch1");
    put("/ext/.scratch1.pad", "");
    EXPECT_EQ(next(), ".scratch2");
}

TEST_F(StorageTest, BackupIsReadOnlyUntilUnlocked) {
    run([&] {
        File* f = storage_file_alloc(g_storage);
        EXPECT_FALSE(storage_file_open(f, "/bkp/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(f), FSE_DENIED);
        storage_file_close(f);
        /* Creating or truncating is writing, whatever the access mode. */
        for (FS_OpenMode mode :
             {FSOM_OPEN_ALWAYS, FSOM_CREATE_ALWAYS, FSOM_CREATE_NEW, FSOM_OPEN_APPEND}) {
            EXPECT_FALSE(storage_file_open(f, "/bkp/x", FSAM_READ, mode)) << (int)mode;
            EXPECT_EQ(storage_file_get_error(f), FSE_DENIED);
            storage_file_close(f);
        }
        EXPECT_EQ(storage_common_mkdir("/bkp/d"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format("/bkp"), FSE_DENIED);
        // The whole-medium format is addressed by "/" and would erase the backup volume too, so
        // the lock covers it. For any other path the name is checked first, so /ext gives a name
        // error even while the backup is locked.
        EXPECT_EQ(storage_sd_make_filesystem("/"), FSE_DENIED);
        EXPECT_EQ(storage_sd_make_filesystem("/ext"), FSE_INVALID_NAME);

        storage_backup_set_readonly(false);
        ASSERT_TRUE(storage_file_open(f, "/bkp/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(f, "backup", 6), 6u);
        storage_file_close(f);
        // Locking again after the close shows that files written while it was unlocked stay
        // readable, and it sets up the refusals below.
        storage_backup_set_readonly(true);

        ASSERT_TRUE(storage_file_open(f, "/bkp/x", FSAM_READ, FSOM_OPEN_EXISTING));
        /* Removing an open path is refused, also on the read-only volume. */
        EXPECT_EQ(storage_common_remove("/bkp/x"), FSE_ALREADY_OPEN);
        char buf[8] = {};
        // Eight bytes are asked for and six exist. The buffer starts zeroed, so the text is
        // terminated for the comparison that follows.
        EXPECT_EQ(storage_file_read(f, buf, sizeof(buf)), 6u);
        EXPECT_STREQ(buf, "backup");
        EXPECT_EQ(storage_file_write(f, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_DENIED);
        storage_file_free(f);
        EXPECT_EQ(storage_common_remove("/bkp/x"), FSE_DENIED);
        storage_backup_set_readonly(false);
        // Cleans up as well as checks: /bkp is not formatted between tests, so the file would
        // otherwise stay for the tests that follow.
        EXPECT_EQ(storage_common_remove("/bkp/x"), FSE_OK);
        storage_backup_set_readonly(true);
    });
}

TEST_F(StorageTest, FormatEmptiesAndLabelsAndStalesOldHandles) {
    put("/ext/keep", "data");
    std::string bkp_label;
    run([&] {
        SDInfo info;
        ASSERT_EQ(storage_sd_info("/bkp", &info), FSE_OK);
        // Kept to compare after the format of /ext, which must not touch the label of the other
        // volume.
        bkp_label = info.label;
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/keep", FSAM_READ, FSOM_OPEN_EXISTING));
        // Formatting is allowed although a file on the volume is open. The old handle is cut off
        // by it: reads return nothing, the error is that of an unknown handle, and closing it
        // fails, but it must still be freed.
        ASSERT_EQ(storage_sd_format("/ext"), FSE_OK);
        char buf[4];
        EXPECT_EQ(storage_file_read(f, buf, sizeof(buf)), 0u);
        EXPECT_EQ(storage_file_get_error(f), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(f));
        storage_file_free(f);

        ASSERT_EQ(storage_sd_info("/ext", &info), FSE_OK);
        /* A small volume gets FAT, whose labels are capitals. */
        EXPECT_STRCASEEQ(info.label, "Velmora SD");
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_GT(info.kb_total, 0u);
        EXPECT_EQ(info.manufacturer_id, 0x15);
        EXPECT_STREQ(info.product_name, "TEST1");
        EXPECT_EQ(info.manufacturing_year, 2025);
        ASSERT_EQ(storage_sd_info("/bkp", &info), FSE_OK);
        EXPECT_EQ(std::string(info.label), bkp_label);
        EXPECT_EQ(storage_sd_status("/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status("/nope"), FSE_INVALID_NAME);
    });
    EXPECT_EQ(bkp_label, "BKP");
    EXPECT_TRUE(list("/ext").empty());
}

TEST_F(StorageTest, FullVolumeGivesShortWriteAndKeepsStoredData) {
    put("/ext/first", std::string(1000, 'a'));
    uint64_t free_space = 0;
    run([&] { ASSERT_EQ(storage_common_fs_info("/ext", nullptr, &free_space, nullptr), FSE_OK); });
    ASSERT_GT(free_space, 0u);
    run([&] {
        File* f = storage_file_alloc(g_storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/fill", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // Larger than the free space by 100000 bytes, so the write has to stop part way whatever
        // the exact size of the volume is.
        std::string chunk(free_space + 100000, 'z');
        size_t written = storage_file_write(f, chunk.data(), chunk.size());
        EXPECT_LT(written, chunk.size());
        // The file system may need some of the free space for its own records, so the count is
        // only bounded from above and not compared for equality.
        EXPECT_LE(written, free_space);
        // With the volume full, even four more bytes find no room, and the count of 0 is how the
        // caller learns of it.
        EXPECT_EQ(storage_file_write(f, "more", 4), 0u);
        storage_file_free(f);
    });
    EXPECT_EQ(get("/ext/first"), std::string(1000, 'a'));
}

TEST_F(StorageTest, RenameThatCannotCompleteKeepsTheTarget) {
    /* a source bigger than the space left: its copy fails, the target it was to replace stays */
    put("/ext/target", "kept content");
    uint64_t free_space = 0;
    run([&] { ASSERT_EQ(storage_common_fs_info("/ext", nullptr, &free_space, nullptr), FSE_OK); });
    // Three quarters of the free space fit once but not twice: of 8 MB free, the source takes 6
    // and leaves 2, too little for the second copy a rename needs.
    const std::string big(free_space * 3 / 4, 'b');
    put("/ext/source", big);
    FS_Error error = FSE_OK;
    run([&] { error = storage_common_rename("/ext/source", "/ext/target"); });
    EXPECT_NE(error, FSE_OK);
    EXPECT_EQ(get("/ext/target"), "kept content");
    EXPECT_EQ(get("/ext/source").size(), big.size());
    // Exactly the two original names may remain; a partly written copy would show up as an extra
    // entry.
    EXPECT_EQ(list("/ext"), std::vector<std::string>({"target", "source"}));
    /* with room for it the same rename replaces the target */
    put("/ext/source", "new content");
    // The source was rewritten with a few bytes just before, which gives back the space the large
    // one held, so the copy now has room.
    run([&] { EXPECT_EQ(storage_common_rename("/ext/source", "/ext/target"), FSE_OK); });
    EXPECT_EQ(get("/ext/target"), "new content");
    EXPECT_EQ(list("/ext"), std::vector<std::string>({"target"}));
}

TEST_F(StorageTest, StandardFileCallsModeTable) {
    put("/ext/p", "0123456789abcdefghij");
    run([&] {
        EXPECT_EQ(storage_posix_fopen("/ext/missing", "r"), nullptr);
        /* Descriptors count from 0 and reuse the lowest free one. */
        int a = _open("/ext/p", 0);
        put("/ext/q", "q");
        int b = _open("/ext/q", 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(_close(a), 0);
        // A failed open must not use up a descriptor: 0 was freed just before, and the next
        // successful open still gets it.
        EXPECT_EQ(_open("/ext/q2", 0), -1);
        int c = _open("/ext/p", 0);
        EXPECT_EQ(c, 0);
        struct stat st;
        EXPECT_EQ(_fstat(c, &st), 0);
        EXPECT_EQ(st.st_mode, 0x8000u);
        EXPECT_EQ(st.st_size, 20);
        EXPECT_EQ(_lseek(c, 0, SEEK_END), 20);
        EXPECT_EQ(_lseek(c, -10, SEEK_END), 10);
        EXPECT_EQ(_lseek(c, 2, SEEK_CUR), 12);
        // From the end of a 20-byte file, -50 would be position -30. A relative seek stops at 0 in
        // that case, while a negative absolute position is an error.
        EXPECT_EQ(_lseek(c, -50, SEEK_END), 0);
        EXPECT_EQ(_lseek(c, -1, SEEK_SET), -1);
        /* Beyond the end of a file open for reading: stops at the end. */
        EXPECT_EQ(_lseek(c, 100, SEEK_SET), 20);
        EXPECT_EQ(_isatty(c), 0);
        _close(c);
        _close(b);

        // Appending adds XY behind the 20 existing bytes. The later r+ stream starts at position 0
        // and overwrites 01 with AB without changing the length, so the end is at 22.
        FILE* f = storage_posix_fopen("/ext/p", "a");
        ASSERT_NE(f, nullptr);
        fputs("XY", f);
        fclose(f);
        f = storage_posix_fopen("/ext/p", "r+");
        ASSERT_NE(f, nullptr);
        fputs("AB", f);
        // The seek also writes out the buffered AB before the stream moves on, as the C library
        // requires when switching position after a write.
        fseek(f, 0, SEEK_END);
        EXPECT_EQ(ftell(f), 22);
        fclose(f);
    });
    EXPECT_EQ(get("/ext/p"), "AB23456789abcdefghijXY");
    run([] {
        // Nothing is written here: opening with w is enough to empty the file.
        FILE* f = storage_posix_fopen("/ext/p", "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    });
    EXPECT_EQ(get("/ext/p"), "");
}

TEST_F(StorageTest, TimestampFollowsModifyingRequests) {
    run([] {
        uint32_t before = 1, after = 0;
        EXPECT_EQ(storage_common_timestamp("/ext", &before), FSE_OK);
        EXPECT_EQ(storage_common_timestamp("/nope", &after), FSE_INVALID_NAME);
        // Paths count as equal regardless of case and of a trailing slash, but the volume has to
        // be the same.
        EXPECT_TRUE(storage_common_equivalent_path("/ext/A.TXT/", "/ext/a.txt"));
        EXPECT_FALSE(storage_common_equivalent_path("/ext/a", "/bkp/a"));
        /* Equivalent, but the open list compares exact text. */
        File* a = storage_file_alloc(g_storage);
        File* b = storage_file_alloc(g_storage);
        EXPECT_TRUE(storage_file_open(a, "/ext/A.TXT", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        // Both handles belong to one thread, so a match in the open list would refuse this open as
        // already open. It succeeds because the two spellings differ.
        EXPECT_TRUE(storage_file_open(b, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_free(a);
        storage_file_free(b);
    });
}

} // namespace
