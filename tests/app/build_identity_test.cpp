/*
 * Checks how the program learns which build it is: defaults from environment variables, a JSON
 * identity file laid over them, validation of the result, and a revision taken from files first
 * and from git second. The git cases make a repository with a single commit, and the build step's
 * cases run the real CMake script, so both start child processes through one spawn helper that
 * hands down the current environment. Cases that change variables hold a guard that puts the old
 * values back, because the environment belongs to the whole test process. Most files live in a
 * temporary directory per test, but one case reads the identity file in the binary directory, so
 * the build has to run before it.
 */
#include "app/build_identity.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program. Passing it to the spawn call is what
// lets a child see variables that a test has just set.
extern char** environ;

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Both values have the full 40 hex digits and differ in every position, so one can't pass for the
// other.
constexpr char const* REVISION_A = "0123456789abcdef0123456789abcdef01234567";
constexpr char const* REVISION_B = "fedcba9876543210fedcba9876543210fedcba98";

// Runs a program (argument vector, no shell) with output discarded; its exit code.
int run_program(std::vector<std::string> args, fs::path const& folder = {})
{
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // call has returned. It is taken by value to give writable data().
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added, so descriptors 1 and 2 of this
    // process are left as they are.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The folder changes only in the child. With the default empty path the child starts in this
    // process's current folder.
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    // The "p" form searches PATH when the name has no slash, which is how plain "cmake" is found;
    // a path with slashes is used as it stands. Errors come back as the return value, not through
    // errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a failed spawn as well as for a child ended by a signal. It can't be mistaken
    // for an exit code, which lies between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A git repository with one commit; its HEAD.
std::string make_repository(fs::path const& folder, fs::path const& git)
{
    fs::create_directories(folder);
    // Failures here are EXPECT, not ASSERT, because a fatal assertion returns without a value and
    // so doesn't compile in a function that returns a string.
    EXPECT_EQ(run_program({ git.string(), "init", "-q", folder.string() }), 0);
    // The name and address are given with -c so that the commit works on a machine without any git
    // user configuration, and --allow-empty lets it exist without a file.
    EXPECT_EQ(run_program({ git.string(), "-C", folder.string(), "-c", "user.name=t", "-c",
                  "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "x" }),
        0);
    auto revision = git_head_revision(git, folder);
    EXPECT_TRUE(revision.has_value());
    // If git gave no revision the result is "", which is_full_revision rejects.
    return revision.value_or("");
}

// Changes environment variables for one scope. The destructor undoes the changes, also when an
// ASSERT leaves the test early.
struct EnvGuard {
    // One entry per call of set, in call order. nullopt means the variable did not exist, which is
    // different from an empty value and is restored by unsetting it.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(char const* name, char const* value)
    {
        // The old text is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        char const* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard()
    {
        // Going backwards matters when a name is set twice. With original X, then "7-digit", then
        // a revision, the saved values are X and "7-digit"; undoing them in reverse ends at X,
        // while going forwards would leave "7-digit" behind.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
};

TEST(BuildIdentity, DefaultsComeFromTheEnvironmentWhenGiven)
{
    EnvGuard env;
    env.set("TALLYWICK_BUILD_TIME", nullptr);
    // A value of blanks counts as not given, so the revision becomes "snapshot". The label keeps
    // its text but loses the spaces around it.
    env.set("TALLYWICK_BUILD_SOURCE_REVISION", "   ");
    env.set("TALLYWICK_BUILD_LABEL", " nightly ");
    auto identity = default_build_identity();
    EXPECT_EQ(identity["build_time"], "development");
    EXPECT_EQ(identity["baseline"], "Tallywick");
    EXPECT_EQ(identity["source_revision"], "snapshot");
    EXPECT_EQ(identity["build_label"], "nightly");
    EXPECT_EQ(identity["manual_review_folder"], "待人工复核");
    EXPECT_EQ(identity["non_target_company_folder"], "非目标公司发票");
    EXPECT_EQ(identity["url_strategy_version"], "2026-03-31-release");
    // The key appears only after a file was laid over the defaults, and validation relies on that
    // to tell whether a packaged program found its file.
    EXPECT_FALSE(identity.contains("identity_path"));
}

TEST(BuildIdentity, OverlaysTheFirstUsableCandidate)
{
    EnvGuard env;
    // The expected "snapshot" is the default for an unset variable, so a revision in the caller's
    // environment would change the result.
    env.set("TALLYWICK_BUILD_SOURCE_REVISION", nullptr);
    TempDir dir;
    // A candidate that is missing, can't be parsed or isn't a JSON object is passed over without
    // an error, and the search goes on with the next one.
    core::write_file_atomic(dir / "broken.json", "{not json");
    core::write_file_atomic(dir / "list.json", "[1]");
    // Inside the chosen file, empty text and null leave the default in place, other text replaces
    // it, and a key unknown to the defaults is carried over with its nested value.
    core::write_file_atomic(dir / "good.json",
        R"({"source_revision": "", "build_label": null, "build_time": "2026-01-02", "extra": {"k": 1}})");
    // The search stops at the first usable file and doesn't merge later ones, so this "never" must
    // not replace "2026-01-02".
    core::write_file_atomic(dir / "later.json", R"({"build_time": "never"})");
    auto identity = load_build_identity(
        { dir / "missing.json", dir / "broken.json", dir / "list.json", dir / "good.json", dir / "later.json" });
    EXPECT_EQ(identity["source_revision"], "snapshot"); // empty text does not overlay
    EXPECT_EQ(identity["build_label"], "desktop-release");
    EXPECT_EQ(identity["build_time"], "2026-01-02");
    EXPECT_EQ(identity["extra"], core::Json::parse(R"({"k": 1})"));
    EXPECT_EQ(identity["identity_path"], (dir / "good.json").string());

    EXPECT_FALSE(load_build_identity({ dir / "missing.json" }).contains("identity_path"));
}

TEST(BuildIdentity, ValidationIssues)
{
    struct Case {
        char const* name;
        core::Json identity;
        bool packaged;
        // Compared as a whole list, so the wording, the number and the order of the issues all
        // count.
        std::vector<std::string> issues;
    };
    // Each call starts from fresh defaults and overwrites just the top-level keys in the patch, so
    // rows can't affect one another.
    auto with = [](core::Json patch) {
        auto identity = default_build_identity();
        identity.update(patch);
        return identity;
    };
    // A missing identity file is an issue only for a packaged program, while a wrong review folder
    // is one in either mode. When both apply, the missing file is listed first.
    Case const cases[] = {
        { "development defaults", default_build_identity(), false, {} },
        { "packaged without a file", default_build_identity(), true, { "missing build identity payload" } },
        { "packaged with a file", with({ { "identity_path", "/p" } }), true, {} },
        { "wrong review folder", with({ { "identity_path", "/p" }, { "manual_review_folder", "review" } }), false,
            { "manual review folder mismatch: expected 待人工复核, got review" } },
        { "both", with({ { "manual_review_folder", "x" } }), true,
            { "missing build identity payload", "manual review folder mismatch: expected 待人工复核, got x" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(validate_build_identity(c.identity, c.packaged), c.issues) << c.name;
}

TEST(BuildIdentity, RevisionsAreFortyHexDigits)
{
    // Normalizing removes outer whitespace and accepts capitals. The refused rows have 7 digits,
    // 40 characters ending in "g", 41 digits, and nothing at all.
    std::pair<std::string, bool> const cases[] = {
        { REVISION_A, true },
        { "  0123456789ABCDEF0123456789ABCDEF01234567\n", true },
        { "0123456", false },
        { "0123456789abcdef0123456789abcdef0123456g", false },
        { "0123456789abcdef0123456789abcdef012345678", false },
        { "", false },
    };
    for (auto const& [text, full] : cases)
        EXPECT_EQ(is_full_revision(normalize_revision(text)), full) << text;
}

TEST(BuildIdentity, DefaultRevisionPrefersTheIdentityFiles)
{
    TempDir dir;
    // Seven digits are not a full revision, so the search moves on to the next file. This differs
    // from the overlay, which settles on the first JSON object it can read.
    core::write_file_atomic(dir / "short.json", R"({"source_revision": "abc1234"})");
    core::write_file_atomic(dir / "upper.json", R"({"source_revision": " FEDCBA9876543210FEDCBA9876543210FEDCBA98 "})");
    core::write_file_atomic(dir / "broken.json", "{");
    // nullopt in place of a git path rules git out, so the answer can come only from the files. It
    // is returned trimmed and in lower case.
    EXPECT_EQ(default_revision({ dir / "broken.json", dir / "short.json", dir / "upper.json" }, std::nullopt, dir.path()),
        REVISION_B);
    EXPECT_THROW(default_revision({ dir / "short.json", dir / "missing.json" }, std::nullopt, dir.path()),
        RevisionUnavailable);
    // Caught by hand because the fields of the exception are checked too. Without the FAIL line, a
    // call that threw nothing would let the test pass.
    try {
        default_revision({}, std::nullopt, dir.path());
        FAIL() << "expected RevisionUnavailable";
    } catch (RevisionUnavailable const& failure) {
        EXPECT_EQ(failure.reason_code(), "TRUSTED_REVISION_UNAVAILABLE");
        EXPECT_EQ(failure.user_message(), "当前程序缺少可信构建版本信息。");
        EXPECT_EQ(failure.text(), "trusted_revision_unavailable");
    }
}

TEST(BuildIdentity, GitAnswersOnlyWhenNoFileHasARevision)
{
    auto git = find_git_executable();
    // Fatal, because git is dereferenced from here on.
    ASSERT_TRUE(git.has_value()) << "git is installed by the project's dependencies";
    EXPECT_TRUE(git->is_absolute());
    TempDir dir;
    std::string head = make_repository(dir / "repo", *git);
    ASSERT_TRUE(is_full_revision(head));

    EXPECT_EQ(default_revision({ dir / "none.json" }, git, dir / "repo"), head);
    core::write_file_atomic(dir / "id.json", std::string(R"({"source_revision": ")") + REVISION_A + "\"}");
    // The repository could answer here as well, so getting REVISION_A instead of head shows that a
    // file goes before git.
    EXPECT_EQ(default_revision({ dir / "id.json" }, git, dir / "repo"), REVISION_A);
    // Outside a checkout git fails and nothing else gives a revision.
    fs::create_directories(dir / "plain");
    // Git also looks for a repository in the parent folders, so this relies on the temporary
    // directory not lying inside a checkout.
    EXPECT_THROW(default_revision({}, git, dir / "plain"), RevisionUnavailable);
}

TEST(BuildIdentity, AHungRevisionQueryIsKilledAtItsBound)
{
    TempDir dir;
    fs::path fake = dir / "git";
    // With exec the shell becomes the sleep, so the process that was started is the one that hangs
    // and killing it leaves no child behind. 600 seconds is far beyond the bound of 200
    // milliseconds.
    core::write_file_atomic(fake, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(fake.c_str(), 0755);
    EXPECT_EQ(git_head_revision(fake, dir.path(), std::chrono::milliseconds(200)), std::nullopt);
    // A query that ran out of time counts as no answer, so the caller gets the same exception as
    // when git is absent.
    EXPECT_THROW(default_revision({}, fake, dir.path(), std::chrono::milliseconds(200)), RevisionUnavailable);
}

// The build step itself, run the way the build runs it.
struct BuildStep : ::testing::Test {
    TempDir dir;
    // Declared after dir because its initial value uses it. The fixture never creates the "out"
    // folder, so the script has to.
    fs::path output = dir / "out" / "build-identity.generated.json";

    core::Json run_step(fs::path const& source, std::string const& git)
    {
        // CMake needs the -D definitions before -P, or the script won't see them. The revision
        // variable isn't passed here; it reaches the script through the inherited environment.
        int rc = run_program({ "cmake", "-DSOURCE_DIR=" + source.string(), "-DOUTPUT=" + output.string(),
            "-DGIT_EXECUTABLE=" + git, "-P", std::string(TW_SOURCE_DIR) + "/cmake/WriteBuildIdentity.cmake" });
        EXPECT_EQ(rc, 0);
        return core::parse_json(core::read_file(output));
    }
};

TEST_F(BuildStep, WritesTheCheckoutsRevision)
{
    auto git = find_git_executable();
    ASSERT_TRUE(git.has_value());
    std::string head = make_repository(dir / "src", *git);
    auto identity = run_step(dir / "src", git->string());
    EXPECT_EQ(identity["source_revision"], head);
    EXPECT_EQ(identity["source_revision_origin"], "git");
    // The only commit is empty and no file was added, so the tree has no changes.
    EXPECT_EQ(identity["source_tree_dirty"], false);
    EXPECT_EQ(identity["manual_review_folder"], "待人工复核");
    // Feeds the script's file back to the reader with git ruled out, which shows that the two
    // agree on the format.
    EXPECT_EQ(default_revision({ output }, std::nullopt, dir.path()), head);
}

TEST_F(BuildStep, WithoutACheckoutTheFileSaysTheRevisionIsUnavailable)
{
    auto git = find_git_executable();
    fs::create_directories(dir / "archive");
    // Two ways to have no revision: no git program at all, and a git that finds no repository in
    // the folder. Where git isn't installed, both rounds use the empty path.
    for (std::string const& git_path : { std::string(), git ? git->string() : std::string() }) {
        EnvGuard env;
        env.set("TALLYWICK_BUILD_SOURCE_REVISION", nullptr);
        auto identity = run_step(dir / "archive", git_path);
        EXPECT_EQ(identity["source_revision"], "");
        EXPECT_EQ(identity["source_revision_origin"], "unavailable");
        EXPECT_THROW(default_revision({ output }, std::nullopt, dir.path()), RevisionUnavailable);
        // The empty revision never overlays the default.
        EXPECT_EQ(load_build_identity({ output })["source_revision"], "snapshot");
    }
    EnvGuard env;
    // Text that isn't a full revision is ignored, not written to the file, so the origin stays
    // "unavailable".
    env.set("TALLYWICK_BUILD_SOURCE_REVISION", "7-digit");
    EXPECT_EQ(run_step(dir / "archive", "")["source_revision_origin"], "unavailable");
    env.set("TALLYWICK_BUILD_SOURCE_REVISION", REVISION_A);
    auto given = run_step(dir / "archive", "");
    EXPECT_EQ(given["source_revision"], REVISION_A);
    EXPECT_EQ(given["source_revision_origin"], "environment");
}

TEST(BuildIdentity, TheBuiltTreeCarriesItsIdentityWhereTheProgramLooks)
{
    fs::path file = development_build_identity_path();
    EXPECT_EQ(file, fs::path(TW_BINARY_DIR) / "windows" / "build-identity.generated.json");
    ASSERT_TRUE(fs::is_regular_file(file));
    auto written = core::parse_json(core::read_file(file));
    // A source tree without .git can't get its revision from git. Checking for existence, not for
    // a directory, also covers worktrees, where .git is a file.
    if (fs::exists(fs::path(TW_SOURCE_DIR) / ".git")) {
        EXPECT_EQ(written["source_revision_origin"], "git");
        EXPECT_EQ(default_revision(), written["source_revision"].get<std::string>());
    }
    // Called without candidates, so this goes through the program's own search list and must end
    // at the file checked above.
    auto identity = load_build_identity();
    EXPECT_EQ(identity["identity_path"], file.string());
    EXPECT_TRUE(validate_build_identity(identity, is_packaged_program()).empty());
}

TEST(BuildIdentity, HardwareFingerprint)
{
    auto first = default_hardware();
    EXPECT_EQ(first.mode, "desktop-standard");
    EXPECT_EQ(first.fingerprint.size(), 64u);
    // npos means that no character falls outside lower-case hex.
    EXPECT_EQ(first.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second call must give the same value, so nothing that changes between calls may go into
    // it.
    EXPECT_EQ(default_hardware().fingerprint, first.fingerprint);
}

}
}
