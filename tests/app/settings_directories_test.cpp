// Per-user folders of the application and the settings defaults.

#include "app/app_directories.h"
#include "app/user_settings_store.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;
using test_support::TempDir;

// Points the three variables the folders are derived from into a temporary directory, so the tests
// neither read nor fill the real profile. m_dir has to stay the first member: the others build
// their values from it, and being first it is also destroyed last.
class AppDirectoriesTest : public ::testing::Test {
protected:
    TempDir m_dir;
    fs::path m_home { m_dir / "home" };
    ScopedEnvironmentVariable m_home_env { "HOME", m_home.string() };
    ScopedEnvironmentVariable m_roaming_env { "APPDATA", (m_dir / "roaming").string() };
    ScopedEnvironmentVariable m_local_env { "LOCALAPPDATA", (m_dir / "local").string() };
};

TEST_F(AppDirectoriesTest, EveryDirectoryIsWhereTheTableSays)
{
    // created says whether asking for the path also makes the folder. The getters for files and
    // for the default save folder only compute a path.
    struct Case {
        char const* name;
        std::function<fs::path()> get;
        fs::path expected;
        bool created;
    };
    Case const cases[] = {
        { "settings directory", settings_directory, m_dir / "roaming/Tallywick", true },
        { "settings file", settings_path, m_dir / "roaming/Tallywick/user_settings.json", false },
        { "runtime data", runtime_data_directory, m_dir / "local/Tallywick", true },
        { "runtime diagnostics", runtime_diagnostics_directory, m_dir / "local/Tallywick/diagnostics", true },
        { "packaged diagnostics", packaged_diagnostics_directory, m_dir / "local/Tallywick/diagnostics/packaged_5p",
            true },
        { "debug trace", default_debug_trace_path, m_dir / "local/Tallywick/diagnostics/debug_trace.jsonl", false },
        { "default save folder", default_save_path, m_home / "Desktop/发票整理", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path got = c.get();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(fs::is_directory(got), c.created);
        // The check above would also pass if a getter left a regular file behind, so paths that
        // are not created must not exist in any form.
        if (!c.created) {
            EXPECT_FALSE(fs::exists(got));
        }
    }
}

TEST_F(AppDirectoriesTest, RootsFallBackToFoldersUnderHome)
{
    // A variable set to empty text has to behave like one that is not set; used as it stands, it
    // would give a relative path.
    for (std::optional<std::string> unset : { std::optional<std::string>(), std::optional<std::string>("") }) {
        SCOPED_TRACE(unset ? "empty" : "unset");
        // These override the fixture's values for one round of the loop and go out of scope with
        // it.
        ScopedEnvironmentVariable roaming("APPDATA", unset);
        ScopedEnvironmentVariable local("LOCALAPPDATA", unset);
        EXPECT_EQ(settings_path(), m_home / "AppData/Roaming/Tallywick/user_settings.json");
        EXPECT_EQ(runtime_data_directory(), m_home / "AppData/Local/Tallywick");
        EXPECT_TRUE(fs::is_directory(m_home / "AppData/Local/Tallywick"));
    }
}

TEST_F(AppDirectoriesTest, EarlierSettingsFilesCountOnlyWhenTheyExist)
{
    // Asked before the file is written, the list is empty, so a candidate is returned for being on
    // disk and not for being a known location.
    EXPECT_TRUE(earlier_settings_paths().empty());
    fs::path earlier = m_dir / "roaming/Tallywick External Test/user_settings.json";
    fs::create_directories(earlier.parent_path());
    // The unnamed stream is closed at the end of the statement, so the file is complete when the
    // next line looks for it.
    std::ofstream(earlier) << "{}";
    EXPECT_EQ(earlier_settings_paths(), std::vector<fs::path> { earlier });
}

TEST_F(AppDirectoriesTest, OutputStateDirectoryIsOnePerNormalisedFolder)
{
    fs::path out = m_dir / "work/out";
    fs::path dir = output_state_directory(out.string());
    EXPECT_EQ(dir.parent_path(), settings_directory() / "state/output_scoped");
    // The folder name is the first 16 hex digits of the SHA-256 of the normalised path. Changing
    // the normalisation or the cut would give an existing output folder a new, empty state folder.
    EXPECT_EQ(dir.filename().string(), core::sha256_hex(out.string()).substr(0, 16));
    EXPECT_TRUE(fs::is_directory(dir));

    // Spellings of one folder: trailing slash, surrounding blanks, a dot, a parent step and a
    // doubled slash. The test never creates work/sub, so the parent step has to fold without that
    // folder being there.
    std::string const same[] = {
        out.string() + "/",
        "  " + out.string() + "\t\n",
        (m_dir / "work/./out").string(),
        (m_dir / "work/sub/../out").string(),
        (m_dir / "work//out").string(),
    };
    for (auto const& spelling : same) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(output_state_directory(spelling), dir);
    }
    // Linux paths are case-sensitive.
    EXPECT_NE(output_state_directory((m_dir / "work/Out").string()), dir);
    // Empty or blank text stands for the default save folder and shares its state.
    EXPECT_EQ(output_state_directory(""), output_state_directory(default_save_path().string()));
    EXPECT_EQ(output_state_directory("   "), output_state_directory(default_save_path().string()));
}

