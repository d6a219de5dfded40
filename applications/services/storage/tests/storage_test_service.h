#pragma once

/* The storage service on its own thread over an in-memory medium, on manual time, for the
 * modules built on the storage API. Bodies run on RuvoThreads. */

#include "storage_test_medium.h"

#include <storage.h>

#include "core/record.h"
#include "core/thread.h"

#include "event_loop_test_harness.h"

#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

extern "C" int32_t storage_srv(void* context);

namespace storage_test {

/* Starts the service once per process; answers it. */
inline Storage* service() {
    static Storage* storage = [] {
        harness::start_kernel();
        medium_prepare(bkp_sectors + 16384);
        RuvoThread* thread = ruvo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        ruvo_thread_set_appid(thread, "storage");
        ruvo_thread_start(thread);
        return (Storage*)ruvo_record_open(RECORD_STORAGE);
    }();
    return storage;
}

inline void run_as(const char* appid, std::function<void()> body) {
    service();
    struct Ctx {
        std::function<void()>* body;
    } ctx{&body};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "TestBody",
        16384,
        [](void* c) -> int32_t {
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            (*((Ctx*)c)->body)();
            return 0;
        },
        &ctx
    );
    if (appid)
        ruvo_thread_set_appid(thread, appid);
    ruvo_thread_start(thread);
    for (int i = 0; i < 20000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++)
        harness::advance(1);
    if (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        ADD_FAILURE() << "test body did not end";
    else
        ruvo_thread_free(thread);
    harness::settle();
}

inline void run(std::function<void()> body) {
    run_as("tests", std::move(body));
}

/* For a fuzz target, which runs a body per input: the bodies run on one thread kept for the
 * process (application "tests", output to the host's stderr), as `run` runs each on a thread of
 * its own. A body that does not end is a hang: the process aborts, so the input is kept. */
inline void run_kept(std::function<void()> body) {
    static harness::KeptThread* thread = [] {
        service();
        return new harness::KeptThread("TestBody", 16384, "tests", [] {
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
        });
    }();
    if (!thread->run(std::move(body)))
        abort();
    harness::settle();
}

/* Host path of a volume path ("/ext/a" -> <medium>/ext/a). */
inline std::string host_path(const std::string& volume_path) {
    return medium().dir + volume_path;
}

inline std::string host_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void host_write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

/* A host command's standard output without its last newlines ("" when it cannot run). */
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

/* The JSON file at `volume_path` as Python reads it, printed back compactly with sorted keys
 * ("" when it is no JSON). */
inline std::string python_view(const std::string& volume_path) {
    return command_output(
        "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
        "sort_keys=True))' " +
        host_path(volume_path) + " 2>/dev/null"
    );
}

/* An empty /ext. */
inline void reset_ext() {
    run([] { ASSERT_EQ(storage_sd_format("/ext"), FSE_OK); });
}

inline void put(const char* path, const std::string& data) {
    run([&] {
        File* f = storage_file_alloc(service());
        ASSERT_TRUE(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
        ASSERT_EQ(storage_file_write(f, data.data(), data.size()), data.size());
        storage_file_free(f);
    });
}

inline std::string get(const char* path) {
    std::string data = "<missing>";
    run([&] {
        File* f = storage_file_alloc(service());
        if (storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            data.assign(storage_file_size(f), '\0');
            EXPECT_EQ(storage_file_read(f, data.data(), data.size()), data.size());
        }
        storage_file_free(f);
    });
    return data;
}

} // namespace storage_test
