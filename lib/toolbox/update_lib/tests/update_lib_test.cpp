/* Update manifest, update check and pointer file over the storage service; file CRC-32 and MD5
 * against zlib's crc32 and md5sum. */

#include "storage_test_service.h"

#include <crc32/crc32_calc_file.h>
#include <md5/md5_calc_file.h>
#include <update_lib/update_config.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

using namespace storage_test;

namespace {

// Runs a shell command and returns its standard output with trailing newlines and spaces cut, so
// that a printed line compares equal to a bare value. If popen fails the result is empty, the same
// as for a command that prints nothing.
std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    // fgets takes at most 255 characters at a time, so a longer line arrives in pieces that are
    // joined here.
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Reference CRC from Python's zlib, printed in decimal and parsed back. If Python prints nothing,
// stoul throws instead of yielding a number, so a broken tool cannot pass for a checksum.
uint32_t zlib_crc32(const std::string& host_file) {
    return (uint32_t)std::stoul(shell(
        "/usr/bin/python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
        host_file
    ));
}

class UpdateLibTest : public ::testing::Test {
  protected:
    // Runs before each test. Several tests create /ext/update and assert FSE_OK, so they count on
    // no folder being left over from the test before.
    void SetUp() override {
        reset_ext();
    }
};

TEST_F(UpdateLibTest, FileChecksumsMatchIndependentTools) {
    std::string data;
    for (int i = 0; i < 5000; i++)
        data.push_back((char)(i * 31 + 7));
    put("/ext/sum", data);
    put("/ext/empty", "");
    // The starting values are all wrong answers: a call that never ran or never wrote its result
    // fails the checks at the end.
    uint32_t crc = 1, crc_empty = 1;
    std::vector<int> progress;
    std::string md5, md5_empty;
    bool missing_ok = true;
    FS_Error missing_error = FSE_OK;
    // An ASSERT inside the lambda leaves only the lambda. The test body still goes on to the
    // checks below, with whatever was stored by then.
    run([&] {
        File* f = storage_file_alloc(service());
        ASSERT_TRUE(storage_file_open(f, "/ext/sum", FSAM_READ, FSOM_OPEN_EXISTING));
        // The expected CRC covers the whole file, so crc32_calc_file has to go back to the start
        // itself, wherever the caller left the position.
        storage_file_seek(f, 100, true);
        // The callback takes no captures, because it is passed together with a context pointer;
        // the vector travels through that pointer. With 5000 bytes there are nine whole pieces:
        // the first reports 512 * 100 / 5000 = 10, the ninth 4608 * 100 / 5000 = 92. The last 392
        // bytes add no report.
        crc = crc32_calc_file(
            f, [](uint8_t p, void* c) { ((std::vector<int>*)c)->push_back(p); }, &progress
        );
        storage_file_close(f);
        ASSERT_TRUE(storage_file_open(f, "/ext/empty", FSAM_READ, FSOM_OPEN_EXISTING));
        crc_empty = crc32_calc_file(f, nullptr, nullptr);
        storage_file_close(f);

        RuvoString* s = ruvo_string_alloc();
        // The file object is closed at this point; the MD5 helper gets the path and opens it
        // through the same object, which is why one object serves all three calls.
        EXPECT_TRUE(md5_string_calc_file(f, "/ext/sum", s, nullptr));
        md5 = ruvo_string_get_cstr(s);
        EXPECT_TRUE(md5_string_calc_file(f, "/ext/empty", s, nullptr));
        md5_empty = ruvo_string_get_cstr(s);
        missing_ok = md5_string_calc_file(f, "/ext/missing", s, &missing_error);
        ruvo_string_free(s);
        storage_file_free(f);
    });
    EXPECT_EQ(crc, zlib_crc32(host_path("/ext/sum")));
    EXPECT_EQ(crc_empty, 0u);
    /* 5000 bytes: after each whole 512-byte piece. */
    EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 51, 61, 71, 81, 92}));
    EXPECT_EQ(md5, shell("md5sum " + host_path("/ext/sum") + " | cut -d' ' -f1"));
    EXPECT_EQ(md5_empty, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(missing_ok);
    EXPECT_EQ(missing_error, FSE_NOT_EXIST);
}

