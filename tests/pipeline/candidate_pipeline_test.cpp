/*
 * Checks how raw mail records become candidates with stable ids, history keys and parallel-safety
 * flags, and how provider links are set aside once their invoice is archived. Helpers build
 * attachment and link records as JSON; a CandidatePipeline turns one into a candidate with
 * build(), or a list with collect(), and the tests read the identity, metadata and trace context.
 * Files are written before collection, because the id and history key follow their content. The
 * last test hands candidates to partition_redundant_provider_candidates together with archived
 * facts and extracted fields, which are matched by document id.
 */
#include "core/failure.h"
#include "core/hashing.h"
#include "net/url_trace_sanitizer.h"
#include "pipeline/candidate_pipeline.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using tallywick::core::Json;
using tallywick::test_support::TempDir;
using namespace tallywick::pipeline;

namespace {

// Creates missing parent folders and returns the path for use in a record. The stream is a
// temporary, so the file is flushed and closed before the return and a pipeline can read it at
// once. Binary mode keeps the bytes equal to the string that the tests hash.
fs::path write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The subject and tier 2 enter the legacy document id that SequencesAndLegacyIds spells out, so
// change them there too. ParallelSafety also relies on this record being parallel-safe as it
// stands.
Json attachment_record(fs::path const& path, std::string const& uid, std::string const& name)
{
    return Json {
        { "filepath", path.string() },
        { "is_url", false },
        { "email_id", uid },
        { "subject", "您的电子发票已开具" },
        { "sender", "开票平台 <noreply@example.com>" },
        { "tier", 2 },
        { "candidate_bucket", "B" },
        { "candidate_action", "main_chain" },
        { "source_kind", "direct_attachment" },
        { "original_filename", name },
        { "attachment_ext", ".pdf" },
        { "prefilter_signals", { { "keywords", Json::array({ "发票" }) } } },
    };
}

// An empty number leaves provider_expected_fields out altogether, so it models a link whose
// invoice number is unknown, not one with a blank number.
Json link_record(std::string const& url, std::string const& uid, std::string const& family, std::string const& number)
{
    Json record = {
        { "filepath", url },
        { "is_url", true },
        { "email_id", uid },
        { "subject", "电子发票下载" },
        { "tier", 1 },
        { "source_kind", "url" },
        { "source_url", url },
        { "provider_family", family },
    };
    if (!number.empty())
        record["provider_expected_fields"] = { { "invoice_number", number } };
    return record;
}

}

// The document id depends on message uid, file name and content, but not on the staging path,
// which differs between runs (0001 and 0007 here). Each further record of the second run changes
// exactly one of the three and must get another id.
TEST(CandidatePipeline, SamePdfFromSameMessageKeepsItsIdentityAcrossRuns)
{
    TempDir run1;
    TempDir run2;
    std::string pdf = "%PDF-1.7\n电子发票 内容\n%%EOF";
    auto a = write_file(run1 / "staging" / "0001" / "invoice.pdf", pdf);
    auto b = write_file(run2 / "staging" / "0007" / "invoice.pdf", pdf);
    // One added space is enough to make this different content.
    auto other_content = write_file(run2 / "staging" / "0008" / "invoice.pdf", pdf + " ");

    CandidatePipeline pipeline("qq");
    auto first = pipeline.collect(std::vector<Json> { attachment_record(a, "101", "发票.pdf") });
    auto second = pipeline.collect(std::vector<Json> {
        attachment_record(b, "101", "发票.pdf"),
        attachment_record(b, "102", "发票.pdf"),
        attachment_record(b, "101", "发票2.pdf"),
        attachment_record(other_content, "101", "发票.pdf"),
    });
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(first[0].identity().document_id, second[0].identity().document_id);
    // These two records differ only in their path, so the locator still tells where the file lay
    // in its run, while the id ignores it.
    EXPECT_NE(first[0].identity().source_locator, second[0].identity().source_locator);
    for (size_t i = 1; i < second.size(); ++i)
        EXPECT_NE(second[i].identity().document_id, first[0].identity().document_id) << i;

    // The history key follows the content only.
    EXPECT_EQ(first[0].compatibility_history_key(), "att:" + tallywick::core::sha256_hex(pdf));
    EXPECT_EQ(second[1].compatibility_history_key(), first[0].compatibility_history_key());
    EXPECT_NE(second[3].compatibility_history_key(), first[0].compatibility_history_key());

    auto const& c = first[0];
    EXPECT_EQ(c.identity().source_kind, "attachment");
    EXPECT_EQ(c.identity().source_message_uid, "101");
    EXPECT_EQ(c.identity().source_filename, "发票.pdf");
    EXPECT_EQ(c.channel(), "qq");
    // candidate_index counts from 1, whereas the sequence of this first candidate is 0.
    EXPECT_EQ(c.trace_context()["candidate_index"], 1);
    EXPECT_EQ(c.trace_context()["tier"], 2);
    EXPECT_EQ(c.trace_context()["compatibility_history_key"], c.compatibility_history_key());
    EXPECT_TRUE(c.parallel_safe());
}

