// The pure rules of the run's stage actions: masking of progress texts, the scan's
// range texts, the IMAP server setting and the typed failures.

#include "app/email_auth_check.h"
#include "app/mail_source_setting.h"
#include "app/stage_actions.h"
#include "app/stage_failures.h"
#include "mail/email_channels.h"
#include "run/run_coordinator.h"

#include <gtest/gtest.h>

namespace tallywick::app {
namespace {

using core::Json;

// Table tests for functions that turn settings, requests and failures into texts and small values,
// with no server or window involved. Secrets are masked in progress texts, a request and a given
// day become the two forms of the scan range, and loosely typed settings become a usable server or
// mail source. Failures are followed from exception to reason code to status text, each step
// feeding the next. The expected strings are compared in full nearly everywhere, so a change of
// wording shows up here.
constexpr char ADDRESS[] = "Reimburse.Me@qq.com";
constexpr char LABEL[] = "qq:0a1b2c3d4e5f";
// The dot and the star would act as operators if the code were used as a search pattern, which the
// wildcard case below relies on.
constexpr char CODE[] = "abcd.efgh*1";
// Brackets and a plus serve the same end for the key: taken as a pattern, this text would not
// match itself.
constexpr char KEY[] = "sk-Key(91)+x";

TEST(StageActions, ProgressMessagesNeverShowSecrets)
{
    struct Case {
        char const* name;
        std::string message;
        std::string expected;
    };
    // The address gives way to the label, the code to [redacted-auth] and the key to
    // [redacted-api-key]. Matching ignores case and replaces repeated hits, as in
    // "ABCD.EFGH*1/abcd.EFGH*1", where both halves go and the slash stays.
    Case const cases[] = {
        { "address in upper case", "登录 REIMBURSE.ME@QQ.COM 成功", std::string("登录 ") + LABEL + " 成功" },
        { "code and key", std::string("code=") + CODE + " key=" + KEY, "code=[redacted-auth] key=[redacted-api-key]" },
        { "code in other case, twice", "ABCD.EFGH*1/abcd.EFGH*1", "[redacted-auth]/[redacted-auth]" },
        // Pattern characters in a secret are literal: "." must not match any letter.
        { "dot is no wildcard", "abcdXefgh*1", "abcdXefgh*1" },
        { "nothing secret", "正在读取邮箱 UID 并进行本地日期过滤。", "正在读取邮箱 UID 并进行本地日期过滤。" },
        { "empty", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_progress_message(c.message, ADDRESS, LABEL, CODE, KEY), c.expected);
    }
}

TEST(StageActions, MaskingHandlesOverlapsEmptyAndNonAsciiSecrets)
{
    // A code that is part of the address: the longer secret wins, and no part of
    // either is left behind.
    EXPECT_EQ(mask_progress_message("user x-9@qq.com here", "x-9@qq.com", "qq:1", "x-9", ""), "user qq:1 here");
    // With no full address around it the shorter secret still counts, so preferring the longer one
    // must not drop the code from the search.
    EXPECT_EQ(mask_progress_message("x-9 alone", "x-9@qq.com", "qq:1", "x-9", ""), "[redacted-auth] alone");
    // A replacement text that contains a later secret is not masked again.
    EXPECT_EQ(mask_progress_message("auth", "", "", "auth", "red"), "[redacted-auth]");
    // Empty secrets replace nothing.
    EXPECT_EQ(mask_progress_message("a b", "", "qq:1", "", ""), "a b");
    // Unicode case folding for letters outside ASCII.
    EXPECT_EQ(mask_progress_message("Код ДЕЛО", "", "", "дело", ""), "Код [redacted-auth]");
    // A code that is not valid UTF-8 is still found byte by byte (ASCII case folded).
    std::string raw_code = "AB\xff";
    // The letters differ in case and still match, while the byte 0xFF has to be equal. The secret
    // cannot be decoded as UTF-8, so this needs a path that does not give up on such input.
    EXPECT_EQ(mask_progress_message("x ab\xff y", "", "", raw_code, ""), "x [redacted-auth] y");
}

// A missing start becomes today minus 30 days, a missing end repeats the start in the raw text,
// and BEFORE is exclusive. For 2024-03-15 without dates that gives 2024-02-14 twice and BEFORE
// 2024-03-16, the day after today.
TEST(StageActions, ScanRangeTexts)
{
    auto day = [](int y, unsigned m, unsigned d) { return date::year { y } / m / d; };
    struct Case {
        char const* name;
        std::string date_from;
        std::string date_to;
        std::string before_exclusive;
        date::year_month_day today;
        std::string raw;
        std::string imap;
    };
    // A given before_exclusive is used as it stands; otherwise BEFORE is the day after date_to, so
    // 2024-02-29 leads to 2024-03-01. The thirty days count back from today and not from date_to:
    // 2024-01-10 gives 2023-12-11, although the end is 2024-01-05.
    Case const cases[] = {
        { "no dates", "", "", "", day(2024, 3, 15), "2024-02-14 -> 2024-02-14", "SINCE 2024-02-14 / BEFORE 2024-03-16" },
        { "both dates", "2024-03-01", "2024-03-31", "2024-04-01", day(2024, 5, 1), "2024-03-01 -> 2024-03-31",
            "SINCE 2024-03-01 / BEFORE 2024-04-01" },
        { "only a start", "2024-02-28", "", "2024-03-02", day(2024, 3, 1), "2024-02-28 -> 2024-02-28",
            "SINCE 2024-02-28 / BEFORE 2024-03-02" },
        { "end over a leap day", "2024-02-01", "2024-02-29", "", day(2024, 3, 10), "2024-02-01 -> 2024-02-29",
            "SINCE 2024-02-01 / BEFORE 2024-03-01" },
        { "thirty days back over a year", "", "2024-01-05", "", day(2024, 1, 10), "2023-12-11 -> 2024-01-05",
            "SINCE 2023-12-11 / BEFORE 2024-01-06" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        run::RunRequest request;
        request.date_from = c.date_from;
        request.date_to = c.date_to;
        request.before_exclusive = c.before_exclusive;
        ScanRange range = scan_range(request, c.today);
        EXPECT_EQ(range.raw_text(), c.raw);
        EXPECT_EQ(range.imap_text(), c.imap);
    }
}

// Host and port are judged apart, and a bad value falls back alone instead of raising an error.
// Port 70000 is above the TCP limit of 65535 and becomes 993 while host "h" is kept.
TEST(StageActions, ImapServerSettingTakesOnlyUsableValues)
{
    struct Case {
        char const* name;
        Json settings;
        std::string host;
        int port;
    };
    // Text is trimmed before use, so " 2993 " counts as a port and a host of blanks counts as
    // none. Settings that are not an object give the same result as an empty object.
    Case const cases[] = {
        { "absent", Json::object(), "", 993 },
        { "not a mapping", Json::array(), "", 993 },
        { "host and port", Json { { "imap_host", " mail.corp.example " }, { "imap_port", 1993 } }, "mail.corp.example", 1993 },
        { "port as digits", Json { { "imap_host", "h" }, { "imap_port", " 2993 " } }, "h", 2993 },
        { "port out of range", Json { { "imap_host", "h" }, { "imap_port", 70000 } }, "h", 993 },
        { "port zero", Json { { "imap_port", 0 } }, "", 993 },
        { "port with letters", Json { { "imap_port", "99x" } }, "", 993 },
        { "port as float", Json { { "imap_port", 993.5 } }, "", 993 },
        { "host not text", Json { { "imap_host", 5 } }, "", 993 },
        { "blank host", Json { { "imap_host", "  " } }, "", 993 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = imap_server_setting(c.settings);
        EXPECT_EQ(server.host, c.host);
        EXPECT_EQ(server.port, c.port);
    }
}

// The coordinator shows a failure as "{user message} [{reason code}]" and picks the
// status by reason code: both follow from the type.
TEST(StageActions, TypedFailuresCarryTheirCodesAndMessages)
{
    struct Case {
        // Holding the failure as an exception_ptr lets one table carry unrelated types and hands
        // them over the way a catch block would.
        std::exception_ptr failure;
        char const* type_name;
        char const* reason_code;
        std::string user_message;
        char const* status;
    };
    // The two IMAP failures share a reason code and so a status, and differ only in the message.
    // The text given to QuotaExhaustedError does not appear in its user message, which is fixed.
    Case const cases[] = {
        { std::make_exception_ptr(ImapLoginError()), "ImapLoginError", "IMAP_LOGIN_FAILED",
            "邮箱登录失败，请检查授权码和 IMAP 设置。", "邮箱登录失败" },
        { std::make_exception_ptr(ImapServerRequiredError()), "ImapServerRequiredError", "IMAP_LOGIN_FAILED",
            std::string(mail::IMAP_HOST_REQUIRED_MESSAGE), "邮箱登录失败" },
        { std::make_exception_ptr(RemoteAuthError()), "RemoteAuthError", "REMOTE_AUTH_FAILED",
            "GLM API 身份验证失败，请检查 API Key。", "GLM API 身份验证失败" },
        { std::make_exception_ptr(QuotaExhaustedError("余额不足")), "QuotaExhaustedError", "QUOTA_EXHAUSTED",
            "GLM API 额度已耗尽，请充值或更换可用的 API Key。", "GLM API 额度不足" },
        { std::make_exception_ptr(ProcessingLoopFailure()), "ProcessingLoopFailure", "PROCESSING_FAILED",
            "处理过程中发生异常，请重试；如持续失败请查看诊断报告。", "处理失败" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type_name);
        auto info = core::describe_exception(c.failure);
        EXPECT_EQ(info.type_name, c.type_name);
        auto safe = run::make_safe_failure(c.failure);
        EXPECT_EQ(safe.reason_code, c.reason_code);
        EXPECT_EQ(safe.user_message, c.user_message);
        // The closing bracket is left out of the comparison, so further text may follow the reason
        // code without failing the test.
        EXPECT_TRUE(safe.error_text.starts_with(c.user_message + " [" + c.reason_code)) << safe.error_text;
        // The status is looked up from the code that make_safe_failure returned, which ties the
        // two steps together.
        EXPECT_EQ(run::failed_status_text(safe.reason_code), c.status);
    }
}

// The expected messages for Verified and Failed are the ones the API method is held to in
// stage_actions_email_auth_itest.cpp, so a new wording has to be changed in both places.
TEST(StageActions, EmailAuthAnswers)
{
    struct Case {
        EmailAuthResult result;
        bool success;
        std::string message;
    };
    Case const cases[] = {
        { EmailAuthResult::Verified, true, "邮箱授权验证成功" },
        { EmailAuthResult::Failed, false, "邮箱授权验证失败，请检查授权码、IMAP 设置或网络" },
        { EmailAuthResult::ServerRequired, false, std::string(mail::IMAP_HOST_REQUIRED_MESSAGE) },
    };
    for (auto const& c : cases) {
        auto answer = email_auth_answer(c.result);
        // Compares the whole object, so an extra key in the answer fails too.
        EXPECT_EQ(answer, (Json { { "success", c.success }, { "message", c.message } }));
    }
}

// An empty session and one that holds some other type both give a null pointer and no exception,
// so a caller has to test the result before using it.
TEST(StageActions, SessionFetcherIgnoresForeignSessions)
{
    EXPECT_EQ(session_fetcher(run::MailSession {}), nullptr);
    EXPECT_EQ(session_fetcher(run::MailSession { std::string("not a fetcher") }), nullptr);
}

}
}

namespace tallywick::app {
namespace {

// Only the word "folder", trimmed and in any case, selects the local folder; other words, other
// types and missing values leave the flag false.
TEST(StageActions, OnlyAFolderSettingReadsTheLocalFolder)
{
    struct Case {
        char const* name;
        core::Json settings;
        bool folder;
        char const* path;
    };
    // A folder setting without a path keeps folder true with an empty path, so the flag alone does
    // not prove there is something to read. For "imap" a stored path is dropped, which keeps a
    // leftover value from being used.
    Case const cases[] = {
        { "folder", { { "mail_source", "folder" }, { "mail_folder_path", " /home/li/邮件 " } }, true, "/home/li/邮件" },
        { "any case, spaces", { { "mail_source", " Folder " }, { "mail_folder_path", "/m.mbox" } }, true, "/m.mbox" },
        { "folder without a path", { { "mail_source", "folder" } }, true, "" },
        { "imap keeps no path", { { "mail_source", "imap" }, { "mail_folder_path", "/home/li/邮件" } }, false, "" },
        { "missing", core::Json::object(), false, "" },
        { "not text", { { "mail_source", 1 } }, false, "" },
        { "unknown word", { { "mail_source", "pop3" } }, false, "" },
        { "not a mapping", core::Json::array(), false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MailSourceSetting setting = mail_source_setting(c.settings);
        EXPECT_EQ(setting.folder, c.folder);
        EXPECT_EQ(setting.folder_path.string(), c.path);
    }
}

}
}
