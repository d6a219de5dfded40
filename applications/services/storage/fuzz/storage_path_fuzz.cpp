// Paths from outside (a shell argument, an archive entry, a request) through the storage
// service's path scheme: the input is the path. Whatever it says, a file or folder made through
// it lands inside a volume: a folder beside the volumes, reachable by "..", a link inside /ext or
// a name the FAT layer would alter, stays empty.
#include "storage_test_service.h"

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
        std::error_code ec;
        std::filesystem::create_directory_symlink(dir, host_path("/ext/link"), ec);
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
    const std::string& beside = outside();
    std::string path((const char*)data, size < 300 ? size : 300);
    path = path.substr(0, path.find('\0'));
    run_kept([&] {
        storage_backup_set_readonly(false);
        FileInfo info;
        storage_common_stat(path.c_str(), &info);
        File* file = storage_file_alloc(service());
        if (storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS))
            storage_file_write(file, "x", 1);
        storage_file_free(file);
        storage_simply_remove(path.c_str());
        if (storage_common_mkdir(path.c_str()) == FSE_OK)
            storage_simply_remove(path.c_str());
        storage_backup_set_readonly(true);
    });
    if (!std::filesystem::is_empty(beside))
        abort();
    return 0;
}
