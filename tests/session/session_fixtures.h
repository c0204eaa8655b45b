/*
 * Replaces the outer services of a processing session with scripted ones and builds the PDFs and
 * records it consumes. PdfTextReader settles a document from its printed text or passes it on, in
 * which case ScriptedModel answers by file name; ScriptedRecovery answers for links by URL. Both
 * scripted types hand out small clients through factory(), and these refer back to the one script
 * object, so answers and counters are shared and the script must outlive its clients.
 */
#pragma once

// A reader that reads MuPDF-made invoices by their own text (standing in for the
// layout parsers), a scripted model answer for what the local read cannot take, and
// link recovery that either delivers a staged file or fails with a given reason.

#include "core/atomic_file.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "pipeline/document_reader.h"
#include "pipeline/url_recovery_client.h"
#include "session/processing_session.h"
#include "tests/support/mail_fixture_builder.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tallywick::session::testing {

using core::Json;

// Finds the first place where the label is followed by a full-width or ASCII colon and returns the
// rest of that line, stripped. Gives an empty string when the label is missing. The label goes
// into the pattern as it is, so ASCII brackets in it would act as regex syntax; the full-width
// ones used below are plain characters.
inline std::string line_value(std::string const& text, std::string const& label)
{
    core::Regex pattern(label + "[:：]\\s*([^\\n]+)");
    auto match = pattern.search(text);
    return match ? core::python_strip(match->group(1)) : std::string();
}

// Reads the fields a test invoice prints: 类型, 发票号码, 开票日期, 购买方名称,
// 销售方名称, 价税合计 (小写). A PDF without 发票号码 needs the model.
class PdfTextReader final : public pipeline::LocalDocumentReader {
public:
    extract::LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
        extract::ProbeContext const&) override
    {
        std::string text = test_support::mail_fixture::pdf_text(core::read_file(document));
        std::string number = line_value(text, "发票号码");
        // The invoice number alone decides. Without it no fields are returned, even if other
        // labels were found.
        if (number.empty())
            return { extract::ProbeStatus::NeedsRemote, std::nullopt, "LOCAL_PROBE_UNRESOLVED", "" };
        // The text is passed on as printed, for example "¥88.00" with its currency sign. The date
        // likewise keeps its printed form, so turning both into file name parts is left to the
        // code under test.
        std::string amount = line_value(text, "价税合计（小写）");
        Json fields {
            { "is_invoice", true },
            { "Type", line_value(text, "类型") },
            { "InvoiceCode", "" },
            { "InvoiceNumber", number },
            { "Date", line_value(text, "开票日期") },
            { "Purchaser", line_value(text, "购买方名称") },
            { "Seller", line_value(text, "销售方名称") },
            { "Amount", amount },
        };
        return { extract::ProbeStatus::Resolved, fields, "LOCAL_TEST_LAYOUT", "local_test_layout" };
    }

    std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& document) override
    {
        // One fixed string stands for the page image, since the scripted model looks only at the
        // file name. A missing file gives no pages.
        return std::filesystem::exists(document) ? std::vector<std::string> { "aW1hZ2U=" } : std::vector<std::string> {};
    }
};

// The model's answers by file name.
struct ScriptedModel {
    // Keyed by the bare file name, so documents of the same name in different folders would share
    // an answer.
    std::map<std::string, Json> answers;
    // Atomic, so that readers working on different threads can count into it together.
    std::atomic<int> reads { 0 };

    pipeline::RemoteDocumentReaderFactory factory()
    {
        // Each call makes a new reader, and all of them use this one script.
        return [this] { return std::make_unique<Reader>(*this); };
    }

    struct Reader final : pipeline::RemoteDocumentReader {
        explicit Reader(ScriptedModel& model)
            : model(model)
        {
        }
        std::optional<Json> extract_remote_only(pipeline::RemoteReadRequest const& request) override
        {
            // Counted before the lookup, so a request without a scripted answer still shows up as
            // a read.
            ++model.reads;
            auto found = model.answers.find(request.document.filename().string());
            if (found == model.answers.end())
                return std::nullopt;
            return found->second;
        }
        Json last_extraction_trace() const override { return Json { { "engine", "glm" }, { "reason_code", "REMOTE_OK" } }; }
        Json last_timing_trace() const override { return Json::object(); }
        void close() override { }
        ScriptedModel& model;
    };
};

// Link recovery by URL: a staged file to deliver, or a failure reason.
struct ScriptedRecovery {
    // Looked up before fails, so a URL listed in both maps is delivered.
    std::map<std::string, std::string> delivers; // url -> pdf path
    std::map<std::string, std::string> fails;    // url -> reason code
    std::atomic<int> calls { 0 };
    // Left empty unless a test needs to act in the middle of a recovery, such as raising the stop
    // flag.
    std::function<void()> on_call;

    pipeline::UrlRecoveryClientFactory factory()
    {
        return [this] { return std::make_unique<Client>(*this); };
    }

    struct Client final : pipeline::UrlRecoveryClient {
        explicit Client(ScriptedRecovery& owner)
            : owner(owner)
        {
        }
        std::vector<pipeline::LinkRecoveryRecord> process_invoice_links(pipeline::LinkRecoveryJob const& job) override
        {
            // The count goes up before the callback runs, so the callback already sees the current
            // call included.
            ++owner.calls;
            if (owner.on_call)
                owner.on_call();
            pipeline::LinkRecoveryRecord record;
            record.source_url = job.text_content;
            if (auto found = owner.delivers.find(job.text_content); found != owner.delivers.end()) {
                record.status = "downloaded";
                record.pdf_path = found->second;
                record.download_mode = "direct";
                return { record };
            }
            record.status = "failed";
            auto found = owner.fails.find(job.text_content);
            // A URL that no test scripted fails with a general reason instead of passing unnoticed
            // as a success.
            record.reason_code = found != owner.fails.end() ? found->second : "URL_DOWNLOAD_FAILED";
            return { record };
        }
        ScriptedRecovery& owner;
    };
};

inline std::string write_pdf(std::filesystem::path const& path, std::vector<std::string> const& lines)
{
    // Lets tests name nested staging folders without making them first.
    std::filesystem::create_directories(path.parent_path());
    core::write_file_atomic(path, test_support::mail_fixture::invoice_pdf(lines));
    return path.string();
}

// A mail attachment as a source record. The default mail id differs from the one in link_record,
// so files and links come from separate mails unless a test says otherwise.
inline Json file_record(std::string const& path, std::string const& email_id = "101")
{
    return Json { { "filepath", path }, { "filename", std::filesystem::path(path).filename().string() },
        { "email_id", email_id }, { "subject", "发票" }, { "sender", "billing@shop.example" }, { "tier", 1 },
        { "source_kind", "attachment" } };
}

// A link as a source record: the URL stands in the filepath field too, and is_url marks it as no
// real path.
inline Json link_record(std::string const& url, std::string const& provider_family, std::string const& email_id = "202")
{
    Json record { { "filepath", url }, { "is_url", true }, { "source_url", url }, { "email_id", email_id },
        { "subject", "您的电子发票" }, { "sender", "alice.zhang@qq.com" }, { "tier", 1 }, { "source_kind", "url" },
        { "candidate_index", 1 } };
    // The key is left out altogether for a plain link, rather than stored as an empty text.
    if (!provider_family.empty())
        record["provider_family"] = provider_family;
    return record;
}

}
