/*
 * Checks how InvoiceExtractor turns one document into invoice fields and which engine it settles
 * on. Track A takes the text, embedded in the PDF or read by glm-ocr, and has glm-4-flash pull the
 * fields out of it; track B shows page images to glm-4.5v when track A fails. extract_info_via_llm
 * also consults a local probe, which extract_remote_only skips. The tests script the service per
 * model, call the extractor, then compare the result, the request counts and the last extraction
 * trace, which names the engine and how each track ended.
 */
#include "core/logging.h"
#include "extract/glm_request_error.h"
#include "extract/invoice_extractor.h"
#include "extract/model_page_images.h"
#include "extract/remote_service_refused.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

using namespace tallywick::extract;
using tallywick::core::Json;
using tallywick::test_support::ModelServiceStandIn;
using tallywick::test_support::TempDir;
namespace fixture = tallywick::test_support::mail_fixture;

namespace {

constexpr char const* KEY = "test-api-key-123456";

// Enough embedded text for track A to use as it stands. The scan test has a single short line
// instead, and that sends its PDF to OCR.
std::vector<std::string> const STANDARD_INVOICE_LINES {
    "电子发票（普通发票）",
    "发票号码：25117000000123456789",
    "开票日期：2025年09月05日",
    "购买方信息 名称：示例科技有限公司 统一社会信用代码/纳税人识别号：91110000MA01ABCD2X",
    "销售方信息 名称：北京某某餐饮管理有限公司 统一社会信用代码/纳税人识别号：91110105MA00XYZ12Q",
    "项目名称 *餐饮服务*餐费 金额 83.02 税率 6% 税额 4.98",
    "价税合计（大写）捌拾捌圆整 （小写）¥88.00",
    "开票人：张三",
};

// The fields as the model writes them; "@NUMBER@" becomes a bare 20-digit number.
std::string chat_fields(Json fields)
{
    // The ten characters replaced are the eight of @NUMBER@ and its two quotes, which leaves a
    // bare JSON number. 25117000000123456789 is larger than an unsigned 64-bit integer can hold,
    // so a reader that goes through a native number type would lose digits. Fields without the
    // marker pass unchanged.
    std::string text = tallywick::core::dump_json(fields, -1);
    if (auto at = text.find("\"@NUMBER@\""); at != std::string::npos)
        text.replace(at, 10, "25117000000123456789");
    return text;
}

// Collects six bits per character and emits a byte whenever eight are there; the first character
// outside the alphabet, normally the "=" padding, ends the input. For "QQ==" each Q is 16: twelve
// bits make 1040, 1040 >> 4 is 65, the byte "A", and the four bits left over are dropped.
std::vector<unsigned char> base64_decode(std::string const& text)
{
    static std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        auto at = alphabet.find(c);
        if (at == std::string::npos)
            break;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// Width and height from a PNG's IHDR.
std::pair<unsigned, unsigned> png_size(std::string const& png)
{
    // The width is the big-endian number at bytes 16 to 19, after the signature, chunk length and
    // chunk type; the height follows it. The cast to unsigned char keeps bytes from 0x80 up from
    // turning negative: 00 00 04 A6 must give 1024 + 166 = 1190. Input shorter than 24 bytes
    // throws from at.
    auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(png.at(i))); };
    return { (at(16) << 24) | (at(17) << 16) | (at(18) << 8) | at(19), (at(20) << 24) | (at(21) << 16) | (at(22) << 8) | at(23) };
}

// One runtime is shared by the extractors a test makes. Their callbacks capture this, so a Fixture
// has to outlive them, and runtime is declared last so that it is released before the lock and
// lists its callbacks use. The lock guards printed, sleeps and probed against callbacks on other
// threads.
struct Fixture {
    ModelServiceStandIn service;
    TempDir dir;
    std::mutex lock;
    std::vector<std::string> printed;
    std::vector<double> sleeps;
    std::vector<std::filesystem::path> probed;
    std::optional<LocalExtractionProbe> probe_answer;
    std::shared_ptr<GlmRuntime> runtime;

