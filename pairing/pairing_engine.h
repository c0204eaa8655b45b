#pragma once

#include "core/decimal.h"

#include <date/date.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::pairing {

// Pairs ride invoices with itineraries and hotel invoices with folios. A pure
// function over two lists of small records: every plausible invoice-companion edge
// gets an integer score, the edges split into connected components, and each
// component takes its one assignment with the most pairs and then the highest total
// score. When two or more assignments tie, the component pairs nothing and is
// reported as ambiguous instead of guessed.

inline constexpr std::string_view ROLE_RIDE_INVOICE = "ride_invoice";
inline constexpr std::string_view ROLE_RIDE_ITINERARY = "ride_itinerary";
inline constexpr std::string_view ROLE_HOTEL_INVOICE = "hotel_invoice";
inline constexpr std::string_view ROLE_HOTEL_FOLIO = "hotel_folio";
inline constexpr std::string_view MULTIPLE_OPTIMAL_PAIR_MEMBERSHIPS = "multiple_optimal_pair_memberships";

enum class PairingFamily { Ride, Hotel };

struct FamilyRoles {
    std::string_view name; // "ride" / "hotel"
    std::string_view invoice_role;
    std::string_view companion_role;
};
FamilyRoles const& family_roles(PairingFamily family);

// "ride" or "hotel"; anything else throws core::InvalidArgument
// "Unsupported pairing family: {family}".
PairingFamily parse_pairing_family(std::string_view family);

struct PairingDocument {
    std::string id;   // unique within its side
    std::string role; // one of the four roles above
    std::optional<core::Decimal> amount;
    std::optional<date::year_month_day> business_date;
    std::string provider; // ride platform key ("didi", "gaode") or empty
    std::set<std::string> merchant_tokens;
    std::string source_message_uid;
    std::string path; // carried, never used for decisions
};

struct PairingAmbiguity {
    std::vector<std::string> document_ids; // sorted
    std::string reason { MULTIPLE_OPTIMAL_PAIR_MEMBERSHIPS };
    friend bool operator==(PairingAmbiguity const&, PairingAmbiguity const&) = default;
};

struct PairingResult {
    std::vector<std::pair<PairingDocument, PairingDocument>> pairs; // by (invoice id, companion id)
    std::vector<PairingDocument> unmatched_invoices;                // by id
    std::vector<PairingDocument> unmatched_companions;              // by id
    std::vector<PairingAmbiguity> ambiguities;                      // by id lists
};

PairingResult pair_documents(std::string_view family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions);
PairingResult pair_documents(PairingFamily family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions);

// The engine's first half, open for tests that compare the assignment with an
// exhaustive search: the score of the edge between two documents (none when they
// are not compatible), and every edge over both sides sorted by id (indices refer to
// the sorted lists, edges in (invoice, companion) index order).
std::optional<int> edge_score(PairingFamily family, PairingDocument const& invoice, PairingDocument const& companion);

struct PairingEdge {
    size_t invoice { 0 };
    size_t companion { 0 };
    int score { 0 };
};

struct PairingGraph {
    std::vector<PairingDocument> invoices;   // sorted by id
    std::vector<PairingDocument> companions; // sorted by id
    std::vector<PairingEdge> edges;
};
PairingGraph build_pairing_graph(PairingFamily family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions);

// Documents of both sides that are joined by edges, as index lists into the graph's
// sorted sides; documents without an edge belong to none. Ordered by their smallest
// invoice index.
struct PairingComponent {
    std::vector<size_t> invoices;
    std::vector<size_t> companions;
    std::vector<PairingEdge> edges;
};
std::vector<PairingComponent> split_components(PairingGraph const& graph);

// Assembles the result from the accepted pairs (graph indices) and the ambiguous
// components: the sorting and unmatched lists every decision method shares.
PairingResult assemble_result(PairingGraph const& graph, std::vector<std::pair<size_t, size_t>> const& accepted,
    std::vector<PairingComponent const*> const& ambiguous);

}