TEST(CandidatePipeline, FileDigestStreamsLargeFilesWhole)
{
    TempDir dir;
    std::string content;
    // Stops just past 3 MiB + 12345 bytes, so a reader working in 1 MiB blocks ends on a partial
    // one. The running number makes the blocks differ, so a lost, repeated or swapped block would
    // change the digest.
    for (int i = 0; content.size() < 3 * (1u << 20) + 12345; ++i)
        content += "页" + std::to_string(i);
    auto path = write_file(dir / "big.pdf", content);
    CandidatePipeline pipeline("163");
    auto candidate = pipeline.build(attachment_record(path, "1", "big.pdf"), 0);
    EXPECT_EQ(candidate.compatibility_history_key(), "att:" + tallywick::core::sha256_hex(content));
}

TEST(CandidatePipeline, LinksAndMalformedRecords)
{
    CandidatePipeline pipeline("qq");
    // There is no is_url flag here; the https scheme in filepath alone has to make this a link.
    Json https_path = { { "filepath", "https://Inv.Example.COM/dl/发票.pdf?code=1#top" }, { "email_id", "9" } };
    Json no_path = { { "email_id", "9" }, { "subject", "无附件" } };
    Json keeps_action = { { "filepath", "" }, { "candidate_action", "retain_only" } };
    // An input may be JSON of any type. A bare string, number or array must not be dropped or
    // throw, since each later candidate's sequence counts on its place in the list.
    auto candidates = pipeline.collect(std::vector<CandidateInput> { https_path, no_path, Json("just text"), Json(42),
        Json::array({ 1 }), keeps_action });
    ASSERT_EQ(candidates.size(), 6u);

    auto const& link = candidates[0];
    EXPECT_EQ(link.identity().source_kind, "url");
    EXPECT_TRUE(link.is_link());
    // The name is the last path segment, without the query and fragment.
    EXPECT_EQ(link.source_filename(), "发票.pdf");
    // The locator is the digest of the normalized URL: the host is lowercased and #top dropped,
    // while ?code=1 and the unescaped file name stay.
    EXPECT_EQ(link.identity().source_locator,
        "url_sha256:" + tallywick::core::sha256_hex("https://inv.example.com/dl/发票.pdf?code=1"));
    // Without is_url the history key falls back to the legacy form.
    EXPECT_TRUE(link.compatibility_history_key().starts_with("att-legacy:"));

    // raw_type is set only when the input was not an object, so rows 1 and 5, which are objects,
    // expect it to be absent.
    struct Case {
        size_t index;
        char const* raw_type; // nullptr: the key is absent
        char const* action;
    };
    // The action defaults to manual_review, but one named by the record is kept even when the rest
    // is malformed, as row 5 shows with retain_only.
    Case const cases[] = {
        { 1, nullptr, "manual_review" },
        { 2, "str", "manual_review" },
        { 3, "int", "manual_review" },
        { 4, "list", "manual_review" },
        { 5, nullptr, "retain_only" },
    };
    for (auto const& c : cases) {
        auto const& candidate = candidates[c.index];
        Json const& meta = candidate.metadata();
        EXPECT_EQ(candidate.identity().source_kind, "attachment") << c.index;
        EXPECT_EQ(meta["candidate_action"], c.action) << c.index;
        EXPECT_EQ(meta["prefilter_reason_code"], "MALFORMED_DOCUMENT_CANDIDATE") << c.index;
        // The key exists and holds a string even for input without any fields, so later readers
        // need no special case.
        EXPECT_EQ(meta["filepath"], "") << c.index;
        if (c.raw_type)
            EXPECT_EQ(meta["raw_type"], c.raw_type) << c.index;
        else
            EXPECT_FALSE(meta.contains("raw_type")) << c.index;
        EXPECT_EQ(candidate.sequence(), static_cast<std::int64_t>(c.index));
    }
}

