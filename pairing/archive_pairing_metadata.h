#pragma once

#include "pairing/pairing_engine.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::pairing {

// What the archive knows of each document it filed in this run, keyed by the path it
// filed it under. The archive adapter fills one per filed document (its pairing
// metadata) and hands the list to reconcile_archive_pairs.
struct FiledDocumentPairing {
    std::string path; // the archived file, as the archive wrote it
    std::string document_id;
    std::string source_message_uid;
    std::string email_id;
    std::string source_kind;
    std::string provider_group_key;
    std::string provider_family;
    std::string seller; // the fields' Seller, Date ("YYYYMMDD") and Amount as text
    std::string date;
    std::string amount;
    std::string artifact_role; // "ride_invoice", "ride_itinerary", "hotel_invoice", "hotel_folio", ... or empty
    bool pairing_required { false };
};

// The fields of an archived file name "{date}_{type}_{amount}_{seller}{ext}": the stem
// split at "_"; with fewer than four parts only `date` (the first part) is set. A
// collision suffix stays in `seller`.
struct ArchivedFileName {
    std::string date;
    std::string type;
    std::string amount;
    std::string seller;
    std::string ext; // with its dot, e.g. ".pdf"; empty when the name has none
};
ArchivedFileName parse_archived_filename(std::string_view name);

// One file of a type folder as pairing sees it: the fields of its name, overlaid
// with what this run's archive recorded for it (files of earlier runs have only the
// name's fields).
struct ArchiveDocumentMetadata {
    std::string path;
    std::string filename;
    std::string date;
    std::string type;
    std::string amount;
    std::string seller;
    std::string ext;
    std::string document_id;
    std::string source_message_uid;
    std::string email_id;
    std::string source_kind;
    std::string provider_group_key;
    std::string provider_family;
    std::string artifact_role;
    bool pairing_required { false };
    bool filed_this_run { false };
};
ArchiveDocumentMetadata archive_document_metadata(std::filesystem::path const& file, FiledDocumentPairing const* filed);

// The pairing record of a file for one side (`role` is that side's role): id, exact
// amount, business date, platform read from the file name (never from the folders
// above it), seller tokens and message id.
PairingDocument to_pairing_document(ArchiveDocumentMetadata const& metadata, std::string_view role);

// Lower-case runs of ASCII letters and digits and runs of CJK ideographs.
std::set<std::string> merchant_tokens(std::string_view text);

// Name tests for files without a role.
bool is_itinerary_name(std::string_view filename);
bool is_folio_name(std::string_view filename);
bool is_order_name(std::string_view filename);

struct ArchivePairingResult {
    std::vector<std::pair<ArchiveDocumentMetadata, ArchiveDocumentMetadata>> pairs;
    std::vector<ArchiveDocumentMetadata> unmatched_invoices;
    std::vector<ArchiveDocumentMetadata> unmatched_companions;
    std::vector<PairingAmbiguity> ambiguities;
};

ArchivePairingResult assign_ride_pairs(std::vector<ArchiveDocumentMetadata> const& invoices,
    std::vector<ArchiveDocumentMetadata> const& itineraries);
ArchivePairingResult assign_hotel_pairs(std::vector<ArchiveDocumentMetadata> const& invoices,
    std::vector<ArchiveDocumentMetadata> const& folios);

// The two new names of a pair with its number.
struct PairRename {
    std::string invoice_filename;
    std::string supporting_filename;
    std::string pair_label; // the platform ("滴滴", "高德") or "住宿"
};
PairRename build_ride_pair_renames(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& itinerary,
    int pair_number);
PairRename build_hotel_pair_renames(ArchiveDocumentMetadata const& invoice, ArchiveDocumentMetadata const& folio,
    int pair_number);

}
