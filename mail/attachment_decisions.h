#pragma once

#include "mail/candidate_decision.h"

#include <cstdint>
#include <string_view>

// Attachment decisions: whether a file of a message (an attachment, a zip member or a
// retained container) is dropped as decoration, retained, or goes down the main chain.
// Never throws on hostile bytes.
namespace tallywick::mail {

inline constexpr std::int64_t MAX_ATTACHMENT_BYTES = 5242880;
inline constexpr std::int64_t SMALL_IMAGE_BYTES = 51200;
inline constexpr std::int64_t TINY_IMAGE_BYTES = 10240;
inline constexpr std::int64_t TRACKING_PIXEL_BYTES = 4096;
inline constexpr int TINY_IMAGE_DIMENSION = 32;
inline constexpr int TRACKING_PIXEL_DIMENSION = 2;

// Zip contexts, the source_kind of attachment decisions.
inline constexpr char ZIP_CONTEXT_DIRECT_ATTACHMENT[] = "direct_attachment";
inline constexpr char ZIP_CONTEXT_MEMBER_EXTRACTED[] = "zip_member_extracted";
inline constexpr char ZIP_CONTEXT_CONTAINER_FAILED[] = "zip_container_failed";
inline constexpr char ZIP_CONTEXT_CONTAINER_FILTERED[] = "zip_container_filtered";
inline constexpr char ZIP_CONTEXT_EMAIL_BODY_RECEIPT[] = "email_body_receipt";


struct AttachmentCandidate {
    std::string_view filename;
    std::string_view payload; // the decoded bytes
    int tier { 4 };
    std::string_view content_type;
    std::string_view content_disposition;
    std::string_view zip_context { ZIP_CONTEXT_DIRECT_ATTACHMENT };
};

// With image_meta. Reads image headers for image extensions only and looks for QR
// codes only in tier-4 images.
CandidateDecision build_attachment_candidate_decision(AttachmentCandidate const& candidate);

}