TEST(CandidatePipeline, UrlIdentityIgnoresCaseOfHostAndFragment)
{
    struct Case {
        char const* input;
        char const* normalized;
    };
    // In turn: the port is kept and an empty path becomes / before the query; user and password
    // are dropped and http stays http; a missing scheme becomes https, with or without leading
    // slashes; outer blanks are trimmed; an IPv6 host is lowercased inside its brackets.
    Case const cases[] = {
        { "HTTPS://Example.COM:8443?x=1#frag", "https://example.com:8443/?x=1" },
        { "http://user:pw@Example.com/a/b", "http://example.com/a/b" },
        { "example.com/path", "https://example.com/path" },
        { "//cdn.example.com/x", "https://cdn.example.com/x" },
        { " https://a.example/ ", "https://a.example/" },
        { "https://[2001:DB8::1]:8080/p", "https://[2001:db8::1]:8080/p" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_candidate_url(c.input), c.normalized) << c.input;

    CandidatePipeline pipeline("qq");
    // The sequences 0 and 3 differ as well, so the equal ids also show that position does not
    // enter the id.
    auto a = pipeline.build(link_record("https://FP.example.com/i?id=7#x", "5", "nuonuo", ""), 0);
    auto b = pipeline.build(link_record("https://fp.example.com/i?id=7", "5", "nuonuo", ""), 3);
    EXPECT_EQ(a.identity().document_id, b.identity().document_id);
    // The expected key is built from the URL as the record has it, with its capitals and fragment.
    EXPECT_EQ(a.compatibility_history_key(),
        tallywick::net::build_url_history_key("nuonuo", "5", "", "https://FP.example.com/i?id=7#x"));
}

TEST(CandidatePipeline, HistoryKeysOfLinksAndUnreadableFiles)
{
    // The blanks around the number must make no difference to the key.
    Json link = link_record("https://bw.example.com/d?t=1", "88", "baiwang", " 25112000000012345678 ");
    EXPECT_EQ(build_compatibility_history_key(link, "d", "https://bw.example.com/d?t=1"),
        tallywick::net::build_url_history_key("baiwang", "88", "25112000000012345678", "https://bw.example.com/d?t=1"));
    // Nothing to name the link by: the legacy key stands in for the URL.
    Json no_url = { { "is_url", true }, { "email_id", "1" } };
    // The legacy text is subject_name_tier. With no subject, no name and tier 0 it shrinks to
    // "__0", and its md5 is passed where the URL would go.
    EXPECT_EQ(build_compatibility_history_key(no_url, "", ""),
        tallywick::net::build_url_history_key("", "1", "", md5_hex("__0")));

    Json missing = { { "subject", "主题" }, { "tier", 3 } };
    // The file cannot be read, so there is no content digest: the prefix changes from att: to
    // att-legacy: and the key is made from subject, name and tier.
    EXPECT_EQ(build_compatibility_history_key(missing, "a.pdf", "/nonexistent/a.pdf"),
        "att-legacy:" + md5_hex("主题_a.pdf_3"));
    // A missing subject counts as empty and a missing tier as 0, which gives "_a.pdf_0".
    EXPECT_EQ(build_compatibility_history_key(Json::object(), "a.pdf", ""), "att-legacy:" + md5_hex("_a.pdf_0"));
    // The expectations above are computed with md5_hex itself, so a fixed digest checks the
    // function independently.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");

    // A missing file is identified by its part, then by its path.
    CandidatePipeline pipeline("qq");
    Json with_part = { { "filepath", "/nonexistent/x.pdf" }, { "attachment_part_id", "2.1" }, { "email_id", "3" } };
    Json without_part = { { "filepath", "/nonexistent/x.pdf" }, { "email_id", "3" } };
    // The original_filename gives this record the same name as with_part, so that only the path
    // differs between them.
    Json other_part = { { "filepath", "/nonexistent/y.pdf" }, { "attachment_part_id", "2.1" }, { "email_id", "3" },
        { "original_filename", "x.pdf" } };
    auto p = pipeline.build(with_part, 0);
    auto q = pipeline.build(without_part, 0);
    auto r = pipeline.build(other_part, 0);
    EXPECT_NE(p.identity().document_id, q.identity().document_id);
    EXPECT_EQ(p.identity().document_id, r.identity().document_id); // same part, same name, same message
}

// Covers both ways to hand over a record, as a shared pointer to a const object and as a value.
// Either gives the same identity, and later changes to the outside must not reach the candidate.
TEST(DocumentCandidate, FrozenRecordAndThawedCopies)
{
    TempDir dir;
    auto path = write_file(dir / "a.pdf", "pdf");
    Json record = attachment_record(path, "1", "a.pdf");
    // A nested array with an object lets the mutation checks below reach beneath the top level.
    record["pages"] = Json::array({ Json { { "n", 1 } } });
    auto frozen = std::make_shared<Json const>(record);
    CandidatePipeline pipeline("qq");
    auto candidates = pipeline.collect(std::vector<CandidateInput> { frozen, record });
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].identity(), candidates[1].identity());
    // The fallback legacy id includes the sequence.
    EXPECT_NE(candidates[0].trace_context()["legacy_document_id"], candidates[1].trace_context()["legacy_document_id"]);

    // The copy has to be deep: with shared children, the push_back and clear below would show up
    // in the candidate's metadata.
    Json thawed = candidates[0].to_legacy();
    thawed["pages"].push_back(2);
    thawed["prefilter_signals"]["keywords"].clear();
    // This record was handed over by value, so the second candidate must keep its old subject.
    record["subject"] = "changed after collection";
    EXPECT_EQ(candidates[0].metadata()["pages"].size(), 1u);
    EXPECT_EQ(candidates[0].metadata()["prefilter_signals"]["keywords"].size(), 1u);
    EXPECT_EQ(candidates[1].metadata()["subject"], "您的电子发票已开具");
}

