/*
 * Judges one file by first collecting size, name, type and dimension signals, then walking a chain
 * of early returns. A drop is settled first, the retain-only cases follow, and what is left goes
 * to the main chain. A file that meets several conditions gets the reason of the first one, so
 * reordering the checks changes results. The signals gathered up to the return go into the
 * decision.
 */
#include "mail/candidate_decisions.h"

#include "core/unicode.h"
#include "mail/decision_tables.h"
#include "mail/decision_text.h"
#include "mail/image_probe.h"

namespace tallywick::mail {

using namespace decision_text;
namespace tables = decision_tables;

// ---- Attachments ------------------------------------------------------------------

CandidateDecision build_attachment_candidate_decision(AttachmentCandidate const& candidate)
{
    std::string ext = lower(extension_of(candidate.filename));
    auto size = static_cast<std::int64_t>(candidate.payload.size());
    bool is_image = is_one_of(ext, tables::INLINE_IMAGE_EXTENSIONS);
    bool is_inline = contains(lower(candidate.content_disposition), "inline")
        && starts_with(lower(strip(candidate.content_type)), "image/");
    std::string source_kind(candidate.zip_context.empty() ? std::string_view("attachment") : candidate.zip_context);

    std::optional<ImageSize> dimensions;
    if (is_image && !candidate.payload.empty())
        dimensions = read_image_size(candidate.payload);

    Signals signals;
    if (is_inline)
        signals.strong.insert("inline_image");
    // The size bands overlap: an 8,000-byte image gets this weak signal and the strong one below,
    // a 30,000-byte image only this one.
    if (is_image && size < SMALL_IMAGE_BYTES)
        signals.weak.insert("small_image_under_50kb");
    if (is_image && size < TINY_IMAGE_BYTES)
        signals.strong.insert("tiny_image_under_10kb");
    if (contains_any(lower(candidate.filename), tables::DECORATIVE_NAME_KEYWORDS))
        signals.strong.insert("decorative_filename");
    if (dimensions) {
        // Both sides and the byte size must be small for the extreme signal. A 2x2 image of 5,000
        // bytes falls through to tiny_image_dimensions, and a 1x40 one gets neither.
        if (dimensions->width <= TRACKING_PIXEL_DIMENSION && dimensions->height <= TRACKING_PIXEL_DIMENSION
            && size <= TRACKING_PIXEL_BYTES)
            signals.extreme = "tracking_pixel";
        else if (dimensions->width <= TINY_IMAGE_DIMENSION && dimensions->height <= TINY_IMAGE_DIMENSION)
            signals.strong.insert("tiny_image_dimensions");
    }

    // Captures signals by reference, so a weak signal inserted just before a return still reaches
    // the decision.
    auto finish = [&](CandidateBucket bucket, CandidateAction action, std::string_view reason) {
        CandidateDecision decision = decision_from(bucket, action, reason, source_kind, signals);
        decision.has_image_meta = true;
        decision.image_meta = dimensions;
        return decision;
    };

    if (signals.drops())
        return finish(BUCKET_NEGATIVE, ACTION_DROP, signals.drop_reason());
    if (size > MAX_ATTACHMENT_BYTES) {
        signals.weak.insert("attachment_over_5mb");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ATTACHMENT_OVER_5MB_RETAIN");
    }
    if (source_kind == ZIP_CONTEXT_CONTAINER_FAILED) {
        signals.weak.insert("zip_unpack_failed");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ZIP_UNPACK_FAILED_RETAIN");
    }
    if (source_kind == ZIP_CONTEXT_CONTAINER_FILTERED) {
        signals.weak.insert("zip_members_filtered");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ZIP_FILTERED_TO_OUTER_CONTAINER");
    }
    if (is_image && candidate.tier == 4) {
        switch (detect_qr_code(candidate.payload)) {
        case QrOutcome::NotFound:
            signals.weak.insert("missing_qr");
            return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_TIER4_IMAGE_NO_QR_RETAIN");
        case QrOutcome::Unknown:
            signals.weak.insert("qr_detection_unavailable");
            return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_TIER4_IMAGE_QR_UNKNOWN_RETAIN");
        // A found code only avoids the two retentions above; the weak-signal check below still
        // applies.
        case QrOutcome::Found:
            break;
        }
    }
    // The only weak signal that can still be set here is small_image_under_50kb, as the others
    // have returned.
    if (is_image && !signals.weak.empty())
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_LOW_CONFIDENCE_IMAGE_RETAIN");
    return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_ATTACHMENT_MAIN_CHAIN");
}

}
