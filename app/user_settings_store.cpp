/*
 * Keeps the user's settings in one JSON file and moves the sensitive ones out of it into a secret
 * store. Saving splits the mapping: ordinary values go under "values", while each sensitive key is
 * handed to the store and leaves only a reference under "protected". Loading reverses this and
 * falls back to earlier files when the own file cannot be used. A reference contains a hash of the
 * settings file's path, so two files never share secret entries. Public operations that read or
 * write the file take the same recursive lock, and an update is a load and a save inside one hold
 * of it.
 */
#include "app/user_settings_store.h"

#include "extract/model_profile.h"

#include "app/app_directories.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "platform/secret_store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

// One lock for every store object: two objects on the same file must not interleave
// a load–merge–save with a clear.
std::recursive_mutex& store_mutex()
{
    // Recursive because update holds the lock while load and save take it again on the same
    // thread; a plain mutex would deadlock there.
    static std::recursive_mutex mutex;
    return mutex;
}

// Gives one spelling per path, since the result is hashed into secret names and compared with
// other paths. "/a/b/../c/" first becomes "/a/c/" and then, without its trailing separator,
// "/a/c". A bare root has no relative part and stays as it is.
fs::path absolute_normal(fs::path const& path)
{
    fs::path out = fs::absolute(path).lexically_normal();
    if (!out.has_filename() && out.has_relative_path())
        out = out.parent_path();
    return out;
}

