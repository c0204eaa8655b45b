/*
 * Checks how a candidate record is reduced to diagnostic metadata: the document id, file name and
 * sender leave as hashes, while a chosen set of facts is copied through. Each test builds a JSON
 * record, passes it with an optional name, id and extras to attachment_diagnostic_metadata, and
 * inspects the returned object. The tests share no state, and expected hashes are computed with
 * stable_hash rather than written out.
 */
#include "pipeline/attachment_diagnostic_metadata.h"

#include "net/url_trace_sanitizer.h"

#include <gtest/gtest.h>

namespace tallywick::pipeline {
namespace {

using core::Json;
using net::stable_hash;

TEST(AttachmentDiagnosticMetadata, IsSanitized)
{
    Json record = Json::parse(R"({"filepath": "/staging/x/发票.pdf", "sender": "a@b.example",
        "subject": "报销", "attachment_ext": ".pdf", "payload_size": 1024, "source_kind": "attachment"})");
    // The name is empty, so file_hash has to come from the record's filepath; the id is given
    // because the record has none.
    auto metadata = attachment_diagnostic_metadata(record, "", "doc-9");
    EXPECT_TRUE(metadata.contains("document_hash"));
    EXPECT_TRUE(metadata.contains("file_hash"));
    EXPECT_TRUE(metadata.contains("sender_hash"));
    EXPECT_EQ(metadata["payload_size"], 1024);
    EXPECT_EQ(metadata["source_kind"], "attachment");
    // Searching the serialized object covers nested values too, so the raw address cannot slip
    // through under another key.
    std::string text = metadata.dump();
    EXPECT_EQ(text.find("a@b.example"), std::string::npos);
}

TEST(AttachmentDiagnosticMetadata, NameAndIdentifierComeFromTheCallerElseTheRecord)
{
    struct Case {
        char const* name;
        Json record;
        char const* given_name;
        char const* given_id;
        char const* file_name;
        char const* document_id;
    };
    // Each source holds a different value, so the resulting hash shows which one was used.
    Json const full { { "file_name", "记录名.pdf" }, { "filepath", "/staging/a/路径名.pdf" }, { "document_id", "rec-1" } };
    Case const cases[] = {
        { "given ones win", full, "给定.pdf", "doc-2", "给定.pdf", "doc-2" },
        { "the record's own", full, "", "", "记录名.pdf", "rec-1" },
        { "the base name of the path", Json { { "filepath", "/staging/a/路径名.pdf" } }, "", "", "路径名.pdf", "" },
        { "no record at all", Json::array(), "", "", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto metadata = attachment_diagnostic_metadata(c.record, c.given_name, c.given_id);
        EXPECT_EQ(metadata.value("file_hash", "<none>"), *c.file_name ? stable_hash(c.file_name) : "<none>");
        EXPECT_EQ(metadata.value("document_hash", "<none>"), *c.document_id ? stable_hash(c.document_id) : "<none>");
    }
}

// Only the named facts of the record are carried; the caller's extras come on top.
TEST(AttachmentDiagnosticMetadata, KeepsTheNamedFactsOnlyAndTheCallersExtras)
{
    Json record { { "source_kind", "url" }, { "provider_family", "baiwang" }, { "status", "fetched" },
        { "tier", Json { { "count", 2 } } }, { "candidate_index", 3 } };
    auto plain = attachment_diagnostic_metadata(record);
    EXPECT_EQ(plain["source_kind"], "url");
    EXPECT_EQ(plain["provider_family"], "baiwang");
    EXPECT_EQ(plain["candidate_index"], 3);
    EXPECT_FALSE(plain.contains("status")) << "a record key outside the named facts";
    EXPECT_FALSE(plain.contains("tier"));
    // Named facts the record lacks are written empty, as tokens do.
    EXPECT_EQ(plain["candidate_action"], "");
    EXPECT_FALSE(plain.contains("prefilter_signals_hash")) << "an absent signal mapping is empty";

    // source_kind is in both objects, so the change from url to attachment shows that extras
    // overwrite. status and tier show that the filter on record keys does not apply to extras.
    Json extra { { "status", "rejected" }, { "tier", Json { { "count", 3 } } }, { "source_kind", "attachment" } };
    auto overlaid = attachment_diagnostic_metadata(record, "", "", extra);
    EXPECT_EQ(overlaid["status"], "rejected");
    // The outer parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(overlaid["tier"], (Json { { "count", 3 } }));
    EXPECT_EQ(overlaid["source_kind"], "attachment");
}

}
}