TEST(DocumentCandidate, SequencesAndLegacyIds)
{
    TempDir dir;
    auto path = write_file(dir / "a.pdf", "pdf");
    CandidatePipeline pipeline("qq");
    // The second argument is the sequence of the first record, so it gets 5 and its
    // candidate_index is 5 + 1 = 6.
    auto built = pipeline.collect(std::vector<Json> { attachment_record(path, "1", "a.pdf") }, 5);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].sequence(), 5);
    EXPECT_EQ(built[0].trace_context()["candidate_index"], 6);
    // md5 of source path, subject, file name, tier and sequence.
    EXPECT_EQ(built[0].trace_context()["legacy_document_id"],
        md5_hex(path.string() + "|您的电子发票已开具|a.pdf|2|5"));

    // A finished candidate can be collected again, even mixed with raw input. At its own sequence
    // it comes back equal; with a start of 9 only the numbering changes, while identity and
    // metadata stay.
    auto again = pipeline.collect(std::vector<CandidateInput> { built[0], Json("x") }, 5);
    EXPECT_EQ(again[0], built[0]);
    auto moved = pipeline.collect(std::vector<CandidateInput> { built[0] }, 9);
    EXPECT_EQ(moved[0].sequence(), 9);
    EXPECT_EQ(moved[0].identity(), built[0].identity());
    EXPECT_EQ(moved[0].metadata(), built[0].metadata());

    // The ids are added one after the other to show their rank: legacy_document_id wins over
    // document_id, which wins over the computed md5.
    Json given = attachment_record(path, "1", "a.pdf");
    given["document_id"] = "legacy-42";
    EXPECT_EQ(pipeline.build(given, 0).trace_context()["legacy_document_id"], "legacy-42");
    given["legacy_document_id"] = "legacy-43";
    EXPECT_EQ(pipeline.build(given, 0).trace_context()["legacy_document_id"], "legacy-43");

    // Sequences start at 0, and both ways of setting one reject a negative value.
    EXPECT_THROW(pipeline.build(given, -1), tallywick::core::InvalidArgument);
    EXPECT_THROW(built[0].with_sequence(-2), tallywick::core::InvalidArgument);
}