    explicit Fixture(std::string key = KEY)
    {
        GlmRuntime::Options options;
        options.settings = Json { { "glm_api_base", service.api_base() } };
        options.ca_file = service.ca_file();
        options.random_source = [] { return 0.0; };
        options.sleep = [this](double seconds) {
            std::lock_guard guard(lock);
            sleeps.push_back(seconds);
        };
        runtime = std::make_shared<GlmRuntime>(std::move(key), options);
    }

    std::unique_ptr<InvoiceExtractor> extractor()
    {
        InvoiceExtractor::Options options;
        options.output_dir = dir / "out";
        options.runtime = runtime;
        // The runtime belongs to the Fixture, and a test may use it with more than one extractor,
        // so an extractor must not close it when it goes.
        options.close_runtime = false;
        options.print = [this](std::string const& line) {
            std::lock_guard guard(lock);
            printed.push_back(line);
        };
        options.local_probe = [this](std::filesystem::path const& path, ProbeContext const&) {
            std::lock_guard guard(lock);
            probed.push_back(path);
            // Without a prepared answer the probe reports that it could not resolve the document,
            // which passes the work on to the remote tracks.
            if (probe_answer)
                return *probe_answer;
            return LocalExtractionProbe { ProbeStatus::NeedsRemote, std::nullopt, "LOCAL_PROBE_UNRESOLVED", "" };
        };
        options.vision_wait_interval_seconds = 0.05;
        // The key given here does not reach the service when options carry a runtime: the
        // wrong-key test passes this same KEY and still gets a 401, because the runtime's key is
        // the one sent.
        return std::make_unique<InvoiceExtractor>(KEY, std::move(options));
    }

    std::filesystem::path write(std::string const& name, std::string const& bytes)
    {
        auto path = dir / name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    bool printed_line(std::string const& prefix)
    {
        std::lock_guard guard(lock);
        for (auto const& line : printed)
            if (line.starts_with(prefix))
                return true;
        return false;
    }
};

// Date is a number here and InvoiceNumber becomes one through chat_fields, while the results are
// compared as strings, so the extractor has to convert both without losing a digit.
Json const MEAL = { { "is_invoice", true }, { "Date", 20250905 }, { "Purchaser", "示例科技有限公司" }, { "Seller", "北京某某餐饮" },
    { "Amount", "88.00" }, { "InvoiceCode", "" }, { "InvoiceNumber", "@NUMBER@" }, { "Type", "餐饮" }, { "category", "餐饮" } };

}

// The reply is wrapped in a Markdown code fence, which the extractor must strip before it reads
// the JSON. No page images are passed and no OCR is requested, so the result can come only from
// the embedded text. A timing key exists only for a stage that ran, hence no track_b_vision_ms.
TEST(InvoiceExtractor, TextPdfGoesThroughTrackAWithoutOcr)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat("```json\n" + chat_fields(MEAL) + "\n```") });
    auto path = f.write("meal.pdf", fixture::invoice_pdf(STANDARD_INVOICE_LINES));
    auto extractor = f.extractor();
    auto result = extractor->extract_remote_only({}, "", path, Json { { "document_id", "doc-1" } });
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["Seller"], "北京某某餐饮");
    EXPECT_EQ((*result)["Date"], "20250905");
    EXPECT_EQ((*result)["InvoiceNumber"], "25117000000123456789") << "all twenty digits";
    EXPECT_EQ(f.service.request_count("glm-ocr"), 0u);
    EXPECT_EQ(f.service.request_count("glm-4.5v"), 0u);
    EXPECT_TRUE(f.probed.empty()) << "remote only runs no local parser";
    auto chats = f.service.received("glm-4-flash");
    ASSERT_EQ(chats.size(), 1u);
    Json const& messages = chats[0].body["messages"];
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with("\n        请从以下提取出的票据文本中提取关键信息"));
    EXPECT_EQ(messages[1]["role"], "user");
    std::string user = messages[1]["content"];
    EXPECT_TRUE(user.starts_with("以下是提取出的票据文本，请提取信息并输出严格 JSON:\n\n"));
    EXPECT_NE(user.find("25117000000123456789"), std::string::npos);
    EXPECT_DOUBLE_EQ(chats[0].body["temperature"].get<double>(), 0.1);
    Json trace = extractor->last_extraction_trace();
    EXPECT_EQ(trace["engine"], "track_a");
    EXPECT_TRUE(trace["reason_code"].is_null());
    EXPECT_EQ(trace["track_a"]["status"], "success");
    EXPECT_EQ(trace["track_b"]["status"], "not_started");
    EXPECT_EQ(trace["result"], *result);
    Json timing = extractor->last_timing_trace();
    EXPECT_TRUE(timing.contains("track_a_ocr_ms") && timing.contains("track_a_llm_ms") && timing.contains("total_ms"));
    EXPECT_FALSE(timing.contains("track_b_vision_ms"));
    EXPECT_EQ(trace["timing_ms"], timing);
    EXPECT_TRUE(f.printed_line(">>> [进度] 命中 PDF 文本快路径，直接复用内嵌文本"));
    EXPECT_TRUE(f.printed_line(">>> [解析成功] 识别到: 北京某某餐饮 | 金额: 88.00 | 类型: 餐饮"));
}