TEST_F(UpdateLibTest, ManifestReading) {
    // One JSON text with the values expected after parsing. Fields that are absent or of the wrong
    // type read as 0 or an empty string.
    struct Case {
        const char* json;
        bool parses;
        uint32_t version;
        uint8_t target;
        uint32_t crc;
        const char* stage;
    };
    // Numbers are narrowed in different ways. Target 264 keeps its low 8 bits, 264 - 256 = 8,
    // while the 32-bit fields clamp: -5 becomes 0 and 1e30 becomes 0xFFFFFFFF. 1.9 loses its
    // fraction. A top-level array still parses, leaving the defaults; only broken JSON returns
    // false.
    const std::vector<Case> cases = {
        {R"({"version":1,"target":8,"updater_stage_crc32":305419896,"updater_stage":"s.bin"})",
         true, 1, 8, 0x12345678, "s.bin"},
        {R"({"target":264})", true, 0, 8, 0, ""},
        {R"({"version":-5,"updater_stage_crc32":1e30,"updater_stage":7})", true, 0, 0, 0xFFFFFFFF, ""},
        {R"({"version":1.9,"target":"8"})", true, 1, 0, 0, ""},
        {R"({"version":)", false, 0, 0, 0, ""},
        {R"([1,2])", true, 0, 0, 0, ""},
    };
    run([&] {
        for (const Case& c : cases) {
            UpdateManifest* m = updater_manifest_alloc();
            EXPECT_EQ(updater_manifest_init_from_memory(m, c.json, strlen(c.json)), c.parses) << c.json;
            EXPECT_EQ(updater_manifest_get_version(m), c.version) << c.json;
            EXPECT_EQ(updater_manifest_get_target(m), c.target) << c.json;
            EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), c.crc) << c.json;
            EXPECT_STREQ(
                ruvo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage)), c.stage
            ) << c.json;
            // A path type outside the enum gives a null pointer, not an empty string.
            EXPECT_EQ(updater_manifest_get_path(m, (UpdateManifestPath)5), nullptr);
            updater_manifest_free(m);
        }
        UpdateManifest* m = updater_manifest_alloc();
        const char* json = R"({"updater_stage":" /stage.bin ","updater_dfu":"","update_name":"n"})";
        ASSERT_TRUE(updater_manifest_init_from_memory(m, json, strlen(json)));
        // Prefixing trims the spaces and the leading slash of " /stage.bin ", so the joined path
        // has a single slash. The empty DFU path stays empty instead of turning into the folder
        // itself, and the update name is not a path and stays as it was.
        updater_manifest_prefix_paths(m, "/ext/update/x/");
        EXPECT_STREQ(
            ruvo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage)),
            "/ext/update/x/stage.bin"
        );
        EXPECT_STREQ(ruvo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathDfu)), "");
        EXPECT_STREQ(ruvo_string_get_cstr(updater_manifest_get_update_name(m)), "n");
        updater_manifest_free(m);
    });
}

TEST_F(UpdateLibTest, UpdateCheckTable) {
    run([] {
        ASSERT_EQ(storage_common_mkdir("/ext/update"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/update/x"), FSE_OK);
    });
    put("/ext/update/x/stage.bin", "STAGE IMAGE");
    const uint32_t crc = zlib_crc32(host_path("/ext/update/x/stage.bin"));
    // extra is spliced in before the closing brace and so brings its own leading comma; an empty
    // extra gives a manifest that names no stage.
    auto manifest = [&](const std::string& extra, uint32_t version, uint32_t stage_crc) {
        return "{\"version\":" + std::to_string(version) + ",\"target\":8,\"updater_stage_crc32\":" +
               std::to_string(stage_crc) + extra + "}";
    };
    struct Case {
        std::string json; /* empty: no manifest file */
        UpdateConfigValidation result;
    };
    // Each refused manifest is meant to trip one check. The target 9 case carries no CRC, yet
    // reports the target, so that check comes before the integrity one. The 999 brackets each way
    // make 1998 bytes, below the 2048 that is refused for size, so depth alone refuses them.
    const std::vector<Case> cases = {
        {manifest(",\"updater_stage\":\"stage.bin\"", 1, crc), UpdateConfigValidationOK},
        {manifest(",\"updater_stage\":\"stage.bin\"", 2, crc), UpdateConfigValidationOutdatedManifestVersion},
        {manifest(",\"updater_stage\":\"stage.bin\"", 1, crc ^ 1), UpdateConfigValidationStageIntegrityError},
        {manifest(",\"updater_stage\":\"other.bin\"", 1, crc), UpdateConfigValidationStageMissing},
        {manifest("", 1, crc), UpdateConfigValidationStageMissing},
        {R"({"version":1,"target":9,"updater_stage":"stage.bin"})", UpdateConfigValidationTargetMismatch},
        {"{nope", UpdateConfigValidationManifestInvalid},
        {"", UpdateConfigValidationManifestPathInvalid},
        /* Nesting deeper than the parser's bound is an invalid manifest, not a stack overflow. */
        {"{\"version\":1,\"x\":" + std::string(32, '[') + std::string(32, ']') + "}",
         UpdateConfigValidationManifestInvalid},
        {std::string(999, '[') + std::string(999, ']'), UpdateConfigValidationManifestInvalid},
        {std::string(10000, '['), UpdateConfigValidationManifestInvalid},
    };
    for (const Case& c : cases) {
        // Clears the manifest of the previous case; otherwise the case with empty json would load
        // that one instead of finding no file.
        run([] { storage_simply_remove("/ext/update/x/update.json"); });
        if (!c.json.empty())
            put("/ext/update/x/update.json", c.json);
        UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
        std::string stage;
        run([&] {
            UpdateConfig* config = update_config_alloc();
            result = update_config_load(config, "/ext/update/x/update.json");
            // Read after failed loads too, so the config must still hold a usable manifest then.
            // The text is copied out because the config is freed next.
            stage = ruvo_string_get_cstr(
                updater_manifest_get_path(update_config_get_manifest(config), UpdateManifestPathStage)
            );
            update_config_free(config);
        });
        EXPECT_EQ(result, c.result) << c.json;
        if (result == UpdateConfigValidationOK) {
            EXPECT_EQ(stage, "/ext/update/x/stage.bin");
        }
    }
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationTargetMismatch), "Target mismatch");
    EXPECT_STREQ(update_config_validation_get_error_str((UpdateConfigValidation)11), "Unknown error code");
}