// Equal spellings match even when nothing exists at that path; otherwise the file system decides,
// which also catches links. An error, such as a missing file, counts as different.
bool same_file(fs::path const& a, fs::path const& b)
{
    if (a == b)
        return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The file as a JSON object, or nullopt when it is missing, unreadable, malformed or
// not an object.
std::optional<Json> read_settings_file(fs::path const& path)
{
    std::error_code ec;
    // The error code overload makes an inaccessible path read as "no file" instead of throwing, so
    // load can go on to the next candidate.
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    // Read and parse errors end in the same nullopt as a missing file; callers cannot tell these
    // cases apart.
    try {
        Json doc = core::parse_json(core::read_file(path));
        if (doc.is_object())
            return doc;
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

// Maps a Base64 character to its six bits: 'A' is 0, 'a' 26, '0' 52. The result -1 marks a
// character outside the alphabet, '=' included, because padding is handled by the caller.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard alphabet with padding; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            // Padding counts only in the last two places of the final group. Its value is 0 so
            // that the group can still be assembled from four parts.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            // Once a '=' was seen, nothing but '=' may follow, so "TQ=x" is refused.
            if (padding > 0)
                return std::nullopt;
            v[j] = base64_value(c);
            if (v[j] < 0)
                return std::nullopt;
        }
        // Four six-bit values make 24 bits, cut into up to three bytes. "TQ==" gives 19 and 16, so
        // bits is 0x4D0000; with two paddings only the first byte, 'M', is written.
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (padding < 2)
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

// A missing or null secret reads as empty text, which protect takes as a request to delete. Other
// types throw, and the message names the key but not the value.
std::string secret_text(Json const& settings, std::string_view key)
{
    auto it = settings.find(std::string(key));
    if (it == settings.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw core::InvalidArgument(std::string(key) + " must be text");
    return it->get<std::string>();
}

// The skeleton shared by save, which fills it, and clear, which writes it unfilled. Its being a
// valid object is what stops load from moving on to an earlier file.
Json empty_settings_file()
{
    Json doc = Json::object();
    doc["version"] = SETTINGS_FILE_VERSION;
    doc["values"] = Json::object();
    doc["protected"] = Json::object();
    return doc;
}

void write_settings_file(fs::path const& path, Json const& doc)
{
    fs::path dir = path.parent_path();
    std::error_code ec;
    // The error is ignored here because the directory check that follows decides: a folder that
    // already exists is fine, however creation ended.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        throw core::Failure("DirectoryError", "", "", "cannot create directory " + dir.string());
    // A uniquely named sibling, flushed, then renamed over the file.
    core::write_json_atomic(path, doc, 2);
}

constexpr std::string_view KNOWN_SETTING_KEYS[] = {
    "email", "auth_code", "api_key", "save_path", "date_from", "date_to", "quick_range", "company",
    "glm_profile_limits", "glm_model_candidates", "remember_settings", "imap_host", "imap_port", "glm_api_base",
    "mail_source", "mail_folder_path",
};

}

bool is_sensitive_key(std::string_view key)
{
    return std::find(std::begin(SENSITIVE_KEYS), std::end(SENSITIVE_KEYS), key) != std::end(SENSITIVE_KEYS);
}

Json default_glm_profile_limits()
{
    return Json { { "ocr", 2 }, { "text", 2 }, { "vision_quality", 2 } };
}

Json default_glm_model_candidates()
{
    return Json { { "text", Json::array() }, { "vision_quality", Json::array() } };
}

// Values a user has not set yet. The default save path is asked for on each call, and the two
// nested mappings are built anew, so a caller may change the result freely.
Json default_user_settings()
{
    Json out = Json::object();
    out["email"] = "";
    out["auth_code"] = "";
    out["api_key"] = "";
    out["save_path"] = default_save_path().string();
    out["date_from"] = "";
    out["date_to"] = "";
    out["quick_range"] = "last_30_days";
    out["company"] = "";
    out["glm_profile_limits"] = default_glm_profile_limits();
    out["glm_model_candidates"] = default_glm_model_candidates();
    out["remember_settings"] = true;
    out["imap_host"] = "";
    out["imap_port"] = 993;
    out["glm_api_base"] = std::string(extract::DEFAULT_GLM_API_BASE);
    out["mail_source"] = "imap";
    out["mail_folder_path"] = "";
    return out;
}

bool is_known_setting_key(std::string_view key)
{
    return std::find(std::begin(KNOWN_SETTING_KEYS), std::end(KNOWN_SETTING_KEYS), key) != std::end(KNOWN_SETTING_KEYS);
}

// Each entry is copied on its own and only with the expected type. A missing or mistyped one
// leaves whatever settings already holds, so a port given as the text "993" is not taken over.
void keep_mail_server(core::Json& settings, core::Json const& source)
{
    if (!source.is_object())
        return;
    if (auto host = source.find("imap_host"); host != source.end() && host->is_string())
        settings["imap_host"] = *host;
    if (auto port = source.find("imap_port"); port != source.end() && port->is_number_integer())
        settings["imap_port"] = *port;
    for (char const* key : { "mail_source", "mail_folder_path" }) {
        if (auto value = source.find(key); value != source.end() && value->is_string())
            settings[key] = *value;
    }
}

void keep_model_service(core::Json& settings, core::Json const& source)
{
    if (!source.is_object())
        return;
    if (auto base = source.find("glm_api_base"); base != source.end() && base->is_string())
        settings["glm_api_base"] = *base;
}

// The path is normalized before hashing, so a relative and an absolute spelling of the same file
// find the same secret. A file moved to another folder gets new names, while references already
// written in it keep the old ones.
std::string secret_service_name(fs::path const& settings_path, std::string_view key)
{
    return std::string(APP_DIR_NAME) + "/" + core::sha256_hex(absolute_normal(settings_path).string()) + "/"
        + std::string(key);
}

UserSettingsStore::UserSettingsStore()
    : UserSettingsStore(app::settings_path(), earlier_settings_paths(), platform::system_secret_store())
{
}

UserSettingsStore::UserSettingsStore(fs::path settings_path)
    : UserSettingsStore(std::move(settings_path), earlier_settings_paths(), platform::system_secret_store())
{
}

UserSettingsStore::UserSettingsStore(fs::path settings_path, std::vector<fs::path> earlier_paths,
    std::shared_ptr<platform::SecretStore> secrets)
    : m_settings_path(absolute_normal(settings_path))
    , m_secrets(std::move(secrets))
{
    // m_settings_path is already normalized here, which the comparison with each candidate relies
    // on. The order of the given paths is kept, and it is the order in which load tries them.
    for (auto const& earlier : earlier_paths) {
        fs::path candidate = absolute_normal(earlier);
        std::error_code ec;
        if (!fs::exists(candidate, ec) || same_file(candidate, m_settings_path))
            continue;
        // Two spellings of one earlier file would only be read twice, so the first one stands for
        // both.
        if (std::none_of(m_fallback_paths.begin(), m_fallback_paths.end(),
                [&](fs::path const& known) { return same_file(known, candidate); }))
            m_fallback_paths.push_back(candidate);
    }
}

Json UserSettingsStore::load() const
{
    std::lock_guard lock(store_mutex());
    std::optional<Json> doc = read_settings_file(m_settings_path);
    // The loop stops at the first file that parses to an object, even one without values. Files
    // are never merged with each other.
    for (size_t i = 0; !doc && i < m_fallback_paths.size(); ++i)
        doc = read_settings_file(m_fallback_paths[i]);
    Json settings = Json::object();
    if (!doc)
        return settings;

    if (auto values = doc->find("values"); values != doc->end() && values->is_object()) {
        for (auto const& [key, value] : values->items())
            settings[key] = value;
    }
    // Runs after the plain values, so a key present in both sections ends up with its protected
    // content.
    if (auto secrets = doc->find("protected"); secrets != doc->end() && secrets->is_object()) {
        for (auto const& [key, value] : secrets->items())
            settings[key] = value.is_string() ? open_protected(value.get<std::string>()) : std::string();
    }
    return settings;
}

// Turns the text stored under "protected" back into the secret: a reference is looked up in the
// store, anything else is decoded. Failures on either way give empty text, so one unreachable
// secret does not keep the other settings from loading.
std::string UserSettingsStore::open_protected(std::string const& value) const
{
    if (value.empty())
        return {};
    if (value.starts_with(SECRET_REFERENCE_PREFIX)) {
        if (!m_secrets)
            return {};
        try {
            std::string service = value.substr(SECRET_REFERENCE_PREFIX.size());
            return m_secrets->lookup(service, std::string(SECRET_ACCOUNT_NAME)).value_or("");
        } catch (std::exception const&) {
            return {};
        }
    }
    // Earlier versions wrote the plain bytes as Base64 where no sealing was available.
    // (Windows opens its DPAPI-sealed form here instead.)
    std::optional<std::string> bytes = base64_decode(value);
    // Decoded bytes that are not valid UTF-8 cannot go into the settings as text and are treated
    // as no secret.
    if (!bytes || !core::is_valid_utf8(*bytes))
        return {};
    return *bytes;
}

// Returns what the file should contain for this key: empty text when there is no secret, otherwise
// a reference. A non-empty secret without a store throws, so it never reaches the file in plain
// form.
std::string UserSettingsStore::protect(std::string_view key, std::string const& secret)
{
    std::string service = secret_service_name(m_settings_path, key);
    if (secret.empty()) {
        // Nothing to keep: drop an earlier secret rather than store an empty one, so an
        // emptied credential needs no reachable store.
        if (m_secrets) {
            try {
                m_secrets->remove(service, std::string(SECRET_ACCOUNT_NAME));
            } catch (std::exception const&) {
            }
        }
        return {};
    }
    if (!m_secrets)
        throw platform::SecretStoreUnavailable("this system has no secret store");
    // Stored before the reference is returned, so a failing store throws and save never writes a
    // reference to a secret that was not accepted.
    m_secrets->store(service, std::string(SECRET_ACCOUNT_NAME), secret);
    return std::string(SECRET_REFERENCE_PREFIX) + service;
}

// Replaces the stored settings as a whole. A sensitive key absent from the mapping is treated as
// empty, and its stored secret is removed, so callers that change only one setting should go
// through update.
fs::path UserSettingsStore::save(Json const& settings)
{
    std::lock_guard lock(store_mutex());
    if (!settings.is_object())
        throw core::InvalidArgument("settings must be a mapping");

    Json doc = empty_settings_file();
    Json& values = doc["values"];
    Json& secrets = doc["protected"];
    for (auto const& [key, value] : settings.items()) {
        // Sensitive keys are left out here, or they would stand in the file as plain text. A null
        // value is written as empty text.
        if (!is_sensitive_key(key))
            values[key] = value.is_null() ? Json("") : value;
    }
    // Every secret goes to the store before the file is touched: a store failure
    // leaves the previous file as it was.
    for (auto key : SENSITIVE_KEYS)
        secrets[std::string(key)] = protect(key, secret_text(settings, key));

    write_settings_file(m_settings_path, doc);
    return m_settings_path;
}

// If merge throws, nothing has been written. It runs with the lock held, so a slow merge blocks
// the other store objects too, and it receives the secrets already opened.
fs::path UserSettingsStore::update(std::function<Json(Json const& stored)> const& merge)
{
    std::lock_guard lock(store_mutex());
    return save(merge(load()));
}

// Collects the names of the secrets first, because the references are lost once the file is
// emptied or deleted.
void UserSettingsStore::clear()
{
    std::lock_guard lock(store_mutex());
    if (m_secrets) {
        std::vector<std::string> services;
        if (std::optional<Json> doc = read_settings_file(m_settings_path)) {
            if (auto secrets = doc->find("protected"); secrets != doc->end() && secrets->is_object()) {
                // Names are taken from the file as written, since a file brought over from another
                // path refers to secrets stored under that path's hash.
                for (auto const& [key, value] : secrets->items()) {
                    if (value.is_string() && value.get<std::string>().starts_with(SECRET_REFERENCE_PREFIX))
                        services.push_back(value.get<std::string>().substr(SECRET_REFERENCE_PREFIX.size()));
                }
            }
        }
        // Also this file's own names, in case an entry outlived its reference.
        for (auto key : SENSITIVE_KEYS) {
            std::string own = secret_service_name(m_settings_path, key);
            if (std::find(services.begin(), services.end(), own) == services.end())
                services.push_back(own);
        }
        for (auto const& service : services) {
            try {
                m_secrets->remove(service, std::string(SECRET_ACCOUNT_NAME));
            } catch (std::exception const&) {
            }
        }
    }

    // Asked again now, as an earlier file found at construction may have been deleted since.
    bool earlier_exists = std::any_of(m_fallback_paths.begin(), m_fallback_paths.end(), [](fs::path const& path) {
        std::error_code ec;
        return fs::exists(path, ec);
    });
    if (earlier_exists) {
        // An empty own file keeps the earlier one from being read again.
        write_settings_file(m_settings_path, empty_settings_file());
        return;
    }
    std::error_code ec;
    // Removing a file that is not there is no error, so clearing twice succeeds. Only a real
    // failure to delete is reported.
    fs::remove(m_settings_path, ec);
    if (ec)
        throw core::Failure("SettingsClearError", "", "", "cannot delete the settings file: " + ec.message());
}

}