// Both OCR answers are too short to use, so the OCR request ends as parser_error after two
// attempts and track A fails before the chat model is asked. Track B then finds the JSON object
// between the words around it. The trace keeps both stories: track_a with its failure message,
// track_b as the engine that answered.
TEST(InvoiceExtractor, ScannedPdfGoesToOcrAndAShortOcrAnswerFallsBackToVision)
{
    Fixture f;
    f.service.script("glm-ocr", { ModelServiceStandIn::ocr(" abc "), ModelServiceStandIn::ocr("abc") });
    f.service.script("glm-4.5v", { ModelServiceStandIn::chat("以下是结果：" + chat_fields(MEAL) + " 完毕") });
    auto path = f.write("scan.pdf", fixture::invoice_pdf({ "扫描件" }));
    auto extractor = f.extractor();
    auto images = extractor->pdf_to_base64_image(path);
    ASSERT_EQ(images.size(), 1u);
    auto result = extractor->extract_remote_only(images, "", path);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["Type"], "餐饮");
    auto ocr = f.service.received("glm-ocr");
    ASSERT_EQ(ocr.size(), 2u) << "the short answer is asked once more";
    std::string file = ocr[0].body["file"];
    ASSERT_TRUE(file.starts_with("data:image/png;base64,"));
    // 22 is the length of the "data:image/png;base64," prefix checked above; only what follows it
    // is base64.
    auto png = base64_decode(file.substr(22));
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    auto [width, height] = png_size(std::string(png.begin(), png.end()));
    // The page measures 595 by 842 points, so zoom 2.0 gives 1190 by 1684 pixels for OCR, while
    // the vision image at zoom 1.5 is about 892 wide. The margin of 2 absorbs the rounding.
    EXPECT_NEAR(width, 595 * 2, 2) << "zoom 2.0";
    EXPECT_NEAR(height, 842 * 2, 2);
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 0u);
    auto vision = f.service.received("glm-4.5v");
    ASSERT_EQ(vision.size(), 1u);
    Json const& content = vision[0].body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["type"], "text");
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64," + images[0]);
    auto [vw, vh] = png_size([&] { auto b = base64_decode(images[0]); return std::string(b.begin(), b.end()); }());
    EXPECT_NEAR(vw, 595 * 1.5, 2) << "zoom 1.5";
    (void)vh;
    Json trace = extractor->last_extraction_trace();
    EXPECT_EQ(trace["engine"], "track_b");
    EXPECT_EQ(trace["reason_code"], "TRACK_A_FAILED_TRACK_B_FALLBACK");
    EXPECT_EQ(trace["track_a"]["status"], "failed");
    EXPECT_EQ(trace["track_a"]["reason_code"], "TRACK_A_FAILED");
    EXPECT_EQ(trace["track_a"]["message"], "GLM request failed; profile=ocr; reason=parser_error; http_status=200");
    EXPECT_EQ(trace["track_b"]["status"], "success");
    EXPECT_TRUE(trace["timing_ms"].contains("track_b_vision_ms"));
    EXPECT_TRUE(f.printed_line(">>> [进度] PDF 已转为 PNG ("));
    EXPECT_TRUE(f.printed_line(">>> [等待中] GLM-4.5V 正在解析票据视觉信息..."));
    EXPECT_TRUE(f.printed_line(">>> [进度] 视觉提取完成"));
}

