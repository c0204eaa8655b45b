// pipeline/: what happens to the run's source records after the harvest: document
// candidates with stable identities and history keys, and the candidate pipeline
// that builds them in order and judges redundancy against archived outcomes.
#pragma once

#include "core/json.h"
#include "pipeline/document_candidate.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tallywick::pipeline {

// What collect() accepts: a source record (mutable or already frozen), or a candidate
// that was built before.
using CandidateInput = std::variant<core::Json, std::shared_ptr<core::Json const>, DocumentCandidate>;

// Turns the run's ordered source records into candidates with stable identities.
class CandidatePipeline {
public:
    explicit CandidatePipeline(std::string channel);

    // One candidate per input, in input order, sequence = offset + index. A malformed
    // input becomes a candidate that preflight sends to manual review.
    std::vector<DocumentCandidate> collect(std::vector<CandidateInput> const& inputs, std::int64_t sequence_offset = 0) const;
    std::vector<DocumentCandidate> collect(std::vector<core::Json> const& records, std::int64_t sequence_offset = 0) const;

    DocumentCandidate build(core::Json const& record, std::int64_t sequence) const;

    std::string const& channel() const { return m_channel; }

private:
    std::string m_channel;
};

// The key under which a document is remembered across runs: "url:..." for links,
// "att:" + SHA-256 of the content for files, "att-legacy:" + MD5 of subject, name and
// tier when the file cannot be read.
std::string build_compatibility_history_key(core::Json const& record, std::string_view file_name,
    std::string_view source_path);

// Scheme and host lower-cased ("https" when missing), the port kept when given, path
// "/" when empty, query kept, fragment and user information dropped.
std::string normalize_candidate_url(std::string_view url);

// Lower-case hexadecimal MD5 (legacy identities only; never for security).
std::string md5_hex(std::string_view bytes);

// What redundancy needs to know of one archived outcome.
struct ArchivedDocumentFacts {
    std::string document_id;
    std::string message_id; // the source message of the archived document
    std::string extraction_status;
    bool duplicate { false };
    std::string archive_path;
};

// A provider link skipped because its invoice is already filed: it closes as
// "retained" with this reason, its source path kept as the artifact.
struct RedundantProviderLink {
    DocumentCandidate candidate;
    std::string status { "retained" };
    std::string reason_code { "PROVIDER_URL_REDUNDANT_WITH_ARCHIVED_INVOICE" };
    std::string message { "PROVIDER_URL_REDUNDANT_WITH_ARCHIVED_INVOICE" };
    std::string artifact_path;
};

struct ProviderLinkPartition {
    std::vector<RedundantProviderLink> skipped;
    std::vector<DocumentCandidate> pending; // in input order
};

// Skips a provider link once the same invoice was filed from an attachment: same
// message and number, or a full 20-digit number filed from any message. Only
// resolved, non-duplicate invoices whose file exists count; itineraries, folios,
// receipts and confirmations never do.
ProviderLinkPartition partition_redundant_provider_candidates(std::vector<DocumentCandidate> const& candidates,
    std::vector<ArchivedDocumentFacts> const& archived,
    std::unordered_map<std::string, core::Json> const& canonical_fields_by_document_id);

}
