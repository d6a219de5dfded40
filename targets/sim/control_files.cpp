/* The rule every control row that writes a file keeps (see control.h). */
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held for each access to g_data_folder; data_folder() hands out a copy, so no lock is held during
// file work.
std::mutex g_folder_mutex;
// While this is empty or does not resolve, inside() answers false and no target is refused for
// lying in it.
std::string g_data_folder;

std::string data_folder() {
    std::lock_guard<std::mutex> guard(g_folder_mutex);
    return g_data_folder;
}

// An empty result means failure, since a resolved path holds at least "/". realpath allocates the
// buffer, so it is freed here.
std::string real_path_of(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out(real);
    free(real);
    return out;
}

// Expects resolved paths. The slash after the prefix keeps siblings apart: /a/data holds /a/data/x
// but not /a/data2.
bool inside(const std::string& path, const std::string& folder) {
    return !folder.empty() &&
           (path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                               path[folder.size()] == '/'));
}

bool write_file_checked(
    const std::string& path, const char* kind, const void* signature, size_t signature_size,
    ControlFileWriter write, void* context, bool allow_data_folder, std::string* error
) {
    if (path.empty() || path[0] != '/')
        return *error = "not an absolute path: " + path, false;
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return *error = "not a file name: " + path, false;
    // Only the folder is resolved, as the file may not exist yet; links and ".." are gone before
    // the data-folder comparison. For /out.png the slash is at 0, so the folder is "/".
    const std::string folder = real_path_of(slash == 0 ? "/" : path.substr(0, slash));
    if (folder.empty())
        return *error = "no such folder: " + path.substr(0, slash), false;
    const std::string target = (folder == "/" ? "" : folder) + "/" + name;
    if (!allow_data_folder && inside(target, real_path_of(data_folder())))
        return *error = "refusing to write inside the simulator's data folder: " + path, false;
    struct stat st;
    // lstat does not follow a link, so a link under this name is not a regular file and is
    // refused.
    if (lstat(target.c_str(), &st) == 0) {
        bool same_kind = false;
        if (S_ISREG(st.st_mode)) {
            std::vector<unsigned char> head(signature_size);
            FILE* f = fopen(target.c_str(), "rb");
            if (f) {
                // A file shorter than the signature gives a short read and is kept.
                same_kind = fread(head.data(), 1, signature_size, f) == signature_size &&
                            memcmp(head.data(), signature, signature_size) == 0;
                fclose(f);
            }
        }
        if (!same_kind)
            return *error = std::string("refusing to replace a file that is not a ") + kind +
                            ": " + path,
                   false;
    } else if (errno != ENOENT) {
        return *error = path + ": " + strerror(errno), false;
    }
    // The temporary file lies beside the target so that rename stays on one filesystem and swaps
    // it in whole; until then the old file is untouched. mkstemp fills in the X's in place.
    std::string temp = folder + (folder == "/" ? "" : "/") + "." + name + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return *error = "cannot write in " + folder + ": " + strerror(errno), false;
    close(fd);
    char text[256] = "";
    if (!write(temp.c_str(), text, sizeof(text), context)) {
        unlink(temp.c_str());
        return *error = text[0] ? text : "cannot write " + path, false;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + strerror(errno);
        // Runs after the message is built, because unlink may overwrite errno.
        unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

void control_files_set_data_folder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folder_mutex);
    g_data_folder = folder;
}

const unsigned char kControlPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool control_write_output_file(
    const std::string& path, const char* kind, const void* signature, size_t signature_size,
    ControlFileWriter write, void* context, std::string* error
) {
    return write_file_checked(
        path, kind, signature, signature_size, write, context, false, error
    );
}

// Passes true where control_write_output_file() passes false, so targets inside the data folder
// are accepted.
bool control_write_data_file(
    const std::string& path, const char* kind, const void* signature, size_t signature_size,
    ControlFileWriter write, void* context, std::string* error
) {
    return write_file_checked(path, kind, signature, signature_size, write, context, true, error);
}