// A chat answer without JSON still counts as a track A success: the caller gets a result with
// placeholder values rather than an empty one. A page image is supplied, so track B could have
// run, and its count of zero shows that it was not wanted.
TEST(InvoiceExtractor, UnreadableChatAnswerIsAResultWithoutRetryOrVision)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat("抱歉，我无法识别这张票据。") });
    auto path = f.write("meal.pdf", fixture::invoice_pdf(STANDARD_INVOICE_LINES));
    auto extractor = f.extractor();
    auto result = extractor->extract_remote_only({ "AAAA" }, "", path);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["Type"], "解析失败");
    EXPECT_EQ((*result)["Date"], "未知");
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 1u);
    EXPECT_EQ(f.service.request_count("glm-4.5v"), 0u);
    EXPECT_EQ(extractor->last_extraction_trace()["engine"], "track_a");
}

// The ticket text holds two dates, the issue date 10 September and the travel date 5 September.
// The model answers with the issue date, and the extractor replaces it with the one read from the
// text. The seller "12306" is likewise rewritten to the railway's name.
TEST(InvoiceExtractor, RailwayTicketGetsTheTravelDateFromItsOwnText)
{
    Fixture f;
    Json answer = { { "Date", "20250910" }, { "Seller", "12306" }, { "Type", "火车票" }, { "Amount", "553.00" },
        { "Purchaser", "示例科技有限公司" } };
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat(chat_fields(answer)) });
    auto path = f.write("ticket.pdf",
        fixture::invoice_pdf({ "电子发票（铁路电子客票）", "发票号码:25329100000012345678", "开票日期:2025年09月10日",
            "北京南站 G123 上海虹桥站", "2025年9月5日 08:00开 05车12F号 二等座", "票价:￥553.00",
            "购买方名称:示例科技有限公司 统一社会信用代码:91110000MA01ABCD2X", "电子客票号:1234567890123456789012",
            "仅供报销使用 买票请到12306 发货请到95306 中国铁路祝您旅途愉快" }));
    auto extractor = f.extractor();
    auto result = extractor->extract_remote_only({}, "", path);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["Date"], "20250905");
    EXPECT_EQ((*result)["Departure_Date"], "20250905");
    EXPECT_EQ((*result)["Seller"], "中国铁路");
}

