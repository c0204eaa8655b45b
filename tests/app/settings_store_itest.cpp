// The settings store against a real Secret Service (gnome-keyring on a private bus).

#include "app/user_settings_store.h"
#include "core/atomic_file.h"
#include "core/hashing.h"
#include "platform/secret_store.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::ScopedEnvironmentVariable;
using test_support::shared_secret_service_session;
using test_support::TempDir;

// An encoder of the test's own, so that the store's decoder is checked against something separate.
// Three bytes become four characters, and a short last group is padded: "a" is 0x61, which gives
// the indices 24 and 16, so "YQ==".
std::string base64(std::string_view bytes)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast matters for the Chinese text used below: a plain char may be signed, and a byte
        // from 0x80 up would then spread ones over the higher bits.
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Every file in the folder, by name.
std::vector<std::string> files_in(fs::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The directory iterator promises no order, so the names are sorted before tests compare them
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

void write_text(fs::path const& path, std::string const& text)
{
    // An output stream does not create missing folders, and several tests write before any save
    // has made them.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, and the stream closes with the statement, so a load on
    // the next line sees the full text.
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test an own settings file and an earlier one in a temporary directory; neither exists
// until a test writes it. The Secret Service session is shared between tests, but entry names
// contain a digest of the own file's path, so different directories do not see each other's
// secrets.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Returns a new store each time. Loading through a second one shows that the settings came
    // from the file and the Secret Service, not from something the saving object remembered.
    UserSettingsStore make_store() const
    {
        return UserSettingsStore(m_own, { m_earlier }, platform::system_secret_store());
    }

    // Asks the session directly instead of the store. nullopt means there is no entry, which is
    // different from an entry with empty text.
    std::optional<std::string> stored_secret(std::string_view key) const
    {
        return shared_secret_service_session().lookup(secret_service_name(m_own, key), "Tallywick");
    }

    // Shows the document as written, with references in place of secrets and without the fallback
    // to the earlier file that load has.
    Json read_own() const { return core::parse_json(core::read_file(m_own)); }

    TempDir m_dir;
    fs::path m_own { m_dir / "roaming/Tallywick/user_settings.json" };
    fs::path m_earlier { m_dir / "roaming/Tallywick External Test/user_settings.json" };
};

TEST_F(SettingsStoreTest, SavedFileHoldsOnlyReferencesAndLoadReadsSecretsBack)
{
    // Called for its effect: the private Secret Service has to be there before the store first
    // needs it.
    shared_secret_service_session();
    std::string const auth_code = "AUTHcode-授权码-123";
    std::string const api_key = "sk.api-KEY-4567890";
    Json settings = {
        { "email", "user@qq.com" },
        { "auth_code", auth_code },
        { "api_key", api_key },
        { "company", "星河科技" },
        { "glm_profile_limits", { { "ocr", 1 }, { "text", 2 }, { "vision_quality", 2 } } },
        { "remember_settings", true },
        { "imap_port", 993 },
    };
    UserSettingsStore store = make_store();
    EXPECT_EQ(store.save(settings), m_own);

    std::string raw = core::read_file(m_own);
    for (std::string const& secret : { auth_code, api_key }) {
        SCOPED_TRACE(secret);
        // Looks for the secret as it is, for its Base64 form and for a piece of each secret, so a
        // partly masked or merely encoded copy in the file is caught too.
        for (std::string const& form : { secret, base64(secret), std::string("AUTHcode"), std::string("4567890") })
            EXPECT_EQ(raw.find(form), std::string::npos) << form;
    }
    Json doc = core::parse_json(raw);
    EXPECT_EQ(doc["version"], 1);
    // The two secrets are missing from the values, and nothing is added to them: a save writes
    // what it was given and does not fill in defaults.
    EXPECT_EQ(doc["values"],
        (Json { { "email", "user@qq.com" }, { "company", "星河科技" },
            { "glm_profile_limits", { { "ocr", 1 }, { "text", 2 }, { "vision_quality", 2 } } },
            { "remember_settings", true }, { "imap_port", 993 } }));
    // The reference carries the full digest of the settings path, then the key. It is the name the
    // entry is looked up by, so moving the file or changing this format would leave stored secrets
    // out of reach.
    std::string digest = core::sha256_hex(m_own.string());
    EXPECT_EQ(doc["protected"],
        (Json { { "auth_code", "keychain:Tallywick/" + digest + "/auth_code" },
            { "api_key", "keychain:Tallywick/" + digest + "/api_key" } }));
    // Non-ASCII is written as it is, indented by two.
    EXPECT_NE(raw.find("\n  \"values\": {"), std::string::npos);
    EXPECT_NE(raw.find("星河科技"), std::string::npos);

    // The Secret Service itself holds them, as any other client sees it.
    EXPECT_EQ(stored_secret("auth_code"), auth_code);
    EXPECT_EQ(stored_secret("api_key"), api_key);

    Json loaded = make_store().load();
    for (auto const& [key, value] : settings.items())
        EXPECT_EQ(loaded[key], value) << key;
    // Together with the loop above this makes the match exact: load adds no keys of its own.
    EXPECT_EQ(loaded.size(), settings.size());
    // The temporary sibling is gone.
    EXPECT_EQ(files_in(m_own.parent_path()), std::vector<std::string> { "user_settings.json" });
}

TEST_F(SettingsStoreTest, AbsentSecretsStillGetTheirEntries)
{
    shared_secret_service_session();
    UserSettingsStore store = make_store();
    // Three kinds of input at once: a secret that is given, one that is left out, and a null. The
    // null is written as empty text, and the omitted api_key still gets an empty entry under
    // protected.
    store.save({ { "email", "user@163.com" }, { "auth_code", "code-1" }, { "date_from", nullptr } });
    Json doc = read_own();
    EXPECT_EQ(doc["values"], (Json { { "email", "user@163.com" }, { "date_from", "" } }));
    EXPECT_EQ(doc["protected"].size(), 2u);
    EXPECT_EQ(doc["protected"]["api_key"], "");
    EXPECT_EQ(stored_secret("api_key"), std::nullopt);

    Json loaded = store.load();
    EXPECT_EQ(loaded["auth_code"], "code-1");
    EXPECT_EQ(loaded["api_key"], "");
}

TEST_F(SettingsStoreTest, SavingAgainReplacesAndEmptiedSecretsLeaveTheStore)
{
    shared_secret_service_session();
    UserSettingsStore store = make_store();
    store.save({ { "auth_code", "first-code" }, { "api_key", "first-key" } });
    // An empty secret means removal: the entry of the first save is deleted, not overwritten with
    // empty text. If it stayed, a credential the user had erased would live on in the keyring.
    store.save({ { "auth_code", "second-code" }, { "api_key", "" } });
    EXPECT_EQ(stored_secret("auth_code"), "second-code");
    EXPECT_EQ(stored_secret("api_key"), std::nullopt);
    Json loaded = store.load();
    EXPECT_EQ(loaded["auth_code"], "second-code");
    EXPECT_EQ(loaded["api_key"], "");
}

TEST_F(SettingsStoreTest, SettingsFilesAtOtherPathsKeepTheirOwnSecrets)
{
    shared_secret_service_session();
    fs::path other = m_dir / "elsewhere/user_settings.json";
    // Both stores use the same key in the same service; only the digest of the file path keeps
    // code-a and code-b apart.
    UserSettingsStore a = make_store();
    UserSettingsStore b(other, {}, platform::system_secret_store());
    a.save({ { "auth_code", "code-a" } });
    b.save({ { "auth_code", "code-b" } });
    EXPECT_EQ(a.load()["auth_code"], "code-a");
    EXPECT_EQ(b.load()["auth_code"], "code-b");
}

TEST_F(SettingsStoreTest, AProtectedValueThatCannotBeOpenedLoadsAsEmptyText)
{
    auto& session = shared_secret_service_session();
    // This name has no digest in it, so it can only be found if load follows the reference in the
    // file instead of building the name from the path.
    std::string planted = "Tallywick/planted-by-another-client/auth_code";
    session.store(planted, "Tallywick", "planted-secret");
    struct Case {
        char const* name;
        Json value;
        std::string expected;
    };
    // A value with the keychain prefix is looked up, other text is taken as Base64 from older
    // files, and whatever fails gives empty text instead of an exception. "YWJj=" has five
    // characters, which is no whole number of Base64 groups. The sealed bytes are passed with
    // their length, 9, because the literal contains zero bytes that would otherwise end it early.
    Case const cases[] = {
        { "reference to a missing entry", "keychain:Tallywick/" + std::string(64, '0') + "/auth_code", "" },
        { "reference stored by another client", "keychain:" + planted, "planted-secret" },
        { "legacy plain Base64", base64("legacy-密码"), "legacy-密码" },
        { "not Base64", "%%%not-base64", "" },
        { "bad padding", "YWJj=", "" },
        { "sealed bytes of another system", base64(std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf\xff", 9)), "" },
        { "not text", 42, "" },
        { "empty", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // api_key is good in each round, so a bad auth_code must cost neither the other secret nor
        // the plain values.
        Json doc = {
            { "version", 1 },
            { "values", { { "email", "user@qq.com" }, { "company", "星河科技" } } },
            { "protected", { { "auth_code", c.value }, { "api_key", base64("legacy-key") } } },
        };
        write_text(m_own, core::dump_json(doc));
        Json loaded = make_store().load();
        EXPECT_EQ(loaded["auth_code"], c.expected);
        EXPECT_EQ(loaded["api_key"], "legacy-key");
        EXPECT_EQ(loaded["email"], "user@qq.com");
        EXPECT_EQ(loaded["company"], "星河科技");
    }
}

TEST_F(SettingsStoreTest, EarlierFileIsReadUntilTheOwnFileIsUsable)
{
    shared_secret_service_session();
    // Kept as text so that the file can later be compared byte for byte.
    std::string earlier_text = core::dump_json({
        { "version", 1 },
        { "values", { { "email", "old@163.com" }, { "company", "旧公司" } } },
        { "protected", { { "auth_code", base64("old-code") }, { "api_key", "" } } },
    });
    write_text(m_earlier, earlier_text);
    // load flattens the document: plain values and opened secrets end up side by side in one
    // object.
    Json const earlier_settings = { { "email", "old@163.com" }, { "company", "旧公司" }, { "auth_code", "old-code" },
        { "api_key", "" } };

    EXPECT_EQ(make_store().load(), earlier_settings);
    // An own file that cannot be used falls back as well.
    for (char const* broken : { "{not json", "[1, 2]", "", "\"text\"", "null" }) {
        SCOPED_TRACE(broken);
        write_text(m_own, broken);
        EXPECT_EQ(make_store().load(), earlier_settings);
    }

    UserSettingsStore store = make_store();
    store.save({ { "email", "new@qq.com" }, { "auth_code", "new-code" } });
    // Saving goes to the own file alone; the earlier one is a source to read and stays unchanged.
    EXPECT_EQ(core::read_file(m_earlier), earlier_text);
    Json loaded = make_store().load();
    EXPECT_EQ(loaded["email"], "new@qq.com");
    EXPECT_EQ(loaded["auth_code"], "new-code");
    // Once usable, the own file replaces the earlier one as a whole. The two are not merged, so
    // the company known only to the earlier file is gone.
    EXPECT_FALSE(loaded.contains("company"));
}

TEST_F(SettingsStoreTest, EarlierPathsThatAreMissingOrTheOwnFileAreDropped)
{
    write_text(m_own, "{}");
    write_text(m_earlier, "{}");
    // Names the own file by a detour. Comparing paths as plain text would miss that and make the
    // store its own fallback.
    fs::path own_spelled_otherwise = m_dir / "roaming/Tallywick/../Tallywick/./user_settings.json";
    // Of the four candidates one remains: the missing file and the own file are dropped, and the
    // repeated earlier path is kept once. No secret store is needed, since only the constructor's
    // choice of paths is looked at.
    UserSettingsStore store(
        m_own, { m_dir / "missing/user_settings.json", own_spelled_otherwise, m_earlier, m_earlier }, nullptr);
    EXPECT_EQ(store.fallback_paths(), std::vector<fs::path> { m_earlier });
}

TEST_F(SettingsStoreTest, ClearRemovesTheSecretsAndTheFile)
{
    shared_secret_service_session();
    UserSettingsStore store = make_store();
    store.save({ { "email", "user@qq.com" }, { "auth_code", "code" }, { "api_key", "key-123456" } });
    store.clear();
    EXPECT_FALSE(fs::exists(m_own));
    EXPECT_EQ(stored_secret("auth_code"), std::nullopt);
    EXPECT_EQ(stored_secret("api_key"), std::nullopt);
    // No earlier file exists in this test, so clear can simply delete the own file and nothing is
    // left to load.
    EXPECT_EQ(store.load(), Json::object());
    // Clearing again, with nothing left, is fine and creates nothing.
    store.clear();
    EXPECT_FALSE(fs::exists(m_own));
}

TEST_F(SettingsStoreTest, ClearKeepsTheEarlierFileFromComingBack)
{
    shared_secret_service_session();
    std::string earlier_text = core::dump_json({
        { "version", 1 },
        { "values", { { "email", "old@163.com" } } },
        { "protected", { { "auth_code", base64("old-code") } } },
    });
    write_text(m_earlier, earlier_text);
    UserSettingsStore store = make_store();
    store.save({ { "email", "user@qq.com" }, { "auth_code", "code" } });
    store.clear();

    EXPECT_EQ(stored_secret("auth_code"), std::nullopt);
    // The earlier file is still on disk with its credentials, and deleting the own file would
    // bring them back at the next load. clear therefore leaves an own file without content, which
    // is an object and so counts as usable.
    EXPECT_EQ(make_store().load(), Json::object());
    EXPECT_EQ(read_own(), (Json { { "version", 1 }, { "values", Json::object() }, { "protected", Json::object() } }));
    EXPECT_EQ(core::read_file(m_earlier), earlier_text);
}

TEST_F(SettingsStoreTest, ClearOnAMissingFileDoesNothing)
{
    // The earlier path is given but not on disk, so there is nothing to shut out and no emptied
    // file is written. The null secret store shows that this case gets by without one.
    UserSettingsStore store(m_own, { m_earlier }, nullptr);
    store.clear();
    // Even the parent folder must not appear, so clear may not prepare a directory before it knows
    // there is something to do.
    EXPECT_FALSE(fs::exists(m_own.parent_path()));
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesLoseNothing)
{
    shared_secret_service_session();
    // Two separate objects on one path, so a lock kept inside a single store would not be enough
    // to pass.
    UserSettingsStore first = make_store();
    UserSettingsStore second = make_store();
    first.save({ { "counter", 0 } });
    auto bump = [](UserSettingsStore& store) {
        for (int i = 0; i < 25; ++i) {
            // update hands the callback the settings as stored and saves what it returns. Reading,
            // merging and writing have to be one step: if both threads read 7, both would write 8
            // and one increment would be lost.
            store.update([](Json const& stored) {
                // A merge that takes a moment: another save must not slip in meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                Json next = stored;
                next["counter"] = stored.value("counter", 0) + 1;
                return next;
            });
        }
    };
    std::thread a([&] { bump(first); });
    std::thread b([&] { bump(second); });
    // Both threads must be finished before the count is read, and a thread object that is
    // destroyed unjoined ends the program.
    a.join();
    b.join();
    // Two threads with 25 updates each, starting from 0.
    EXPECT_EQ(first.load()["counter"], 50);
    // Neither temporary files nor anything used for locking may stay behind in the settings
    // folder.
    EXPECT_EQ(files_in(m_own.parent_path()), std::vector<std::string> { "user_settings.json" });
}

TEST_F(SettingsStoreTest, WithoutASecretServiceSavingFailsAndTheFileStaysAsItWas)
{
    // The variables below cut off the ways to a session bus: the address names a socket that does
    // not exist, the runtime directory holds no bus, and there is no display to start one from.
    // They apply to a whole process, which is why this does not run alongside the shared session.
    TW_IN_FRESH_PROCESS({
        ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
        ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", m_dir.path().string());
        ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string());
        std::string previous = core::dump_json({
            { "version", 1 },
            { "values", { { "email", "before@qq.com" } } },
            { "protected",
                { { "auth_code", "keychain:" + secret_service_name(m_own, "auth_code") },
                    { "api_key", "keychain:" + secret_service_name(m_own, "api_key") } } },
        });
        write_text(m_own, previous);
        UserSettingsStore store = make_store();

        try {
            // The new auth_code has to go to the secret store, which cannot be reached. The email
            // needs no secret store, yet it must not be written either: the save succeeds as a
            // whole or leaves the previous file and its references in place, with no temporary
            // file beside it.
            store.save({ { "email", "after@qq.com" }, { "auth_code", "new-secret-code" } });
            ADD_FAILURE() << "saved without a secret store";
        } catch (platform::SecretStoreUnavailable const& failure) {
            // The failure carries three things for different readers: a stable code, an English
            // text and a Chinese message for the user.
            EXPECT_EQ(failure.reason_code(), "SECRET_STORE_UNAVAILABLE");
            EXPECT_NE(failure.text().find("System secret store is unavailable"), std::string::npos);
            EXPECT_NE(failure.user_message().find("系统密钥存储不可用"), std::string::npos);
        } catch (std::exception const& other) {
            // Reports another exception type with its text instead of letting it escape from the
            // block.
            ADD_FAILURE() << "untyped failure: " << other.what();
        }
        EXPECT_EQ(core::read_file(m_own), previous);
        EXPECT_EQ(files_in(m_own.parent_path()), std::vector<std::string> { "user_settings.json" });

        // Loading still works; the secrets just cannot be opened.
        Json loaded = store.load();
        EXPECT_EQ(loaded["email"], "before@qq.com");
        EXPECT_EQ(loaded["auth_code"], "");
        EXPECT_EQ(loaded["api_key"], "");
        // Clearing ignores the unreachable store.
        store.clear();
        EXPECT_FALSE(fs::exists(m_own));
    });
}

TEST_F(SettingsStoreTest, WithoutASecretServiceEmptyCredentialsStillSave)
{
    // Here the bus address is unset, not wrong, so the lookup goes on to the empty runtime
    // directory and finds nothing there. With both credentials empty there is no secret to store,
    // and failing to remove old entries must not stop the save: a user without a keyring can still
    // keep the other settings.
    TW_IN_FRESH_PROCESS({
        ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
        ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", m_dir.path().string());
        ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        UserSettingsStore store = make_store();
        store.save({ { "email", "" }, { "auth_code", "" }, { "api_key", "" }, { "remember_settings", false } });
        EXPECT_EQ(read_own()["protected"], (Json { { "auth_code", "" }, { "api_key", "" } }));
        EXPECT_EQ(store.load()["remember_settings"], false);
    });
}

}
}