TEST(DocumentCandidate, ParallelSafety)
{
    TempDir dir;
    auto path = write_file(dir / "a.pdf", "pdf");
    struct Case {
        Json extra;
        bool expected;
    };
    // Each row is laid over a safe attachment. A provider family, browser recovery or a link makes
    // it unsafe, and a recovery flag set to false has no effect. An explicit parallel_safe beats
    // the derived value in both directions: true for a link, false for a plain file.
    Case const cases[] = {
        { Json::object(), true },
        { { { "provider_family", "baiwang" } }, false },
        { { { "browser_recovery", true } }, false },
        { { { "provider_recovery", false } }, true },
        { { { "is_url", true } }, false },
        { { { "is_url", true }, { "parallel_safe", true } }, true },
        { { { "parallel_safe", false } }, false },
    };
    CandidatePipeline pipeline("qq");
    for (auto const& c : cases) {
        Json record = attachment_record(path, "1", "a.pdf");
        record.update(c.extra);
        EXPECT_EQ(pipeline.build(record, 0).parallel_safe(), c.expected) << c.extra.dump();
    }
    // The provider family is empty here, so being a link is enough to rule out parallel work.
    EXPECT_FALSE(pipeline.build(link_record("https://x.example/a", "1", "", ""), 0).parallel_safe());
}