// The same failure of both tracks ends in two ways. For 401, 402 and 403 extract_remote_only
// throws RemoteServiceRefused, so a caller can tell a bad key or an empty balance from an
// unreadable document; for other faults it returns an empty result. extract_info_via_llm returns
// empty in each of these cases. The trace is the same whether or not a refusal is thrown.
TEST(InvoiceExtractor, RefusedKeyOrBalanceStopsRemoteOnlyButNotTheLocalFirstCall)
{
    struct Case {
        char const* name;
        ModelServiceStandIn::Reply reply;
        std::optional<int> refusal;
        char const* reason_code;
    } cases[] = {
        { "401", ModelServiceStandIn::error(401, "1000"), 401, "REMOTE_AUTH_FAILED" },
        { "403", ModelServiceStandIn::error(403, "1001"), 403, "REMOTE_AUTH_FAILED" },
        { "402", ModelServiceStandIn::error(402, "1113"), 402, "QUOTA_EXHAUSTED" },
        { "500 is not a refusal", ModelServiceStandIn::error(500, "500"), std::nullopt, "" },
        { "1302 after retries is not a refusal", ModelServiceStandIn::business_code(1302), std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (char const* model : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
            f.service.set_default(model, c.reply);
        auto path = f.write("meal.pdf", fixture::invoice_pdf(STANDARD_INVOICE_LINES));
        auto extractor = f.extractor();
        try {
            auto result = extractor->extract_remote_only({ "AAAA" }, "", path);
            EXPECT_FALSE(result);
            EXPECT_FALSE(c.refusal) << "no refusal raised";
        } catch (RemoteServiceRefused const& refused) {
            ASSERT_TRUE(c.refusal);
            EXPECT_EQ(refused.http_status(), *c.refusal);
            EXPECT_EQ(refused.reason_code(), c.reason_code);
            EXPECT_FALSE(refused.user_message().empty());
        }
        // These counts have to be read before the local-first call at the end of the loop, which
        // sends requests of its own.
        if (c.refusal) {
            EXPECT_EQ(f.service.request_count("glm-4-flash"), 1u) << "refusals are not retried";
            EXPECT_EQ(f.service.request_count("glm-4.5v"), 1u) << "track B is still tried";
        }
        EXPECT_EQ(extractor->last_extraction_trace()["reason_code"], "EXTRACTOR_ALL_ENGINES_FAILED");
        EXPECT_EQ(extractor->last_extraction_trace()["track_b"]["reason_code"], "TRACK_B_FAILED");
        // The local-first call keeps its never-raise rule.
        EXPECT_FALSE(extractor->extract_info_via_llm({ "AAAA" }, "", path));
    }
}

// Nothing is scripted here: the 401 is the service's own answer to a key it does not know. The
// local-first call swallows it and returns empty, while the same extractor throws for the
// remote-only call.
TEST(InvoiceExtractor, WrongKeyFailsBothTracksAfterOneAttemptEach)
{
    Fixture f("wrong-key-000000");
    auto path = f.write("meal.pdf", fixture::invoice_pdf(STANDARD_INVOICE_LINES));
    auto extractor = f.extractor();
    EXPECT_FALSE(extractor->extract_info_via_llm({ "AAAA" }, "", path));
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 1u);
    EXPECT_EQ(f.service.request_count("glm-4.5v"), 1u);
    Json trace = extractor->last_extraction_trace();
    EXPECT_EQ(trace["reason_code"], "EXTRACTOR_ALL_ENGINES_FAILED");
    EXPECT_EQ(trace["track_a"]["message"], "GLM request failed; profile=text; reason=http_error; http_status=401");
    EXPECT_EQ(tallywick::core::dump_json(trace).find("wrong-key"), std::string::npos);
    EXPECT_THROW(extractor->extract_remote_only({ "AAAA" }, "", path), RemoteServiceRefused);
}

// The files hold only the letter x, so any fields must come from the prepared probe answer. At 900
// bytes the receipt is accepted but the folio is not, which places the size check after the
// receipt parser and ahead of the other local ones. The refusal counts as a track A failure, so
// vision is still asked, three times because a 500 is retried.
TEST(InvoiceExtractor, LocalParsersRunFirstWhenAllowedAndTheSizeCheckFollowsTheReceiptParser)
{
    Json receipt = { { "is_invoice", true }, { "Date", "20250905" }, { "Purchaser", "未知购买方" }, { "Seller", "某店" },
        { "Amount", "12.00" }, { "InvoiceCode", "" }, { "InvoiceNumber", "" }, { "Type", "其他" }, { "category", "其他" } };
    struct Case {
        char const* name;
        std::string engine;
        std::string reason;
        size_t size;
        std::string timing_key;
        bool local_result;
    } cases[] = {
        { "receipt under 1000 bytes", "local_email_body_receipt_pdf", "LOCAL_EMAIL_BODY_RECEIPT_PDF_FAST_PATH", 900,
            "local_email_body_receipt_pdf_ms", true },
        { "standard invoice", "local_standard_einvoice_pdf", "LOCAL_STANDARD_EINVOICE_PDF_FAST_PATH", 4000,
            "local_standard_pdf_ms", true },
        { "folio under 1000 bytes is refused by size", "local_ihg_folio_pdf", "LOCAL_IHG_FOLIO_PDF_FAST_PATH", 900, "",
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.probe_answer = LocalExtractionProbe { ProbeStatus::Resolved, receipt, c.reason, c.engine };
        f.service.set_default("glm-4.5v", ModelServiceStandIn::error(500, "500"));
        auto path = f.write("doc.pdf", std::string(c.size, 'x'));
        auto extractor = f.extractor();
        auto result = extractor->extract_info_via_llm({ "AAAA" }, "", path);
        Json trace = extractor->last_extraction_trace();
        if (c.local_result) {
            ASSERT_TRUE(result);
            EXPECT_EQ((*result)["Seller"], "某店");
            EXPECT_EQ(trace["engine"], c.engine);
            EXPECT_EQ(trace["reason_code"], c.reason);
            EXPECT_TRUE(trace["timing_ms"].contains(c.timing_key));
            EXPECT_TRUE(f.service.received().empty());
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(trace["track_a"]["message"], "文件大小异常: 仅 900 bytes，拒绝处理。");
            EXPECT_EQ(f.service.request_count("glm-4.5v"), 3u) << "track B is tried";
        }
    }
}

// The probe has resolved this document, yet its answer is held back until both models have failed.
// Code 1261 is not retried, so each model gets one request. The fallback then reuses the answer
// from the first probe instead of parsing again, and the trace marks the engine with "_fallback".
TEST(InvoiceExtractor, DidiInvoiceIsReadLocallyOnlyAfterBothTracksFail)
{
    Fixture f;
    Json didi = { { "is_invoice", true }, { "Date", "20250905" }, { "Purchaser", "示例科技有限公司" }, { "Seller", "滴滴出行" },
        { "Amount", "35.20" }, { "InvoiceCode", "" }, { "InvoiceNumber", "25117000000999999999" }, { "Type", "打车" },
        { "category", "打车" } };
    f.probe_answer = LocalExtractionProbe { ProbeStatus::Resolved, didi, "LOCAL_DIDI_PDF_FAST_PATH", "local_didi_pdf" };
    for (char const* model : { "glm-4-flash", "glm-4.5v" })
        f.service.set_default(model, ModelServiceStandIn::business_code(1261));
    auto path = f.write("滴滴电子发票.pdf", fixture::invoice_pdf(STANDARD_INVOICE_LINES));
    auto extractor = f.extractor();
    auto result = extractor->extract_info_via_llm({ "AAAA" }, "", path);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["Seller"], "滴滴出行");
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 1u) << "the model is asked first";
    EXPECT_EQ(f.service.request_count("glm-4.5v"), 1u);
    Json trace = extractor->last_extraction_trace();
    EXPECT_EQ(trace["engine"], "local_didi_pdf_fallback");
    EXPECT_EQ(trace["reason_code"], "TRACK_A_TRACK_B_FAILED_LOCAL_DIDI_PDF_FALLBACK");
    EXPECT_EQ(f.probed.size(), 1u) << "the probe runs once per call";
}

