#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::platform {
class SecretStore;
}

namespace tallywick::app {

inline constexpr std::string_view SENSITIVE_KEYS[] = { "auth_code", "api_key" };
inline constexpr std::string_view SECRET_ACCOUNT_NAME = "Tallywick";
inline constexpr std::string_view SECRET_REFERENCE_PREFIX = "keychain:";
inline constexpr int SETTINGS_FILE_VERSION = 1;

bool is_sensitive_key(std::string_view key);

// Fresh copies of the model-service defaults.
core::Json default_glm_profile_limits();   // {"ocr": 2, "text": 2, "vision_quality": 2}
core::Json default_glm_model_candidates(); // {"text": [], "vision_quality": []}

// The settings mapping the frontend sees, with every known key at its default:
// email, auth_code, api_key, save_path (the default save path), date_from, date_to,
// quick_range "last_30_days", company, glm_profile_limits, glm_model_candidates,
// remember_settings true, imap_host "", imap_port 993, glm_api_base
// "https://open.bigmodel.cn", mail_source "imap", mail_folder_path "".
core::Json default_user_settings();
bool is_known_setting_key(std::string_view key);

// Copies the mail-server override (`imap_host` text, `imap_port` integer) and the
// mail source (`mail_source`, `mail_folder_path` texts) from source when present with
// those types. They are no secrets, so they are kept even when the user chose not to
// remember settings.
void keep_mail_server(core::Json& settings, core::Json const& source);

// Copies the model service's address (`glm_api_base` text) from source when present.
// Like the mail server it is the user's configured service, no secret, and kept when
// settings are not remembered.
void keep_model_service(core::Json& settings, core::Json const& source);

// "Tallywick/{sha256 of the settings file's absolute path}/{key}".
std::string secret_service_name(std::filesystem::path const& settings_path, std::string_view key);

// The user's settings file: {"version": 1, "values": {...}, "protected": {...}}.
// Secrets (SENSITIVE_KEYS) stand in the file only as "keychain:{service name}"
// references; the secrets themselves live in the platform's secret store.
// Every load–merge–save and clear runs under one process-wide lock.
class UserSettingsStore {
public:
    // The user's settings file, the earlier files that exist, the system secret store.
    UserSettingsStore();
    explicit UserSettingsStore(std::filesystem::path settings_path);
    // Earlier files that do not exist or are the own file are dropped.
    UserSettingsStore(std::filesystem::path settings_path, std::vector<std::filesystem::path> earlier_paths,
        std::shared_ptr<platform::SecretStore> secrets);

    std::filesystem::path const& settings_path() const { return m_settings_path; }
    std::vector<std::filesystem::path> const& fallback_paths() const { return m_fallback_paths; }

    // The stored settings of the first usable file (own file, then the earlier ones):
    // every value, then every secret opened (empty text when it cannot be). No usable
    // file gives an empty mapping.
    core::Json load() const;

    // Writes the settings (secrets into the secret store first) and returns the path.
    // Throws platform::SecretStoreUnavailable / SecretStoreError or the write failure;
    // the previous file is then untouched.
    std::filesystem::path save(core::Json const& settings);

    // load, merge, save as one step under the store's lock: `merge` receives the
    // stored settings and returns what to save.
    std::filesystem::path update(std::function<core::Json(core::Json const& stored)> const& merge);

    // Deletes the secrets the own file references (failures ignored) and the own
    // file. When an earlier file exists, an empty own file stays instead so the
    // cleared settings do not come back from it. Earlier files are never touched.
    void clear();

private:
    std::string open_protected(std::string const& value) const;
    std::string protect(std::string_view key, std::string const& secret);

    std::filesystem::path m_settings_path;
    std::vector<std::filesystem::path> m_fallback_paths;
    std::shared_ptr<platform::SecretStore> m_secrets;
};

}
