// A tar or ".ths" archive from outside unpacked over an in-memory medium: the first byte picks the
// kind, the rest is the archive file. Whatever its entries say (names with "..", links, long
// names, sizes past the end), unpacking ends and writes nothing beside the volumes.
#include "storage_test_service.h"

#include <tar_archive.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

using namespace storage_test;

namespace {

const std::string& outside() {
    static const std::string folder = [] {
        service();
        const std::string dir = medium().dir + "/outside";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

} // namespace

/* The service and the kernel start once and live as long as the process: what they hold at exit
 * is no leak of a run. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    medium_prefer_ram_folder();
    outside();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024)
        return 0;
    const std::string& beside = outside();
    const bool compressed = data[0] & 1;
    const char* archive_path = compressed ? "/ext/in.ths" : "/ext/in.tar";
    host_write(host_path(archive_path), std::string((const char*)data + 1, size - 1));
    run_kept([&] {
        TarArchive* archive = tar_archive_alloc(service());
        if (tar_archive_open(archive, archive_path, tar_archive_get_mode_for_path(archive_path)))
            tar_archive_unpack_to(archive, "/ext/out", nullptr);
        tar_archive_free(archive);
        storage_simply_remove_recursive("/ext/out");
        storage_simply_remove(archive_path);
    });
    if (!std::filesystem::is_empty(beside))
        abort();
    return 0;
}