// With neither a readable file nor a page image, each track fails on its own before any request is
// sent, and the caller sees an empty result rather than an exception.
TEST(InvoiceExtractor, MissingDocumentAndMissingImagesFailTheirTracks)
{
    Fixture f;
    auto extractor = f.extractor();
    EXPECT_FALSE(extractor->extract_remote_only({}, "", f.dir / "absent.pdf"));
    Json trace = extractor->last_extraction_trace();
    EXPECT_EQ(trace["track_a"]["message"], "未提供有效的 pdf_path，Track A 无法读取原始文件。");
    EXPECT_EQ(trace["track_b"]["status"], "failed");
    EXPECT_TRUE(f.service.received().empty()) << "no vision call without a page image";

    InvoiceExtractor::Options options;
    options.output_dir = f.dir / "out";
    options.runtime = f.runtime;
    options.close_runtime = false;
    InvoiceExtractor without_probe(KEY, options);
    // A missing local_probe is a setup mistake, so the two calls that need one throw
    // InvalidArgument, even extract_info_via_llm, which otherwise reports failures as an empty
    // result. extract_remote_only does not use the probe and works without it.
    EXPECT_THROW(without_probe.probe_local_only(f.dir / "x.pdf"), tallywick::core::InvalidArgument);
    EXPECT_THROW(without_probe.extract_info_via_llm({}, "", f.dir / "x.pdf"), tallywick::core::InvalidArgument);
    EXPECT_FALSE(without_probe.extract_remote_only({}, "", f.dir / "x.pdf"));
}