// A link is redundant only if its number matches an archived document that is resolved, no
// duplicate, an ordinary invoice and still on disk. A 20-digit number matches across messages, a
// 12-digit one only within the same message. The archive holds two good entries, and each of the
// others breaks one condition.
TEST(RedundantProviderLinks, SkippedOnlyWhenTheSameInvoiceIsFiled)
{
    TempDir dir;
    // The file must really exist, as all archived facts except att-missing point to it.
    auto filed = write_file(dir / "out" / "餐饮" / "20250503_餐饮_88.00_店.pdf", "pdf");
    std::string const full = "25112000000012345678";
    std::string const short_number = "044002100111";
    auto invoice = [](std::string number, std::string type = "餐饮") {
        return Json { { "is_invoice", true }, { "Type", type }, { "InvoiceNumber", number } };
    };
    // Keyed by the id that opens each archived entry. An itinerary type or the folio flag
    // disqualifies an entry, and so does is_invoice given as the string "true" instead of a
    // boolean.
    std::unordered_map<std::string, Json> fields {
        { "att-full", invoice(full) },
        { "att-short", invoice(short_number) },
        { "att-itinerary", invoice("11112222333344445555", "行程单") },
        { "att-folio", Json { { "is_invoice", true }, { "_is_folio", true }, { "InvoiceNumber", "99990000111122223333" } } },
        { "att-not-exact", Json { { "is_invoice", "true" }, { "InvoiceNumber", "77776666555544443333" } } },
        { "att-unresolved", invoice("12121212121212121212") },
        { "att-dup", invoice("34343434343434343434") },
        { "att-missing", invoice("56565656565656565656") },
    };
    std::vector<ArchivedDocumentFacts> archived {
        { "att-full", "100", "resolved", false, filed.string() },
        { "att-short", "100", "resolved", false, filed.string() },
        { "att-itinerary", "100", "resolved", false, filed.string() },
        { "att-folio", "100", "resolved", false, filed.string() },
        { "att-not-exact", "100", "resolved", false, filed.string() },
        { "att-unresolved", "100", "unresolved", false, filed.string() },
        { "att-dup", "100", "resolved", true, filed.string() },
        { "att-missing", "100", "resolved", false, (dir / "gone.pdf").string() },
    };

    CandidatePipeline pipeline("qq");
    struct Case {
        Json record;
        bool skipped;
    };
    // Rows 4 to 9 use 20-digit numbers and the archive's own message 100. Number and message would
    // both match, so only the flaw in the archived entry can keep these links pending.
    Case const cases[] = {
        { link_record("https://bw.example/1", "200", "baiwang", full), true },       // 20 digits, any message
        { link_record("https://bw.example/2", "200", "baiwang", short_number), false }, // 12 digits, other message
        { link_record("https://bw.example/3", "100", "baiwang", "0440-0210-0111"), true }, // same message, digits compared
        { link_record("https://bw.example/4", "100", "baiwang", "11112222333344445555"), false },
        { link_record("https://bw.example/5", "100", "baiwang", "99990000111122223333"), false },
        { link_record("https://bw.example/6", "100", "baiwang", "77776666555544443333"), false },
        { link_record("https://bw.example/7", "100", "baiwang", "12121212121212121212"), false },
        { link_record("https://bw.example/8", "100", "baiwang", "34343434343434343434"), false },
        { link_record("https://bw.example/9", "100", "baiwang", "56565656565656565656"), false },
        { link_record("https://x.example/10", "100", "", full), false }, // not a provider link
        { link_record("https://bw.example/11", "100", "baiwang", ""), false },
        { attachment_record(filed, "100", "a.pdf"), false },
    };
    std::vector<Json> records;
    for (auto const& c : cases)
        records.push_back(c.record);
    auto candidates = pipeline.collect(records);
    auto partition = partition_redundant_provider_candidates(candidates, archived, fields);

    std::vector<std::int64_t> skipped;
    for (auto const& s : partition.skipped) {
        skipped.push_back(s.candidate.sequence());
        EXPECT_EQ(s.status, "retained");
        EXPECT_EQ(s.reason_code, "PROVIDER_URL_REDUNDANT_WITH_ARCHIVED_INVOICE");
        // The path reported is the skipped link itself and not the archived file that made it
        // redundant.
        EXPECT_EQ(s.artifact_path, s.candidate.source_path());
    }
    std::vector<std::int64_t> pending;
    for (auto const& p : partition.pending)
        pending.push_back(p.sequence());
    std::vector<std::int64_t> expected_skipped;
    std::vector<std::int64_t> expected_pending;
    // Sequences start at 0 and so equal the row index, which lets both lists be derived from the
    // table. Comparing whole lists also checks that order is kept and that no candidate is lost or
    // placed in both.
    for (size_t i = 0; i < std::size(cases); ++i)
        (cases[i].skipped ? expected_skipped : expected_pending).push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(skipped, expected_skipped);
    EXPECT_EQ(pending, expected_pending);
}
