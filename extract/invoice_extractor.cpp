/*
 * Turns one invoice document into a JSON record by trying several ways in order: local parsers,
 * OCR or embedded text read by a text model (track A), page images read by a vision model (track
 * B), and last a local result kept back from the probe. The private run method drives this and
 * keeps the state of the call in a Call object that the tracks fill. Records from all these ways
 * pass through adapt before they are returned. A failed track becomes a trace entry and hands over
 * to the next, and finish publishes trace and timings under m_trace_lock.
 */
#include "extract/invoice_extractor.h"

#include "core/ascii.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "extract/embedded_text_usefulness.h"
#include "extract/extraction_prompt.h"
#include "extract/glm_request_error.h"
#include "extract/invoice_fields.h"
#include "extract/invoice_record.h"
#include "extract/model_json_reader.h"
#include "extract/model_page_images.h"
#include "extract/railway_ticket_fixup.h"
#include "extract/remote_service_refused.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace tallywick::extract {

namespace {

// A track's own refusal (no document, a document too small to be one).
class TrackFailure : public core::Failure {
public:
    explicit TrackFailure(std::string text)
        : core::Failure("TrackFailure", "", "", std::move(text))
    {
    }
};

// The OCR answer held no usable text; the runtime asks again.
class OcrTextMissing : public core::Failure {
public:
    OcrTextMissing()
        : core::Failure("OcrTextMissing", "", "", "OCR text missing or too short")
    {
    }
};

// Stands in front of the document text in the user message; the extraction rules travel separately
// in the system message.
constexpr std::string_view USER_TEXT_PREFIX = "以下是提取出的票据文本，请提取信息并输出严格 JSON:\n\n";
// These attempt counts and timeouts are handed to the runtime, which does the repeating; the
// tracks themselves send each request once.
constexpr int OCR_ATTEMPTS = 2;
constexpr double OCR_TIMEOUT = 90.0;
constexpr int TEXT_ATTEMPTS = 3;
constexpr double TEXT_TIMEOUT = 45.0;
constexpr int VISION_ATTEMPTS = 3;
constexpr double VISION_TIMEOUT = 60.0;
constexpr double OCR_ZOOM = 2.0;
constexpr double VISION_ZOOM = 1.5;
// Applied both when pages are rendered and when the vision message is built, so surplus images
// passed in by a caller are left out.
constexpr int VISION_MAX_PAGES = 2;

// Engines of the local parsers that run inside track A, before the model.
constexpr std::string_view TRACK_A_LOCAL_ENGINES[] = { "local_email_body_receipt_pdf", "local_foreign_invoice_pdf",
    "local_cits_gbt_pdf", "local_ride_itinerary_pdf", "local_ihg_folio_pdf", "local_standard_einvoice_pdf" };

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a duration. Rounding works
// on tenths: 12.34 becomes 123.4, then 123, then 12.3.
double elapsed_ms(Clock::time_point since)
{
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    return std::round(ms * 10.0) / 10.0;
}

// The state of a track that has not run. It stays in the trace for track B when track A delivers a
// record.
core::Json fresh_track()
{
    return core::Json { { "status", "not_started" }, { "reason_code", nullptr }, { "message", nullptr } };
}

// A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
// before index 1 and one before index 4, giving 1,234,567. The test for i > 0 keeps 123456 from
// starting with a comma.
std::string thousands(std::uintmax_t value)
{
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// "A.PDF" gives "pdf", and a name without a dot gives an empty string. Unlike path::extension,
// this also finds "pdf" in a file named just ".pdf".
std::string lower_extension(std::filesystem::path const& path)
{
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : core::ascii_lower(std::string_view(name).substr(dot + 1));
}

// Binary mode matters, since text mode may alter line-end bytes on some platforms and so damage an
// image. A file that cannot be opened fails the track.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TrackFailure("无法读取文件");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Handed to the runtime as the reader of the answer for both text and vision requests. The message
// content must be a string that itself holds the JSON with the fields.
core::Json first_choice_content(core::Json const& body)
{
    core::Json const& content = body.at("choices").at(0).at("message").at("content");
    if (!content.is_string())
        throw ModelAnswerUnreadable();
    return read_model_json(content.get<std::string>());
}

// Prints the vision wait line at once and then every interval until stopped.
class WaitIndicator {
public:
    // The thread starts inside the initialiser list and uses the other members at once. The print
    // function runs on that thread and must not throw, because an exception leaving a thread ends
    // the program.
    WaitIndicator(std::function<void(std::string const&)> print, double interval_seconds)
        : m_thread([this, print = std::move(print), interval_seconds] {
            std::unique_lock lock(m_lock);
            do {
                // The lock is released while printing, so a slow print function does not hold it.
                // A stop set in the meantime is not lost: wait_for tests m_stop before it sleeps.
                lock.unlock();
                print(">>> [等待中] GLM-4.5V 正在解析票据视觉信息...");
                lock.lock();
            } while (!m_changed.wait_for(lock, std::chrono::duration<double>(interval_seconds), [&] { return m_stop; }));
        })
    {
    }
    // Runs on normal exit and when the request throws. The join keeps the thread from touching
    // members that are about to be destroyed.
    ~WaitIndicator()
    {
        {
            // Setting the flag under the lock closes the gap between the thread's test of m_stop
            // and its going to sleep, in which a notification would be missed.
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop { false };
    // Must stay the last member: members are built in order of declaration, and the thread needs
    // the lock, condition and flag to exist when it starts.
    std::thread m_thread;
};

}

// Lives on the stack of run and is passed by reference to the tracks, so calls running at the same
// time do not mix their prompts, traces or timings.
struct InvoiceExtractor::Call {
    std::string prompt;
    std::filesystem::path path; // absolute, or empty
    core::Json context;
    bool allow_local { true };
    Clock::time_point started;
    core::Json trace;
    core::Json timing = core::Json::object();
    // Filled by track_a and read again by the last fallback in run.
    std::optional<LocalExtractionProbe> probe; // run once per call
    // The two refusals are kept apart because track B's status takes precedence when both are set.
    std::optional<int> track_a_refusal;
    std::optional<int> track_b_refusal;
};

InvoiceExtractor::InvoiceExtractor(std::string api_key)
    : InvoiceExtractor(std::move(api_key), Options {})
{
}

InvoiceExtractor::InvoiceExtractor(std::string api_key, Options options)
    : m_local_probe(std::move(options.local_probe))
    , m_company_name(std::move(options.company_name))
    , m_print(std::move(options.print))
    , m_vision_wait_interval_seconds(options.vision_wait_interval_seconds)
{
    // Made absolute at once, so a later change of the working directory does not move the output.
    m_output_dir = std::filesystem::absolute(options.output_dir);
    std::filesystem::create_directories(m_output_dir);
    // With a runtime passed in, the API key and the runtime options are not used. Otherwise a new
    // one is built, with runtime_settings replacing the settings inside runtime_options.
    if (options.runtime) {
        m_runtime = std::move(options.runtime);
    } else {
        GlmRuntime::Options runtime_options = std::move(options.runtime_options);
        runtime_options.settings = options.runtime_settings;
        m_runtime = std::make_shared<GlmRuntime>(std::move(api_key), std::move(runtime_options));
    }
    // Ownership follows this option alone, so a runtime passed in is closed too if close_runtime
    // is set. Leave it unset for one that others still use.
    m_owns_runtime = options.close_runtime;
    // Has the same keys as the trace run starts with, so a reader before the first call finds the
    // usual shape.
    m_last_extraction_trace = core::Json { { "engine", nullptr }, { "reason_code", nullptr }, { "track_a", fresh_track() },
        { "track_b", fresh_track() }, { "result", nullptr }, { "timing_ms", core::Json::object() } };
}

InvoiceExtractor::~InvoiceExtractor()
{
    close();
}

void InvoiceExtractor::close()
{
    // The lock and flag let close be called repeatedly and from several threads, including the
    // later call by the destructor, while the runtime is closed at most once.
    std::lock_guard lock(m_close_lock);
    if (m_closed)
        return;
    m_closed = true;
    if (m_owns_runtime && m_runtime)
        m_runtime->close();
}

std::vector<std::string> InvoiceExtractor::valid_types()
{
    return get_document_type_names();
}

core::Json InvoiceExtractor::last_extraction_trace() const
{
    // A copy is returned under the lock, so a call that publishes meanwhile cannot change what the
    // reader holds. With parallel calls it shows whichever published last.
    std::lock_guard lock(m_trace_lock);
    return m_last_extraction_trace;
}

core::Json InvoiceExtractor::last_timing_trace() const
{
    std::lock_guard lock(m_trace_lock);
    return m_last_timing_trace;
}

void InvoiceExtractor::print(std::string const& line) const
{
    // The caller's function is called without a lock, and the wait indicator calls it from its own
    // thread, so it has to cope with calls from several threads.
    if (m_print) {
        m_print(line);
        return;
    }
    // Static, so shared by all extractors in the process: lines printed here do not get mixed. The
    // flush makes progress visible at once even when output is piped.
    static std::mutex stdout_lock;
    std::lock_guard lock(stdout_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void InvoiceExtractor::print_success(core::Json const& record) const
{
    // An empty field is replaced only in the printed line; the record stays as it is.
    auto shown = [&](char const* key, char const* fallback) {
        std::string text = field_text(record, key);
        return text.empty() ? std::string(fallback) : text;
    };
    print(">>> [解析成功] 识别到: " + shown("Seller", "未知") + " | 金额: " + shown("Amount", "0.00") + " | 类型: "
        + shown("Type", "未知"));
}

LocalExtractionProbe InvoiceExtractor::probe_local_only(std::filesystem::path const& document,
    core::Json const& document_context)
{
    if (!m_local_probe)
        throw core::InvalidArgument("InvoiceExtractor has no local probe");
    // A context that is not an object is replaced by an empty one, so the probe can rely on
    // getting an object.
    return m_local_probe(document, ProbeContext { document_context.is_object() ? document_context : core::Json::object(),
                                       m_company_name });
}

// A missing file or a failed rendering is logged and gives an empty list instead of an exception.
// If that list is then passed to an extraction, track B fails before sending a request.
std::vector<std::string> InvoiceExtractor::pdf_to_base64_image(std::filesystem::path const& document)
{
    std::error_code error;
    if (document.empty() || !std::filesystem::is_regular_file(document, error)) {
        core::log_error("PDF file not found: " + document.string());
        return {};
    }
    try {
        std::vector<std::string> images;
        for (auto const& png : render_pages_png(document, VISION_ZOOM, VISION_MAX_PAGES))
            images.push_back(base64_encode(png));
        return images;
    } catch (core::Failure const& failure) {
        core::log_error("Failed to convert PDF to base64 images: " + document.string() + ", Error: " + failure.text());
        return {};
    }
}

// Reconciles train ticket fields with the embedded text of up to two pages, then adapts the
// record. A record that adaptation does not accept comes back as JSON null, which run treats as no
// result.
core::Json InvoiceExtractor::adapt(Call& call, core::Json const& record)
{
    core::Json fixed = reconcile_train_ticket_embedded_fields(record, read_model_page_text(call.path, 2));
    auto adapted = adapt_extraction_result(fixed, call.path, call.context);
    return adapted ? *adapted : core::Json(nullptr);
}

void InvoiceExtractor::finish(Call& call)
{
    // Call this only once the trace is complete, since later changes to call are not seen by
    // readers. Both members are replaced under one lock, so neither is updated without the other.
    call.timing["total_ms"] = elapsed_ms(call.started);
    call.trace["timing_ms"] = call.timing;
    std::lock_guard lock(m_trace_lock);
    m_last_timing_trace = call.timing;
    m_last_extraction_trace = call.trace;
}

// Returns the document's text by the cheapest way: useful text embedded in a PDF is taken as it is
// and no OCR request is sent. Otherwise the first PDF page goes out as a PNG, or an image file
// with its bytes unchanged. Whatever fails here is rethrown and ends track A.
std::string InvoiceExtractor::track_a_ocr(Call& call)
{
    print(">>> [进度] 开始 OCR 提取...");
    auto started = Clock::now();
    try {
        core::Json payload = core::Json::object();
        if (lower_extension(call.path) == "pdf") {
            std::string text = read_model_page_text(call.path, 2);
            if (looks_like_useful_embedded_pdf_text(text)) {
                print(">>> [进度] 命中 PDF 文本快路径，直接复用内嵌文本");
                call.timing["track_a_ocr_ms"] = elapsed_ms(started);
                print(">>> [进度] OCR 提取完成");
                return text;
            }
            auto pages = render_pages_png(call.path, OCR_ZOOM, 1);
            if (pages.empty())
                throw PageRenderError("document has no pages");
            print(">>> [进度] PDF 已转为 PNG (" + thousands(pages[0].size()) + " bytes)，准备提交 OCR");
            payload["file"] = "data:image/png;base64," + base64_encode(pages[0]);
        } else {
            std::string extension = lower_extension(call.path);
            // An extension other than jpg or jpeg, including none, is declared as PNG.
            std::string type = (extension == "jpg" || extension == "jpeg") ? "image/jpeg" : "image/png";
            payload["file"] = "data:" + type + ";base64," + base64_encode(read_file(call.path));
        }
        core::Json text = m_runtime->request(
            "ocr", payload,
            [](core::Json const& body) {
                core::Json const* md = core::json_member(body, "md_results");
                // The limit counts characters after trimming, not bytes: two Chinese characters
                // are six bytes in UTF-8 and would pass a byte test for five, but are rejected
                // here.
                if (!md || !md->is_string() || core::code_point_count(core::python_strip(md->get<std::string>())) < 5)
                    throw OcrTextMissing();
                return *md;
            },
            OCR_ATTEMPTS, OCR_TIMEOUT);
        call.timing["track_a_ocr_ms"] = elapsed_ms(started);
        print(">>> [进度] OCR 提取完成");
        return text.get<std::string>();
    } catch (core::Failure const& failure) {
        // The time is recorded for a failed attempt as well. A refusal status is noted in the call
        // before the rethrow, because run later keeps only the message text of the exception.
        call.timing["track_a_ocr_ms"] = elapsed_ms(started);
        if (auto const* request = dynamic_cast<GlmRequestError const*>(&failure))
            if (request->http_status() && RemoteServiceRefused::is_refusal_status(*request->http_status()))
                call.track_a_refusal = request->http_status();
        print(">>> [错误] 模型调用失败，原因: " + failure.text());
        throw;
    }
}

core::Json InvoiceExtractor::track_a_chat(Call& call, std::string const& text)
{
    print(">>> [进度] 开始 LLM 分类及字段提取...");
    auto started = Clock::now();
    // The prompt goes in the system role and the document text in the user role. The low
    // temperature keeps answers to the same text close to each other.
    core::Json payload = {
        { "messages", core::Json::array({ { { "role", "system" }, { "content", call.prompt } },
                          { { "role", "user" }, { "content", std::string(USER_TEXT_PREFIX) + text } } }) },
        { "temperature", 0.1 },
    };
    try {
        core::Json fields = m_runtime->request("text", payload, first_choice_content, TEXT_ATTEMPTS, TEXT_TIMEOUT);
        call.timing["track_a_llm_ms"] = elapsed_ms(started);
        print(">>> [进度] LLM 分类完成");
        return fields;
    } catch (core::Failure const& failure) {
        call.timing["track_a_llm_ms"] = elapsed_ms(started);
        // This request follows only a successful text step, so at most one of the two steps of
        // track A sets the refusal.
        if (auto const* request = dynamic_cast<GlmRequestError const*>(&failure))
            if (request->http_status() && RemoteServiceRefused::is_refusal_status(*request->http_status()))
                call.track_a_refusal = request->http_status();
        print(">>> [错误] 模型调用失败，原因: " + failure.text());
        throw;
    }
}

// Sends the prompt and the page images in one user message. The images come from the caller; this
// method does not render them itself.
core::Json InvoiceExtractor::track_b_vision(Call& call, std::vector<std::string> const& base64_images)
{
    print(">>> [进度] Track A 失败，开始调用 GLM-4.5V 进行视觉提取...");
    auto started = Clock::now();
    try {
        // Without a page image the model would answer from the prompt alone.
        if (base64_images.empty())
            throw TrackFailure("没有可用的页面图像，Track B 无法进行视觉提取。");
        core::Json content = core::Json::array({ { { "type", "text" }, { "text", call.prompt } } });
        for (size_t i = 0; i < base64_images.size() && i < VISION_MAX_PAGES; ++i)
            content.push_back({ { "type", "image_url" },
                { "image_url", { { "url", "data:image/png;base64," + base64_images[i] } } } });
        core::Json payload = {
            { "messages", core::Json::array({ { { "role", "user" }, { "content", std::move(content) } } }) },
            { "temperature", 0.1 },
        };
        core::Json fields;
        {
            // The inner block ends the indicator before the completion line is printed, so no wait
            // line can appear after it. If the request throws, the indicator is stopped on the way
            // out.
            WaitIndicator indicator([this](std::string const& line) { print(line); }, m_vision_wait_interval_seconds);
            fields = m_runtime->request("vision_quality", payload, first_choice_content, VISION_ATTEMPTS, VISION_TIMEOUT);
        }
        call.timing["track_b_vision_ms"] = elapsed_ms(started);
        print(">>> [进度] 视觉提取完成");
        return fields;
    } catch (core::Failure const& failure) {
        call.timing["track_b_vision_ms"] = elapsed_ms(started);
        if (auto const* request = dynamic_cast<GlmRequestError const*>(&failure))
            if (request->http_status() && RemoteServiceRefused::is_refusal_status(*request->http_status()))
                call.track_b_refusal = request->http_status();
        print(">>> [错误] 模型调用失败，原因: " + failure.text());
        throw;
    }
}

// Returns the adapted record, which may be JSON null, and throws for everything else that goes
// wrong. The file must exist, even if the caller has images of it.
std::optional<core::Json> InvoiceExtractor::track_a(Call& call)
{
    std::error_code error;
    if (call.path.empty() || !std::filesystem::is_regular_file(call.path, error))
        throw TrackFailure("未提供有效的 pdf_path，Track A 无法读取原始文件。");
    std::uintmax_t size = std::filesystem::file_size(call.path);
    print(">>> [物理校验] 绝对路径: " + call.path.string() + " | 真实字节: " + std::to_string(size));

    // The probe runs the local parsers in track A's order (mail-body receipt first,
    // then foreign, CITS/GBT, ride itinerary, folio, standard e-invoice; DiDi last,
    // which is kept for the fallback after both tracks).
    std::optional<LocalExtractionProbe> local;
    // The probe runs before the size check, because its answer decides whether a very small file
    // is acceptable.
    if (call.allow_local) {
        call.probe = probe_local_only(call.path, call.context);
        // Only a result from a listed engine is taken here. One from another engine stays in
        // call.probe and does not stop the remote steps.
        if (call.probe->status == ProbeStatus::Resolved && call.probe->result)
            for (auto engine : TRACK_A_LOCAL_ENGINES)
                if (call.probe->engine == engine)
                    local = call.probe;
    }
    bool receipt = local && local->engine == "local_email_body_receipt_pdf";
    // An 800-byte file passes only as a mail-body receipt, while one of 1000 bytes or more goes on
    // in any case.
    if (!receipt && size < 1000)
        throw TrackFailure("文件大小异常: 仅 " + std::to_string(size) + " bytes，拒绝处理。");
    if (local) {
        core::Json adapted = adapt(call, *local->result);
        call.trace["engine"] = local->engine;
        call.trace["reason_code"] = local->reason_code;
        // The key is normally the engine name plus "_ms", as in "local_ride_itinerary_pdf_ms"; the
        // standard e-invoice has a shorter key. The time counts from the start of the call, so it
        // includes the probe.
        std::string timing_key = local->engine == "local_standard_einvoice_pdf" ? "local_standard_pdf_ms" : local->engine + "_ms";
        call.timing[timing_key] = elapsed_ms(call.started);
        call.trace["track_a"]["status"] = "success";
        return adapted;
    }
    std::string text = track_a_ocr(call);
    core::Json fields = track_a_chat(call, text);
    core::Json adapted = adapt(call, fields);
    call.trace["engine"] = "track_a";
    call.trace["track_a"]["status"] = "success";
    return adapted;
}

std::optional<core::Json> InvoiceExtractor::run(std::vector<std::string> const& base64_images,
    std::string const& custom_rules, std::filesystem::path const& pdf_path, core::Json const& document_context,
    bool allow_local, std::optional<int>& refusal_status)
{
    // Checked ahead of the try blocks, so a missing probe reaches the caller as an exception and
    // not as a failed track in the trace.
    if (allow_local && !m_local_probe)
        throw core::InvalidArgument("InvoiceExtractor has no local probe");
    Call call;
    call.started = Clock::now();
    call.allow_local = allow_local;
    call.context = document_context.is_object() ? document_context : core::Json::object();
    // An empty path is left empty, as that is how track_a and the fallback recognise that there is
    // no file.
    if (!pdf_path.empty())
        call.path = std::filesystem::absolute(pdf_path);
    call.trace = core::Json { { "engine", nullptr }, { "reason_code", nullptr }, { "track_a", fresh_track() },
        { "track_b", fresh_track() }, { "result", nullptr }, { "timing_ms", core::Json::object() } };
    {
        // Publishing the blank trace now keeps the previous call's result from being read as this
        // one's while it runs.
        std::lock_guard lock(m_trace_lock);
        m_last_extraction_trace = call.trace;
        m_last_timing_trace = core::Json::object();
    }
    call.prompt = build_extraction_prompt(custom_rules);

    std::optional<core::Json> result;
    try {
        result = track_a(call);
    } catch (std::exception const& failure) { // track A is one failure scope: whatever fails, track B follows
        std::string message = failure.what();
        print(">>> [错误] Track A 处理异常，原因: " + message);
        core::log_warning("Track A (OCR+LLM) failed: " + message);
        // Clears what track_a may have written before it threw, so a failed track is not named as
        // the engine.
        call.trace["engine"] = nullptr;
        call.trace["reason_code"] = nullptr;
        call.trace["track_a"] = { { "status", "failed" }, { "reason_code", "TRACK_A_FAILED" }, { "message", message } };
        result.reset();
    }
    // A null or empty record is no exception, yet it counts as no result, and track B follows.
    if (result && result->is_object() && !result->empty()) {
        call.trace["result"] = *result;
        finish(call);
        print_success(*result);
        return result;
    }

    try {
        core::Json fields = track_b_vision(call, base64_images);
        core::Json adapted = adapt(call, fields);
        call.trace["track_b"]["status"] = "success";
        call.trace["engine"] = "track_b";
        call.trace["reason_code"] = "TRACK_A_FAILED_TRACK_B_FALLBACK";
        call.trace["result"] = adapted;
        finish(call);
        if (adapted.is_object() && !adapted.empty())
            print_success(adapted);
        // A null record ends the call here too: the local fallback below is reached only when
        // something in this block throws.
        return adapted.is_null() ? std::nullopt : std::optional<core::Json>(adapted);
    } catch (std::exception const& failure) { // track B is one failure scope as well
        std::string message = failure.what();
        core::log_error("Track B (GLM-4.5V) failed: " + message);
        call.trace["track_b"] = { { "status", "failed" }, { "reason_code", "TRACK_B_FAILED" }, { "message", message } };
    }

    if (allow_local) {
        try {
            std::error_code error;
            // Track A normally leaves a probe behind. It is missing here if, for example, the
            // probe itself threw, and then it gets a second try.
            if (!call.probe && !call.path.empty() && std::filesystem::is_regular_file(call.path, error))
                call.probe = probe_local_only(call.path, call.context);
            if (call.probe && call.probe->status == ProbeStatus::Resolved && call.probe->engine == "local_didi_pdf"
                && call.probe->result) {
                core::Json adapted = adapt(call, *call.probe->result);
                // The suffix sets this apart from a direct local result and shows that both tracks
                // failed first.
                call.trace["engine"] = "local_didi_pdf_fallback";
                call.trace["reason_code"] = "TRACK_A_TRACK_B_FAILED_LOCAL_DIDI_PDF_FALLBACK";
                call.trace["result"] = adapted;
                finish(call);
                print_success(adapted);
                return adapted;
            }
        } catch (core::Failure const& failure) { // a DiDi record that fails the boundary is no result
            core::log_warning("Local Didi PDF fallback failed: " + failure.text());
        }
    }
    call.trace["engine"] = nullptr;
    call.trace["reason_code"] = "EXTRACTOR_ALL_ENGINES_FAILED";
    finish(call);
    // Written only when nothing gave a result. If track A was refused and track B failed for
    // another reason, track A's status is reported.
    refusal_status = call.track_b_refusal ? call.track_b_refusal : call.track_a_refusal;
    return std::nullopt;
}

std::optional<core::Json> InvoiceExtractor::extract_info_via_llm(std::vector<std::string> const& base64_images,
    std::string const& custom_rules, std::filesystem::path const& pdf_path, core::Json const& document_context,
    bool allow_local_parsers)
{
    // The refusal is dropped here, so this caller gets an empty result for a refused service as
    // for any other failure of both tracks.
    std::optional<int> refusal;
    return run(base64_images, custom_rules, pdf_path, document_context, allow_local_parsers, refusal);
}

std::optional<core::Json> InvoiceExtractor::extract_remote_only(std::vector<std::string> const& base64_images,
    std::string const& custom_rules, std::filesystem::path const& pdf_path, core::Json const& document_context)
{
    std::optional<int> refusal;
    // With local parsers switched off, no probe is needed and the last fallback is skipped.
    auto result = run(base64_images, custom_rules, pdf_path, document_context, false, refusal);
    // A refusal becomes an exception only without a record: if track A was refused but track B
    // succeeded, the record is returned.
    if (!result && refusal)
        throw RemoteServiceRefused(*refusal);
    return result;
}

}
