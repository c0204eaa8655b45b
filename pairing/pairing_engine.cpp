/*
 * Matches invoices with companion documents by scoring each compatible pair and choosing the best
 * combination within each connected group. Both sides are sorted by id first, and from then on
 * documents are handled as indices into those sorted lists. The scored edges are split into
 * components, each component is solved on its own, and one with a tied optimum contributes no
 * pairs but is listed as ambiguous. Assembly then turns the indices back into documents, and its
 * output order relies on the earlier sort.
 */
#include "pairing/pairing_engine.h"

#include "pairing/assignment_solver.h"

#include "core/failure.h"
#include "core/unicode.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <numeric>

namespace tallywick::pairing {

namespace {

constexpr FamilyRoles RIDE_ROLES { "ride", ROLE_RIDE_INVOICE, ROLE_RIDE_ITINERARY };
constexpr FamilyRoles HOTEL_ROLES { "hotel", ROLE_HOTEL_INVOICE, ROLE_HOTEL_FOLIO };

// Evidence points of an edge.
constexpr int PROVIDER_POINTS = 100;
// A ceiling, reached only when both token sets are equal and not empty.
constexpr int MERCHANT_POINTS = 40;
constexpr int SAME_MESSAGE_POINTS = 60;
constexpr int EXACT_AMOUNT_POINTS = 30;
// Given to an accepted amount that is not below one cent apart: a surcharge match for rides, a
// difference of exactly 0.01 for hotels.
constexpr int NEAR_AMOUNT_POINTS = 10;
constexpr int HOTEL_DATE_POINTS = 20;
// Hotel dates earn 20, 16, 12 or 8 points at 0, 1, 2 or 3 days apart. Widening the window past 5
// days would make this term negative.
constexpr int HOTEL_DATE_POINTS_PER_DAY = 4;
constexpr int RIDE_DATE_POINTS = 10;
constexpr int HOTEL_DATE_WINDOW_DAYS = 3;

// How two amounts relate, by the three thresholds the rules use.
struct AmountRelation {
    bool below_one_cent { false };     // |a - b| < 0.01
    bool within_one_cent { false };    // |a - b| <= 0.01
    bool surcharge_match { false };    // |a * 1.03 - b| < 0.50 or |b * 1.03 - a| < 0.50
};

// Amounts up to four places and below 10^13 are compared as integers of 0.0001 yuan
// (the common case, and cheap on a month of fares); anything else in exact decimal.
constexpr int SCALED_PLACES = 4;
// Compared with the scaled value, so the unit is 0.0001 yuan and the limit stands for 10^9 yuan.
// Products with 103 then stay near 10^15, well inside 64 bits.
constexpr std::int64_t SCALED_LIMIT = 10'000'000'000'000LL;

std::optional<std::int64_t> scaled_amount(core::Decimal const& amount)
{
    if (amount.scale() > SCALED_PLACES || amount.exponent() > 12)
        return std::nullopt;
    core::Decimal shifted = amount.rounded(SCALED_PLACES);
    std::string const& digits = shifted.coefficient_digits();
    // Seventeen digits always fit a 64-bit integer, so std::stoll cannot throw for overflow on
    // what passes here.
    if (digits.size() > 17)
        return std::nullopt;
    std::int64_t value = std::stoll(digits);
    if (value >= SCALED_LIMIT)
        return std::nullopt;
    return shifted.is_negative() ? -value : value;
}

std::int64_t magnitude(std::int64_t value) { return value < 0 ? -value : value; }

AmountRelation relate_scaled(std::int64_t a, std::int64_t b)
{
    // Units: 0.0001 yuan; the surcharge test at 0.000001 yuan (a * 103 against b * 100).
    std::int64_t difference = magnitude(a - b);
    AmountRelation relation;
    relation.below_one_cent = difference < 100;
    relation.within_one_cent = difference <= 100;
    // One side may be the other plus 3 percent, in either direction. For 100.00 and 103.20 the
    // first test gives |103,000,000 - 103,200,000| = 200,000, which is under 500,000 (0.50 yuan),
    // so they match.
    relation.surcharge_match = magnitude(a * 103 - b * 100) < 500'000 || magnitude(b * 103 - a * 100) < 500'000;
    return relation;
}

// Applies the same three thresholds as relate_scaled, in exact decimal. The two must be changed
// together, or a pair would be judged differently depending on the size or precision of its
// amounts.
AmountRelation relate_decimal(core::Decimal const& a, core::Decimal const& b)
{
    static core::Decimal const cent = *core::Decimal::parse("0.01");
    static core::Decimal const factor = *core::Decimal::parse("1.03");
    static core::Decimal const slack = *core::Decimal::parse("0.50");
    core::Decimal difference = (a - b).abs();
    AmountRelation relation;
    relation.below_one_cent = difference < cent;
    relation.within_one_cent = difference <= cent;
    relation.surcharge_match = (a * factor - b).abs() < slack || (b * factor - a).abs() < slack;
    return relation;
}

// A document with its comparison keys computed once.
struct Prepared {
    // Not owned: the document must outlive this record and must not move while it is in use.
    PairingDocument const* document { nullptr };
    std::string provider;
    std::string message_uid;
    std::optional<std::int64_t> scaled;
};

Prepared prepare(PairingDocument const& document)
{
    Prepared prepared;
    prepared.document = &document;
    // Providers are compared without regard to case or surrounding blanks, whereas message ids are
    // only stripped, so their case still counts.
    prepared.provider = core::unicode_lower(core::python_strip(document.provider));
    prepared.message_uid = core::python_strip(document.source_message_uid);
    if (document.amount)
        prepared.scaled = scaled_amount(*document.amount);
    return prepared;
}

// 40 * shared / union, rounded to the nearest integer, an exact half to the even one.
int merchant_points(std::set<std::string> const& a, std::set<std::string> const& b)
{
    size_t shared = 0;
    for (auto const& token : a)
        shared += b.count(token);
    if (shared == 0)
        return 0;
    // Tokens in both sets are counted once. Sharing is above zero here, so the union is never
    // empty and the division is valid.
    auto united = static_cast<std::int64_t>(a.size() + b.size() - shared);
    std::int64_t numerator = MERCHANT_POINTS * static_cast<std::int64_t>(shared);
    std::int64_t quotient = numerator / united;
    std::int64_t twice_remainder = 2 * (numerator % united);
    // With 1 shared token of 16, 40 / 16 leaves quotient 2 and an exact half, and the even 2
    // stays. With 3 of 16, 120 / 16 gives 7 and a half, and the odd 7 becomes 8.
    if (twice_remainder > united || (twice_remainder == united && quotient % 2 == 1))
        ++quotient;
    return static_cast<int>(quotient);
}

// Rejections come first and yield no value; only a compatible pair reaches the point sum. The
// lowest sum is 10, from a near amount with no other evidence, so a score is never confused with a
// missing edge.
std::optional<int> score_prepared(PairingFamily family, Prepared const& invoice, Prepared const& companion)
{
    FamilyRoles const& roles = family_roles(family);
    PairingDocument const& left = *invoice.document;
    PairingDocument const& right = *companion.document;
    if (left.role != roles.invoice_role || right.role != roles.companion_role)
        return std::nullopt;
    if (!left.amount || !right.amount)
        return std::nullopt;
    // Only two known, different providers conflict. An empty one is compatible with any other, but
    // earns no provider points.
    if (!invoice.provider.empty() && !companion.provider.empty() && invoice.provider != companion.provider)
        return std::nullopt;

    AmountRelation relation = invoice.scaled && companion.scaled ? relate_scaled(*invoice.scaled, *companion.scaled)
                                                                 : relate_decimal(*left.amount, *right.amount);
    // Stays empty when either date is missing, which neither rejects the pair nor earns date
    // points.
    std::optional<int> days;
    if (left.business_date && right.business_date) {
        auto difference = (date::sys_days(*left.business_date) - date::sys_days(*right.business_date)).count();
        days = static_cast<int>(difference < 0 ? -difference : difference);
    }
    // Rides need less than one cent of difference or a surcharge match, and dates never exclude
    // them. So 100.00 against 100.01 gives no ride edge, while hotels accept exactly one cent but
    // limit the days between known dates.
    if (family == PairingFamily::Ride) {
        if (!relation.below_one_cent && !relation.surcharge_match)
            return std::nullopt;
    } else {
        if (!relation.within_one_cent)
            return std::nullopt;
        if (days && *days > HOTEL_DATE_WINDOW_DAYS)
            return std::nullopt;
    }

    int score = 0;
    if (!invoice.provider.empty() && invoice.provider == companion.provider)
        score += PROVIDER_POINTS;
    score += merchant_points(left.merchant_tokens, right.merchant_tokens);
    if (!invoice.message_uid.empty() && invoice.message_uid == companion.message_uid)
        score += SAME_MESSAGE_POINTS;
    score += relation.below_one_cent ? EXACT_AMOUNT_POINTS : NEAR_AMOUNT_POINTS;
    // Ride points fall by one a day and stop at 0: 4 days apart gives 6, and 10 or more give 0.
    // The hotel term needs no such floor because the window check above has already dropped larger
    // gaps.
    if (days) {
        if (family == PairingFamily::Hotel)
            score += HOTEL_DATE_POINTS - HOTEL_DATE_POINTS_PER_DAY * *days;
        else
            score += std::max(0, RIDE_DATE_POINTS - std::min(*days, RIDE_DATE_POINTS));
    }
    return score;
}

// Equal ids keep their input order, so the result is repeatable for the same input.
void sort_by_id(std::vector<PairingDocument>& documents)
{
    std::stable_sort(documents.begin(), documents.end(),
        [](PairingDocument const& a, PairingDocument const& b) { return a.id < b.id; });
}

struct UnionFind {
    std::vector<size_t> parent;
    explicit UnionFind(size_t size)
        : parent(size)
    {
        std::iota(parent.begin(), parent.end(), size_t { 0 });
    }
    size_t find(size_t x)
    {
        while (parent[x] != x) {
            // Points x at its grandparent on the way up, which shortens later searches without
            // changing any root.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void unite(size_t a, size_t b)
    {
        a = find(a);
        b = find(b);
        // The smaller index becomes the root. split_components numbers invoices before companions,
        // so a set that contains an invoice is always rooted at one.
        if (a != b)
            parent[std::max(a, b)] = std::min(a, b);
    }
};

// The component's unique optimal assignment (pairs as graph indices), or none when
// a second optimal assignment exists. Weight = a constant above any score total +
// score, so more pairs always win; a second optimum lacks at least one edge of the
// first, so re-solving without each used edge in turn finds it.
std::optional<std::vector<std::pair<size_t, size_t>>> decide_component(PairingComponent const& component)
{
    // The solver needs a square table, so the shorter side is filled up with dummy rows or columns
    // whose weights stay 0.
    size_t const size = std::max(component.invoices.size(), component.companions.size());
    std::unordered_map<size_t, size_t> invoice_row;
    std::unordered_map<size_t, size_t> companion_column;
    for (size_t i = 0; i < component.invoices.size(); ++i)
        invoice_row[component.invoices[i]] = i;
    for (size_t j = 0; j < component.companions.size(); ++j)
        companion_column[component.companions[j]] = j;
    int max_score = 0;
    for (auto const& edge : component.edges)
        max_score = std::max(max_score, edge.score);
    // With 2 invoices, 3 companions and a top score of 190 the constant is 2 * 191 + 1 = 383. Two
    // pairs weigh at least 766 and one pair at most 573, so no score can outweigh an additional
    // pair.
    std::int64_t const pair_constant
        = static_cast<std::int64_t>(std::min(component.invoices.size(), component.companions.size()))
            * (static_cast<std::int64_t>(max_score) + 1)
        + 1;

    AssignmentSolver solver(size);
    for (auto const& edge : component.edges) {
        // Scores are never negative (see the point table), so every pair weighs more than none.
        solver.set_weight(invoice_row[edge.invoice], companion_column[edge.companion],
            pair_constant + std::max(0, edge.score));
    }
    std::int64_t const best = solver.solve();
    std::vector<std::pair<size_t, size_t>> pairs;
    auto const& assignment = solver.assignment();
    for (size_t row = 0; row < component.invoices.size(); ++row) {
        size_t column = assignment[row];
        // A dummy column or a zero weight means that this invoice stays unpaired in the optimum.
        if (column >= component.companions.size() || solver.weight(row, column) == 0)
            continue;
        // An equal total without this edge proves a second optimum, and the whole component is
        // given up, including pairs already collected. Two identical invoices competing for one
        // itinerary end here.
        if (solver.best_without(row, column) == best)
            return std::nullopt;
        pairs.emplace_back(component.invoices[row], component.companions[column]);
    }
    return pairs;
}

}

// Every value other than Ride is treated as a hotel, here and in score_prepared, so a new family
// needs its own branch in both. The returned reference is to a constant and stays valid.
FamilyRoles const& family_roles(PairingFamily family)
{
    return family == PairingFamily::Ride ? RIDE_ROLES : HOTEL_ROLES;
}

PairingFamily parse_pairing_family(std::string_view family)
{
    // The comparison is exact, so "Ride" with a capital is rejected.
    if (family == RIDE_ROLES.name)
        return PairingFamily::Ride;
    if (family == HOTEL_ROLES.name)
        return PairingFamily::Hotel;
    throw core::InvalidArgument("Unsupported pairing family: " + std::string(family));
}

std::optional<int> edge_score(PairingFamily family, PairingDocument const& invoice, PairingDocument const& companion)
{
    return score_prepared(family, prepare(invoice), prepare(companion));
}

PairingGraph build_pairing_graph(PairingFamily family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions)
{
    PairingGraph graph { std::move(invoices), std::move(companions), {} };
    sort_by_id(graph.invoices);
    sort_by_id(graph.companions);
    // The prepared records point into the graph's own lists, so they are built only after sorting,
    // and those lists must not change until the loops are done. Preparing once per document avoids
    // normalising the same strings for every pair.
    std::vector<Prepared> left;
    std::vector<Prepared> right;
    for (auto const& document : graph.invoices)
        left.push_back(prepare(document));
    for (auto const& document : graph.companions)
        right.push_back(prepare(document));
    for (size_t i = 0; i < left.size(); ++i) {
        for (size_t j = 0; j < right.size(); ++j) {
            if (auto score = score_prepared(family, left[i], right[j]))
                graph.edges.push_back({ i, j, *score });
        }
    }
    return graph;
}

std::vector<PairingComponent> split_components(PairingGraph const& graph)
{
    size_t const invoices = graph.invoices.size();
    size_t const companions = graph.companions.size();
    UnionFind sets(invoices + companions);
    // Both sides share one numbering: companion j is node invoices + j. With 3 invoices, the edges
    // (0, 1) and (2, 1) join nodes 0, 2 and 4 under root 0, giving invoices {0, 2} and companion
    // {1}.
    for (auto const& edge : graph.edges)
        sets.unite(edge.invoice, invoices + edge.companion);
    // Roots are the smallest member, so a component with edges is rooted at its first
    // invoice; numbering roots in invoice order gives the documented component order.
    constexpr size_t NONE = static_cast<size_t>(-1);
    std::vector<size_t> slot(invoices + companions, NONE);
    std::vector<PairingComponent> components;
    // Without this mark, a document that has no edge would become a component of its own.
    std::vector<bool> has_edge(invoices + companions, false);
    for (auto const& edge : graph.edges) {
        has_edge[edge.invoice] = true;
        has_edge[invoices + edge.companion] = true;
    }
    for (size_t i = 0; i < invoices; ++i) {
        if (!has_edge[i])
            continue;
        size_t root = sets.find(i);
        if (slot[root] == NONE) {
            slot[root] = components.size();
            components.emplace_back();
        }
        components[slot[root]].invoices.push_back(i);
    }
    // Must follow the invoice loop. A companion with an edge shares its root with some invoice, so
    // its slot is already filled; a companion without one has no slot and is skipped.
    for (size_t j = 0; j < companions; ++j) {
        if (has_edge[invoices + j])
            components[slot[sets.find(invoices + j)]].companions.push_back(j);
    }
    // Either end would find the same component, as an edge's two documents are always in one set.
    for (auto const& edge : graph.edges)
        components[slot[sets.find(edge.invoice)]].edges.push_back(edge);
    return components;
}

// Expects each index at most once per side in accepted. Documents of ambiguous components are not
// in accepted, so they appear in the unmatched lists as well as in the ambiguity entries.
PairingResult assemble_result(PairingGraph const& graph, std::vector<std::pair<size_t, size_t>> const& accepted,
    std::vector<PairingComponent const*> const& ambiguous)
{
    PairingResult result;
    std::vector<bool> invoice_paired(graph.invoices.size(), false);
    std::vector<bool> companion_paired(graph.companions.size(), false);
    auto sorted = accepted;
    std::sort(sorted.begin(), sorted.end()); // index order is id order
    for (auto const& [i, j] : sorted) {
        invoice_paired[i] = true;
        companion_paired[j] = true;
        result.pairs.emplace_back(graph.invoices[i], graph.companions[j]);
    }
    for (size_t i = 0; i < graph.invoices.size(); ++i) {
        if (!invoice_paired[i])
            result.unmatched_invoices.push_back(graph.invoices[i]);
    }
    for (size_t j = 0; j < graph.companions.size(); ++j) {
        if (!companion_paired[j])
            result.unmatched_companions.push_back(graph.companions[j]);
    }
    for (auto const* component : ambiguous) {
        PairingAmbiguity ambiguity;
        for (size_t i : component->invoices)
            ambiguity.document_ids.push_back(graph.invoices[i].id);
        for (size_t j : component->companions)
            ambiguity.document_ids.push_back(graph.companions[j].id);
        // Ids of both sides are merged into one sorted list, so an entry does not show which side
        // an id came from.
        std::sort(ambiguity.document_ids.begin(), ambiguity.document_ids.end());
        result.ambiguities.push_back(std::move(ambiguity));
    }
    std::sort(result.ambiguities.begin(), result.ambiguities.end(),
        [](PairingAmbiguity const& a, PairingAmbiguity const& b) { return a.document_ids < b.document_ids; });
    return result;
}

PairingResult pair_documents(PairingFamily family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions)
{
    PairingGraph graph = build_pairing_graph(family, std::move(invoices), std::move(companions));
    std::vector<PairingComponent> components = split_components(graph);
    std::vector<std::pair<size_t, size_t>> accepted;
    // Points into components, which must stay unchanged until assemble_result has read them.
    std::vector<PairingComponent const*> ambiguous;
    for (auto const& component : components) {
        if (auto pairs = decide_component(component))
            accepted.insert(accepted.end(), pairs->begin(), pairs->end());
        else
            ambiguous.push_back(&component);
    }
    return assemble_result(graph, accepted, ambiguous);
}

PairingResult pair_documents(std::string_view family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions)
{
    // An unknown family name throws before any document is scored.
    return pair_documents(parse_pairing_family(family), std::move(invoices), std::move(companions));
}

}
