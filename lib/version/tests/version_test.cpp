#include <version.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

/* One line of a git command in the source checkout; empty when it fails. */
std::string git(const std::string& args) {
    const std::string command = "git -C " ZOLT_SOURCE_DIR " " + args + " 2>/dev/null";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    const int status = p ? pclose(p) : -1;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return status == 0 ? out : std::string();
}

/* Whether a tracked file differing from the commit was changed after this test was built (or is
 * gone): the checkout is then no longer the one built, and its state says nothing of the record. */
bool changed_since_build() {
    struct stat self = {};
    if (stat("/proc/self/exe", &self) != 0)
        return true;
    const std::string changed = git("diff --name-only HEAD");
    size_t start = 0;
    while (start < changed.size()) {
        size_t end = changed.find('\n', start);
        if (end == std::string::npos)
            end = changed.size();
        struct stat file = {};
        const std::string path = std::string(ZOLT_SOURCE_DIR "/") + changed.substr(start, end - start);
        if (stat(path.c_str(), &file) != 0 || file.st_mtime >= self.st_mtime)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

TEST(Version, RecordOfThisBuild) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 8);
    EXPECT_STREQ(v->firmware_origin, "Official");
    EXPECT_GT(strlen(v->git_hash), 0u);
    EXPECT_EQ(
        strchr(v->git_origin, '@') == nullptr || strstr(v->git_origin, "://") == nullptr, true
    ) << "credentials in "
      << v->git_origin;
}

TEST(Version, DateAndVersionComeFromTheCommitBuilt) {
    const Version* v = version_get();
    const std::string hash = v->git_hash;
    if (git("rev-parse --verify --quiet " + hash + "^{commit}").empty())
        GTEST_SKIP() << "no checkout of commit " << hash;
    EXPECT_EQ(std::string(v->build_date), git("log -1 --format=%cs " + hash));
    const std::string tag = git("describe --tags --abbrev=0 " + hash);
    EXPECT_EQ(std::string(v->version), tag.empty() ? "unknown" : tag);
}

/* The flag tells whether tracked files differed from the commit when the build ran: checked while
 * the checkout still stands at that commit (tests run right after their build). */
TEST(Version, DirtyFlagFollowsTheCheckoutBuilt) {
    const Version* v = version_get();
    const std::string head = git("rev-parse --short=8 HEAD");
    if (head.empty() || head != v->git_hash)
        GTEST_SKIP() << "the checkout is not at commit " << v->git_hash;
    if (changed_since_build())
        GTEST_SKIP() << "tracked files changed after this build";
    EXPECT_EQ(v->build_is_dirty, !git("status --porcelain --untracked-files=no").empty());
}

TEST(Version, NullAnswersThisBuild) {
    const Version* v = version_get();
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(v));
    EXPECT_STREQ(version_get_gitbranch(nullptr), v->git_branch);
    EXPECT_STREQ(version_get_builddate(nullptr), v->build_date);
    EXPECT_STREQ(version_get_version(nullptr), v->version);
    EXPECT_EQ(version_get_target(nullptr), 8);
    EXPECT_EQ(version_get_dirty_flag(nullptr), v->build_is_dirty);
    EXPECT_STREQ(version_get_firmware_origin(nullptr), "Official");
    EXPECT_STREQ(version_get_git_origin(nullptr), v->git_origin);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
}

TEST(Version, AccessorsReadTheGivenRecord) {
    Version other = *version_get();
    other.git_hash = "abc1234";
    other.target = 7;
    other.build_is_dirty = true;
    EXPECT_STREQ(version_get_githash(&other), "abc1234");
    EXPECT_EQ(version_get_target(&other), 7);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
}
