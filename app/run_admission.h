#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <date/date.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallywick::app {

inline constexpr std::string_view MSG_ALREADY_RUNNING = "任务已在运行中";
inline constexpr std::string_view MSG_MISSING_CREDENTIALS = "缺少必要凭证，请填写邮箱、授权码和 API Key";
inline constexpr std::string_view MSG_MISSING_MAIL_FOLDER = "请选择本地邮件文件夹或 mbox 文件";
inline constexpr std::string_view MSG_MAIL_FOLDER_NOT_FOUND = "所选的本地邮件文件夹或 mbox 文件不存在";
inline constexpr std::string_view NO_API_KEY_LOG_TEXT = "未设置 API Key：需要模型服务识别的文件将保留待处理。";
inline constexpr std::string_view MSG_BAD_DATE_FROM = "开始日期格式必须为 YYYY-MM-DD";
inline constexpr std::string_view MSG_BAD_DATE_TO = "结束日期格式必须为 YYYY-MM-DD";
inline constexpr std::string_view MSG_DATES_REVERSED = "开始日期不能晚于结束日期";
inline constexpr std::string_view MSG_START_FAILED = "后台任务启动失败";
inline constexpr std::string_view MSG_STARTED = "任务已启动";
inline constexpr std::string_view MSG_FINALIZING = "任务正在收尾，请稍候";
inline constexpr std::string_view MSG_NOTHING_RUNNING = "当前没有正在运行的任务";
inline constexpr std::string_view MSG_STOP_ACCEPTED = "已收到停止指令，当前文件处理完成后将结束任务";
inline constexpr std::string_view STOP_STATUS_TEXT = "正在安全停止，当前文件处理完后结束...";
inline constexpr std::string_view ADMISSION_FAILURE_USER_MESSAGE = "后台任务启动失败，请重试。";

// A step of admission that failed without a typed failure of its own (run state,
// settings persistence); the admission answers "后台任务启动失败".
class AdmissionStepFailed : public core::Failure {
public:
    explicit AdmissionStepFailed(std::string text)
        : core::Failure("AdmissionStepFailed", "", "", std::move(text))
    {
    }
};

// The three secrets of an admitted run, kept apart from everything that is logged or
// recorded; their text form is fixed.
struct RunAdmissionSecrets {
    std::string email_address;
    std::string auth_code;
    std::string api_key;

    static constexpr std::string_view TEXT = "_RunAdmissionSecrets(<process-only redacted>)";
    std::string text() const { return std::string(TEXT); }
};
std::ostream& operator<<(std::ostream& out, RunAdmissionSecrets const& secrets);

struct MailSourceSetting;

// Empty when the secrets and settings are what the run's mail source needs, else the
// refusal. The mailbox needs the address, the authorisation code and the API key; a
// local folder needs only an existing folder or file (the address is optional, and
// without an API key the documents that need the model service are held).
std::string credential_refusal(MailSourceSetting const& source, RunAdmissionSecrets const& secrets);

// The checked, immutable description of a run to admit (no secrets).
struct AdmissionCandidate {
    std::string rules_text;
    std::string requested_save_path;
    std::string effective_save_path;
    std::string date_from;
    std::string date_to;
    std::string account_id;
    std::string channel_id;
    std::string email_domain;
    std::string run_context_json; // keys sorted, non-ASCII kept
    std::string started_at;       // local "%Y-%m-%d %H:%M:%S"
    date::year_month_day today;   // the Shanghai day of admission
};

struct AdmissionRequest {
    std::string rules_text;
    std::string save_path;
    std::string date_from;
    std::string date_to;
    std::string email_address;
};

// The candidate, or the refusal message (a date message).
std::variant<AdmissionCandidate, std::string> build_admission_candidate(AdmissionRequest const& request,
    core::Json const& run_context, std::filesystem::path const& default_save_path, date::year_month_day today);

// Empty when the dates are acceptable, else the refusal message. A date must be
// ASCII "YYYY-MM-DD" naming a day that exists.
std::string validate_dates(std::string_view date_from, std::string_view date_to);

// After the last "@", lower-cased; empty without one.
std::string email_domain_of(std::string_view address);
// First 12 hexadecimal digits of the stable hash of the address.
std::string account_identifier(std::string_view address);
// First label of the domain, "email" for an empty domain.
std::string channel_identifier(std::string_view domain);
// The day after date_to ("YYYY-MM-DD"), or the day after today when date_to is empty.
std::string before_exclusive_of(std::string_view date_to, date::year_month_day today);

// What admission created on disk, so that a failed admission removes exactly that
// and nothing else.
class CreatedDirectories {
public:
    // Creates the folder and its missing parents one level at a time, recording each
    // level this call itself created. Failures reach the caller.
    void create(std::filesystem::path const& dir);
    // A folder another of admission's own calls is known to have created.
    void record_directory(std::filesystem::path const& dir);
    // A file admission itself wrote.
    void record_file(std::filesystem::path const& file);

    // Deletes the recorded files, then removes the recorded folders deepest first,
    // each only while it is empty. Never throws, never removes anything recursively.
    void roll_back() noexcept;

    std::vector<std::filesystem::path> const& directories() const { return m_directories; }

private:
    std::vector<std::filesystem::path> m_directories;
    std::vector<std::filesystem::path> m_files;
};

}