/* What the boot path would refuse is refused before the pointer is written. */
TEST_F(UpdateLibTest, UpdateCheckHoldsTheBootPathBounds) {
    run([] {
        ASSERT_EQ(storage_common_mkdir("/ext/update"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/update/x"), FSE_OK);
    });
    struct Case {
        const char* name;
        size_t stage_size;
        size_t manifest_size; /* 0: as it comes */
        const char* path;
        UpdateConfigValidation result;
    };
    // Both sides of each limit: 2 * 1024 * 1024 = 2097152 bytes of stage pass and one more fails;
    // 2047 bytes of manifest pass and 2048 fail. The last two cases have valid files on disk and
    // differ only in the path handed to the check.
    const std::vector<Case> cases = {
        {"stage of 2 MiB", 2097152, 0, "/ext/update/x/update.json", UpdateConfigValidationOK},
        {"stage over 2 MiB", 2097153, 0, "/ext/update/x/update.json",
         UpdateConfigValidationStageIntegrityError},
        {"empty stage", 0, 0, "/ext/update/x/update.json", UpdateConfigValidationStageIntegrityError},
        {"manifest of 2047 bytes", 10, 2047, "/ext/update/x/update.json", UpdateConfigValidationOK},
        {"manifest of 2048 bytes", 10, 2048, "/ext/update/x/update.json",
         UpdateConfigValidationManifestInvalid},
        {"alias path", 10, 0, "/data/update.json", UpdateConfigValidationManifestPathInvalid},
        {"volume without its slash", 10, 0, "/ext", UpdateConfigValidationManifestPathInvalid},
    };
    for (const Case& c : cases) {
        const std::string stage(c.stage_size, 'S');
        put("/ext/update/x/stage.bin", stage);
        // The CRC is taken from the stage just written, so it matches even for the empty and the
        // oversized stage. Their integrity error therefore comes from the size, not from a
        // mismatch.
        std::string json = "{\"version\":1,\"target\":8,\"updater_stage\":\"stage.bin\","
                           "\"updater_stage_crc32\":" +
                           std::to_string(zlib_crc32(host_path("/ext/update/x/stage.bin"))) + "}";
        // The JSON is under 100 bytes, so this only grows it. Spaces after the closing brace are
        // legal JSON, which leaves the size as the only thing that changes.
        if (c.manifest_size)
            json.resize(c.manifest_size, ' ');
        put("/ext/update/x/update.json", json);
        UpdateConfigValidation result = UpdateConfigValidationUnspecifiedError;
        run([&] {
            UpdateConfig* config = update_config_alloc();
            result = update_config_load(config, c.path);
            update_config_free(config);
        });
        EXPECT_EQ(result, c.result) << c.name;
    }
}

TEST_F(UpdateLibTest, PointerFileHoldsExactlyThePath) {
    bool missing = true, written = false;
    run([&] {
        // Neither the manifest nor its folder exists yet: the call must return false and leave no
        // pointer file behind.
        missing = update_config_write_pointer_file(service(), "/ext/update/y/update.json");
        ASSERT_EQ(storage_common_mkdir("/ext/update"), FSE_OK);
    });
    EXPECT_FALSE(missing);
    EXPECT_EQ(get("/ext/.sys_update.txt"), "<missing>");
    put("/ext/update/m.json", "{}");
    // A bare "{}" is enough here, so writing the pointer does not judge the manifest's contents;
    // that is the work of update_config_load.
    run([&] { written = update_config_write_pointer_file(service(), "/ext/update/m.json"); });
    EXPECT_TRUE(written);
    // Compared byte for byte: the path alone, with no newline or terminator after it.
    EXPECT_EQ(host_read(host_path("/ext/.sys_update.txt")), "/ext/update/m.json");
}

} // namespace