// The file holds PNG bytes under a .JPG name. The media type follows the extension, whatever its
// case, and the bytes go out unchanged, neither decoded nor converted. The OCR answer must then
// turn up in the user message sent to the chat model.
TEST(InvoiceExtractor, ImageFilesAreSentToOcrAsTheirOwnBytes)
{
    Fixture f;
    f.service.script("glm-ocr", { ModelServiceStandIn::ocr("发票号码 12345678 合计 88.00") });
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat(chat_fields(MEAL)) });
    std::string png = fixture::png_image(64, 64, true);
    auto path = f.write("photo.JPG", png);
    auto extractor = f.extractor();
    ASSERT_TRUE(extractor->extract_remote_only({}, "", path));
    auto ocr = f.service.received("glm-ocr");
    ASSERT_EQ(ocr.size(), 1u);
    std::string file = ocr[0].body["file"];
    EXPECT_TRUE(file.starts_with("data:image/jpeg;base64,"));
    auto bytes = base64_decode(file.substr(23));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), png);
    auto user = f.service.received("glm-4-flash").at(0).body["messages"][1]["content"].get<std::string>();
    EXPECT_NE(user.find("发票号码 12345678 合计 88.00"), std::string::npos);
}

// The first page is 14400 points square, and at zoom 1.5 it would need 21600 by 21600 pixels, over
// 466 million. It has to be scaled down to the budget, while the second page keeps the full zoom:
// 200 by 100 becomes 300 by 150. The third page is left out.
TEST(PdfToBase64Image, AtMostTwoPagesWithinThePixelBudget)
{
    TempDir dir;
    InvoiceExtractor::Options options;
    options.output_dir = dir / "out";
    options.runtime_options.profiles = DEFAULT_PROFILES;
    InvoiceExtractor extractor(KEY, options);
    // A hand-written PDF: three pages, the first as large as PDF allows.
    std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                      "2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3>>endobj\n"
                      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 14400 14400]>>endobj\n"
                      "4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
                      "5 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
                      "trailer<</Root 1 0 R>>\n%%EOF\n";
    auto path = dir / "huge.pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    auto images = extractor.pdf_to_base64_image(path);
    ASSERT_EQ(images.size(), 2u);
    auto decode = [](std::string const& b64) {
        auto bytes = base64_decode(b64);
        return std::string(bytes.begin(), bytes.end());
    };
    auto [w, h] = png_size(decode(images[0]));
    // The product is taken in double because two unsigned sizes could wrap around. One percent is
    // allowed for rounding, and the check after it makes sure that the page was not shrunk far
    // more than the budget asks.
    EXPECT_LE(double(w) * h, PAGE_PIXEL_BUDGET * 1.01) << w << "x" << h;
    EXPECT_GT(w, 1000u);
    EXPECT_EQ(png_size(decode(images[1])), (std::pair<unsigned, unsigned> { 300, 150 }));

    std::vector<std::string> errors;
    // An unreadable document gives an empty list and one log line instead of an exception, so the
    // log is the only place where a missing file and a broken one can be told apart.
    tallywick::core::set_log_sink([&](tallywick::core::LogLevel, std::string const& line) { errors.push_back(line); });
    EXPECT_TRUE(extractor.pdf_to_base64_image(dir / "absent.pdf").empty());
    auto broken = dir / "broken.pdf";
    std::ofstream(broken, std::ios::binary) << "not a pdf at all";
    EXPECT_TRUE(extractor.pdf_to_base64_image(broken).empty());
    // The sink refers to the local errors list, so it must be removed before the test ends; the
    // next line logged would otherwise write to a dead object.
    tallywick::core::set_log_sink(nullptr);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("PDF file not found: "), std::string::npos);
    EXPECT_NE(errors[1].find("Failed to convert PDF to base64 images: " + broken.string() + ", Error: "), std::string::npos);
}
