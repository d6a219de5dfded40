// Runs a fuzz target once over every file of the folders (or files) on its command line, so an
// input that once crashed a parser is checked again by every ordinary test run.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if(!f) return false;
    out.clear();
    uint8_t chunk[4096];
    size_t n;
    while((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

int run_path(const std::string& path, size_t& count) {
    struct stat st {};
    if(stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    if(S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if(!dir) return 1;
        std::vector<std::string> names;
        while(dirent* e = readdir(dir)) {
            if(e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
        }
        closedir(dir);
        int status = 0;
        for(const auto& name : names) status |= run_path(name, count);
        return status;
    }
    std::vector<uint8_t> data;
    if(!read_file(path, data)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    // A copy of exactly the input's size, so reads past its end are caught by the sanitizers.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(data.size() ? data.size() : 1));
    if(!data.empty()) std::copy(data.begin(), data.end(), copy);
    LLVMFuzzerTestOneInput(copy, data.size());
    std::free(copy);
    count++;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if(LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    int status = 0;
    for(int i = 1; i < argc; i++) status |= run_path(argv[i], count);
    std::printf("replayed %zu inputs\n", count);
    return status;
}