TEST_F(AppDirectoriesTest, RelativeOutputFoldersAreResolvedAgainstTheWorkingFolder)
{
    // The working folder belongs to the whole process. Both results are taken while it is changed,
    // and it is put back before anything is checked, so later tests start from where they expect
    // to be.
    fs::path previous = fs::current_path();
    fs::create_directories(m_dir / "cwd");
    fs::current_path(m_dir / "cwd");
    std::string relative = normalized_output_path("rel/out");
    fs::path state = output_state_directory("rel/out");
    fs::current_path(previous);
    EXPECT_EQ(relative, (m_dir / "cwd/rel/out").string());
    // Made from the old working folder with an absolute path: the state must depend on the
    // resolved folder, not on the text "rel/out".
    EXPECT_EQ(state, output_state_directory((m_dir / "cwd/rel/out").string()));
}

TEST_F(AppDirectoriesTest, EnsureDirectory)
{
    for (char const* empty : { "", "   ", "\t\n" }) {
        SCOPED_TRACE(empty);
        try {
            ensure_directory(empty);
            // Without this line a call that throws nothing would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (core::InvalidArgument const& failure) {
            EXPECT_EQ(failure.text(), "Path is required");
        }
    }
    fs::path nested = m_dir / "a/b/c";
    // The surrounding blanks are trimmed before the folder is made, and the returned path is the
    // trimmed one. All missing levels, a, b and c, are created.
    EXPECT_EQ(ensure_directory("  " + nested.string() + "  "), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    // Existing folders are fine; a file in the way is not.
    EXPECT_EQ(ensure_directory(nested.string()), nested);
    // The file blocks in two ways: as the wanted folder itself and as a parent of it. Both must
    // surface as core::Failure, not as a raw filesystem exception.
    std::ofstream(m_dir / "file") << "x";
    EXPECT_THROW(ensure_directory((m_dir / "file").string()), core::Failure);
    EXPECT_THROW(ensure_directory((m_dir / "file/below").string()), core::Failure);
}

TEST_F(AppDirectoriesTest, SettingsDefaultsAreFreshCopies)
{
    core::Json defaults = default_user_settings();
    // The whole object is compared, so adding, dropping or changing a default means changing this
    // table too. save_path is not a constant: it follows HOME.
    core::Json expected = {
        { "email", "" },
        { "auth_code", "" },
        { "api_key", "" },
        { "save_path", (m_home / "Desktop/发票整理").string() },
        { "date_from", "" },
        { "date_to", "" },
        { "quick_range", "last_30_days" },
        { "company", "" },
        { "glm_profile_limits", { { "ocr", 2 }, { "text", 2 }, { "vision_quality", 2 } } },
        { "glm_model_candidates", { { "text", core::Json::array() }, { "vision_quality", core::Json::array() } } },
        { "remember_settings", true },
        { "imap_host", "" },
        { "imap_port", 993 },
        { "glm_api_base", "https://open.bigmodel.cn" },
        { "mail_source", "imap" },
        { "mail_folder_path", "" },
    };
    EXPECT_EQ(defaults, expected);
    // A default whose key is not known to is_known_setting_key would fail here, which keeps the
    // two lists in step.
    for (auto const& [key, value] : expected.items())
        EXPECT_TRUE(is_known_setting_key(key)) << key;
    EXPECT_FALSE(is_known_setting_key("old_setting"));
    EXPECT_TRUE(is_sensitive_key("auth_code"));
    EXPECT_TRUE(is_sensitive_key("api_key"));
    EXPECT_FALSE(is_sensitive_key("email"));

    // Changes nested values as well as a list. If the defaults were handed out from shared data,
    // the edits would show up in the next call.
    defaults["glm_profile_limits"]["ocr"] = 1;
    defaults["glm_model_candidates"]["text"].push_back("glm-4-flash");
    EXPECT_EQ(default_user_settings(), expected);
    EXPECT_EQ(default_glm_profile_limits(), expected["glm_profile_limits"]);
}

}
}
