/*
 * Pins down the pairing rules from the single edge upwards: which two documents may be joined and
 * with what score, how a set of them is matched, and when a match is given up as ambiguous. Small
 * builders make the documents, and a table and hand-worked examples fix the scores and choices. A
 * recursive search then serves as an oracle: it tries every matching of a component, and its
 * result on random documents has to equal the engine's.
 */
#include "pairing/pairing_engine.h"

#include "core/failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

using namespace tallywick;
using namespace tallywick::pairing;

namespace {

core::Decimal dec(char const* text) { return *core::Decimal::parse(text); }

date::year_month_day day(int y, unsigned m, unsigned d) { return date::year { y } / date::month { m } / date::day { d }; }

// An empty amount leaves the field unset, which stands for a document whose amount is unknown.
PairingDocument doc(std::string id, std::string_view role, std::optional<char const*> amount,
    std::string provider = {}, std::string uid = {})
{
    PairingDocument document;
    document.id = std::move(id);
    document.role = std::string(role);
    if (amount)
        document.amount = dec(*amount);
    document.provider = std::move(provider);
    document.source_message_uid = std::move(uid);
    return document;
}

PairingDocument ride_invoice(std::string id, char const* amount, std::string provider = {}, std::string uid = {})
{
    return doc(std::move(id), ROLE_RIDE_INVOICE, amount, std::move(provider), std::move(uid));
}
PairingDocument ride_itinerary(std::string id, char const* amount, std::string provider = {}, std::string uid = {})
{
    return doc(std::move(id), ROLE_RIDE_ITINERARY, amount, std::move(provider), std::move(uid));
}

std::vector<std::pair<std::string, std::string>> pair_ids(PairingResult const& result)
{
    std::vector<std::pair<std::string, std::string>> ids;
    for (auto const& [invoice, companion] : result.pairs)
        ids.emplace_back(invoice.id, companion.id);
    return ids;
}

// The order is kept and not sorted here, so a test that expects sorted ids checks the order the
// engine returns.
std::vector<std::string> ids_of(std::vector<PairingDocument> const& documents)
{
    std::vector<std::string> ids;
    for (auto const& document : documents)
        ids.push_back(document.id);
    return ids;
}

// ---- Edges and scores -------------------------------------------------------------

struct EdgeCase {
    char const* name;
    PairingFamily family;
    PairingDocument invoice;
    PairingDocument companion;
    // Empty means the two documents have no edge at all, which differs from an edge of low score:
    // without an edge they can never be paired.
    std::optional<int> score;
};

// The role doubles as the id, so a test that passes two folios together must give them ids of
// their own.
PairingDocument hotel(std::string_view role, char const* amount, std::optional<date::year_month_day> date = {})
{
    PairingDocument document = doc(std::string(role), role, amount);
    document.business_date = date;
    return document;
}

PairingDocument with_tokens(PairingDocument document, std::set<std::string> tokens)
{
    document.merchant_tokens = std::move(tokens);
    return document;
}

PairingDocument with_date(PairingDocument document, date::year_month_day date)
{
    document.business_date = date;
    return document;
}

std::set<std::string> numbered_tokens(char prefix, int count)
{
    std::set<std::string> tokens;
    for (int i = 0; i < count; ++i)
        tokens.insert(std::string(1, prefix) + std::to_string(i));
    return tokens;
}

TEST(PairingEdges, CompatibilityAndScoreFollowTheRules)
{
    // Builds 8 and 9 tokens with one in common: 8 + 9 - 1 = 16 distinct. Sharing 1 of 16 is worth
    // 40 / 16 = 2.5 points, a half that shows how rounding is done. With 30 for the equal amounts
    // the row expects 32, where rounding up would give 33.
    auto shared_one_of_16 = [] {
        auto a = numbered_tokens('a', 8);
        auto b = numbered_tokens('b', 8);
        a.insert("shared");
        b.insert("shared");
        // 9 + 9 - 1 = 17 distinct; take one out of a's own to get 16.
        a.erase("a0");
        return std::pair { a, b };
    }();
    // Rides have two amount tests. A difference below 0.01 gives 30 points: 20.00 and 20.009 pass,
    // 20.00 and 20.01 do not. Failing that, a surcharge in either direction gives 10: 100.00 times
    // 1.03 is 103.00, and 33.98 times 1.03 is 34.9994, near enough to 35.00. A ride with no amount
    // has no edge.
    auto const F = PairingFamily::Ride;
    // Hotels accept a difference of exactly 0.01 but give it only 10 points, and they have no
    // surcharge test, so 100.00 and 103.00 stay apart. Their dates can also rule an edge out: 3
    // days apart earns 8 points, 4 days forbids the edge, and an unknown date does neither. For
    // rides a distant date only earns no points.
    auto const H = PairingFamily::Hotel;
    // Points add up: 100 for equal non-empty providers, 60 for the same non-empty message id, up
    // to 40 for the share of merchant tokens in common, plus those for amount and date. Two
    // different providers forbid the edge, while an empty one forbids nothing. So 130 is 100 + 30,
    // and 90 is 60 + 30.
    EdgeCase const cases[] = {
        { "surcharge factor joins 100 and 103", F, ride_invoice("i", "100.00"), ride_itinerary("c", "103.00"), 10 },
        { "surcharge the other way", F, ride_invoice("i", "35.00"), ride_itinerary("c", "33.98"), 10 },
        { "ride 20.00 vs 20.01: neither test", F, ride_invoice("i", "20.00"), ride_itinerary("c", "20.01"), {} },
        { "ride 20.00 vs 20.009: exact branch", F, ride_invoice("i", "20.00"), ride_itinerary("c", "20.009"), 30 },
        { "ride equal amounts", F, ride_invoice("i", "15.00"), ride_itinerary("c", "15"), 30 },
        { "ride amount missing", F, ride_invoice("i", "15.00"), doc("c", ROLE_RIDE_ITINERARY, {}), {} },
        { "roles swapped", F, ride_itinerary("i", "15.00"), ride_invoice("c", "15.00"), {} },
        { "hotel role in ride family", F, doc("i", ROLE_HOTEL_INVOICE, "15.00"), ride_itinerary("c", "15.00"), {} },
        { "providers differ", F, ride_invoice("i", "15.00", "didi"), ride_itinerary("c", "15.00", "gaode"), {} },
        { "provider empty on one side", F, ride_invoice("i", "15.00", "didi"), ride_itinerary("c", "15.00"), 30 },
        { "providers equal after trim and case", F, ride_invoice("i", "15.00", " DiDi "),
            ride_itinerary("c", "15.00", "didi"), 130 },
        { "same message", F, ride_invoice("i", "15.00", "", "m1"), ride_itinerary("c", "15.00", "", " m1 "), 90 },
        { "empty message ids give nothing", F, ride_invoice("i", "15.00", "", ""), ride_itinerary("c", "15.00"), 30 },
        { "ride dates 3 days apart", F, with_date(ride_invoice("i", "15.00"), day(2024, 1, 5)),
            with_date(ride_itinerary("c", "15.00"), day(2024, 1, 2)), 37 },
        { "ride dates far apart still match, no points", F, with_date(ride_invoice("i", "15.00"), day(2024, 1, 5)),
            with_date(ride_itinerary("c", "15.00"), day(2024, 3, 5)), 30 },
        { "hotel 500.00 vs 500.01 (inclusive cent)", H, hotel(ROLE_HOTEL_INVOICE, "500.00"),
            hotel(ROLE_HOTEL_FOLIO, "500.01"), 10 },
        { "hotel 500.00 vs 500.02", H, hotel(ROLE_HOTEL_INVOICE, "500.00"), hotel(ROLE_HOTEL_FOLIO, "500.02"), {} },
        { "hotel no surcharge branch", H, hotel(ROLE_HOTEL_INVOICE, "100.00"), hotel(ROLE_HOTEL_FOLIO, "103.00"), {} },
        { "hotel dates 3 days apart", H, hotel(ROLE_HOTEL_INVOICE, "688.00", day(2024, 3, 10)),
            hotel(ROLE_HOTEL_FOLIO, "688.00", day(2024, 3, 13)), 38 },
        { "hotel dates 4 days apart", H, hotel(ROLE_HOTEL_INVOICE, "688.00", day(2024, 3, 10)),
            hotel(ROLE_HOTEL_FOLIO, "688.00", day(2024, 3, 14)), {} },
        { "hotel one date unknown", H, hotel(ROLE_HOTEL_INVOICE, "688.00", day(2024, 3, 10)),
            hotel(ROLE_HOTEL_FOLIO, "688.00"), 30 },
        { "merchant tokens all shared", F, with_tokens(ride_invoice("i", "15.00"), { "滴滴出行" }),
            with_tokens(ride_itinerary("c", "15.00"), { "滴滴出行" }), 70 },
        { "one shared token of 16: 2.5 rounds to 2", F, with_tokens(ride_invoice("i", "15.00"), shared_one_of_16.first),
            with_tokens(ride_itinerary("c", "15.00"), shared_one_of_16.second), 32 },
        { "one shared of 3: 13.33 rounds to 13", F, with_tokens(ride_invoice("i", "15.00"), { "a", "b" }),
            with_tokens(ride_itinerary("c", "15.00"), { "b", "c" }), 43 },
        { "amounts beyond four places in exact decimal", F, ride_invoice("i", "20.000001"),
            ride_itinerary("c", "20.010001"), {} },
        { "beyond four places, below a cent", F, ride_invoice("i", "20.000001"), ride_itinerary("c", "20.009999"), 30 },
    };
    ASSERT_EQ(shared_one_of_16.first.size() + shared_one_of_16.second.size() - 1, 16u);
    for (auto const& c : cases)
        EXPECT_EQ(edge_score(c.family, c.invoice, c.companion), c.score) << c.name;
}

TEST(PairingEngine, RejectsAnUnknownFamily)
{
    try {
        // Both lists are empty, so the family name alone must cause the exception.
        pair_documents("flight", {}, {});
        FAIL() << "no failure";
    } catch (core::InvalidArgument const& error) {
        EXPECT_STREQ(error.what(), "Unsupported pairing family: flight");
    }
}

// ---- Assignment examples ----------------------------------------------------------

TEST(PairingEngine, TwoEqualFaresOnEachSideAreAmbiguous)
{
    // Either way of matching the four gives 2 pairs with 30 + 30 = 60 points, so no pair is
    // certain and none is returned. The inputs come in reverse order, which shows that results are
    // sorted by id.
    auto result = pair_documents("ride", { ride_invoice("inv-b", "15.00"), ride_invoice("inv-a", "15.00") },
        { ride_itinerary("it-b", "15.00"), ride_itinerary("it-a", "15.00") });
    EXPECT_TRUE(result.pairs.empty());
    EXPECT_EQ(ids_of(result.unmatched_invoices), (std::vector<std::string> { "inv-a", "inv-b" }));
    EXPECT_EQ(ids_of(result.unmatched_companions), (std::vector<std::string> { "it-a", "it-b" }));
    ASSERT_EQ(result.ambiguities.size(), 1u);
    EXPECT_EQ(result.ambiguities[0].document_ids, (std::vector<std::string> { "inv-a", "inv-b", "it-a", "it-b" }));
    EXPECT_EQ(result.ambiguities[0].reason, "multiple_optimal_pair_memberships");
}

TEST(PairingEngine, SameMessageItineraryWins)
{
    auto result = pair_documents("ride", { ride_invoice("inv", "15.00", "", "m7") },
        { ride_itinerary("it-1", "15.00", "", "m3"), ride_itinerary("it-2", "15.00", "", "m7") });
    // The shared message lifts it-2 to 60 + 30 = 90 against 30 for it-1, so there is one best
    // answer although the fares are equal.
    EXPECT_EQ(pair_ids(result), (std::vector<std::pair<std::string, std::string>> { { "inv", "it-2" } }));
    EXPECT_EQ(ids_of(result.unmatched_companions), (std::vector<std::string> { "it-1" }));
    EXPECT_TRUE(result.ambiguities.empty());
}

TEST(PairingEngine, MorePairsBeatAHigherScore)
{
    // A-X scores 200 (provider, same message, same merchant), A-Y 50, B-X 40.
    PairingDocument a = with_tokens(ride_invoice("A", "15.00", "didi", "m1"), { "x" });
    PairingDocument b = with_tokens(ride_invoice("B", "14.30", "", ""), { "p", "q" });
    PairingDocument x = with_tokens(ride_itinerary("X", "15.00", "didi", "m1"), { "x", "p" });
    PairingDocument y = with_tokens(ride_itinerary("Y", "15.45", "", ""), { "x" });
    ASSERT_EQ(edge_score(PairingFamily::Ride, a, x), 100 + 60 + 20 + 30);
    ASSERT_EQ(edge_score(PairingFamily::Ride, a, y), 40 + 10);
    // 15.00 is about 4.9% above 14.30 and still earns the 10 surcharge points, while 15.45 is
    // about 8% above and gets no edge. One of three distinct tokens is shared: 40 / 3 = 13.33, so
    // 13.
    ASSERT_EQ(edge_score(PairingFamily::Ride, b, x), 13 + 10);
    ASSERT_FALSE(edge_score(PairingFamily::Ride, b, y)); // 14.30 vs 15.45: no test passes
    auto result = pair_documents("ride", { b, a }, { y, x });
    // A-X alone is worth 210 but leaves B and Y over, since they have no edge. A-Y and B-X reach
    // just 50 + 23 = 73, yet they are two pairs, and the number of pairs is compared before the
    // score.
    EXPECT_EQ(pair_ids(result), (std::vector<std::pair<std::string, std::string>> { { "A", "Y" }, { "B", "X" } }));
    EXPECT_TRUE(result.ambiguities.empty());
}

TEST(PairingEngine, ComponentsAreDecidedApartAndUnmatchedListsAreComplete)
{
    // One ambiguous ride component (15.00), one unique (22.00), and documents without edges.
    auto result = pair_documents("ride",
        { ride_invoice("i3", "15.00"), ride_invoice("i1", "22.00"), ride_invoice("i2", "15.00"),
            ride_invoice("i9", "80.00"), doc("i0", ROLE_RIDE_INVOICE, {}) },
        { ride_itinerary("c2", "15.00"), ride_itinerary("c1", "22.00"), ride_itinerary("c3", "15.00"),
            ride_itinerary("c8", "7.00") });
    EXPECT_EQ(pair_ids(result), (std::vector<std::pair<std::string, std::string>> { { "i1", "c1" } }));
    EXPECT_EQ(ids_of(result.unmatched_invoices), (std::vector<std::string> { "i0", "i2", "i3", "i9" }));
    EXPECT_EQ(ids_of(result.unmatched_companions), (std::vector<std::string> { "c2", "c3", "c8" }));
    // Only the tied component is reported. i0 has no amount and i9 and c8 fit nothing, so they are
    // unmatched without being part of an ambiguity.
    ASSERT_EQ(result.ambiguities.size(), 1u);
    EXPECT_EQ(result.ambiguities[0].document_ids, (std::vector<std::string> { "c2", "c3", "i2", "i3" }));
}

TEST(PairingEngine, HotelDatesBreakATie)
{
    auto invoice = hotel(ROLE_HOTEL_INVOICE, "688.00", day(2024, 3, 10));
    invoice.id = "inv";
    auto near = hotel(ROLE_HOTEL_FOLIO, "688.00", day(2024, 3, 11));
    near.id = "near";
    auto far = hotel(ROLE_HOTEL_FOLIO, "688.00", day(2024, 3, 12));
    far.id = "far";
    // All amounts are equal, so the score differs by date alone: one day away beats two. The
    // farther folio is passed first, so simply taking the first candidate would fail.
    auto result = pair_documents("hotel", { invoice }, { far, near });
    EXPECT_EQ(pair_ids(result), (std::vector<std::pair<std::string, std::string>> { { "inv", "near" } }));
    EXPECT_TRUE(result.ambiguities.empty());
}

// ---- The exhaustive search as oracle ------------------------------------------------

// Every matching of a component, best by (pairs, score); ambiguous when two differ.
struct Best {
    size_t pairs { 0 };
    long score { 0 };
    int count { 0 };
    std::vector<std::pair<size_t, size_t>> matching;
};

// Decides one invoice per level, from position on. current and used describe the choices made
// above this level and must be restored before returning, or later branches would start from a
// false state.
void search(PairingComponent const& component, size_t position, std::vector<bool>& used,
    std::vector<std::pair<size_t, size_t>>& current, long score, Best& best)
{
    if (position == component.invoices.size()) {
        // A strictly better matching starts the count again at 1, and an equal one only raises it.
        // Each matching is reached by one path of choices, so a final count of 1 means the best is
        // unique.
        if (current.size() > best.pairs || (current.size() == best.pairs && score > best.score)) {
            best = { current.size(), score, 1, current };
        } else if (current.size() == best.pairs && score == best.score) {
            ++best.count;
        }
        return;
    }
    size_t invoice = component.invoices[position];
    // Leaving the invoice unpaired has to be tried even when it has edges, because giving it up
    // can free a companion for another invoice with a higher score.
    search(component, position + 1, used, current, score, best);
    for (auto const& edge : component.edges) {
        if (edge.invoice != invoice || used[edge.companion])
            continue;
        used[edge.companion] = true;
        current.emplace_back(edge.invoice, edge.companion);
        search(component, position + 1, used, current, score + edge.score, best);
        current.pop_back();
        used[edge.companion] = false;
    }
}

PairingResult exhaustive_pairing(PairingFamily family, std::vector<PairingDocument> invoices,
    std::vector<PairingDocument> companions)
{
    PairingGraph graph = build_pairing_graph(family, std::move(invoices), std::move(companions));
    auto components = split_components(graph);
    std::vector<std::pair<size_t, size_t>> accepted;
    // Holds pointers into components, so that vector must stay unchanged until assemble_result has
    // run.
    std::vector<PairingComponent const*> ambiguous;
    for (auto const& component : components) {
        Best best;
        // Must begin at 0: the first matching reached is the empty one, which ties with the
        // initial 0 pairs and 0 points and raises the count to 1.
        best.count = 0;
        // Edges carry indices into the whole graph, not the component, so used spans all
        // companions.
        std::vector<bool> used(graph.companions.size(), false);
        std::vector<std::pair<size_t, size_t>> current;
        search(component, 0, used, current, 0, best);
        if (best.count == 1)
            accepted.insert(accepted.end(), best.matching.begin(), best.matching.end());
        else
            ambiguous.push_back(&component);
    }
    return assemble_result(graph, accepted, ambiguous);
}

TEST(PairingEngine, AgreesWithTheExhaustiveSearchOnRandomComponents)
{
    std::mt19937 random(20240105);
    char const* const amounts[] = { "15.00", "15.00", "15.45", "15.50", "16.00", "15.01", "14.56" };
    char const* const providers[] = { "", "", "didi", "gaode" };
    char const* const uids[] = { "", "m1", "m2" };
    char const* const tokens[] = { "滴滴出行", "didi", "chuxing", "高德" };
    int ambiguous_seen = 0;
    int paired_seen = 0;
    for (int round = 0; round < 3000; ++round) {
        size_t total = 2 + random() % 6; // 2..7 documents
        // Total is at least 2, so the divisor is never 0 and each side gets at least one document:
        // a total of 7 gives 1 to 6 invoices.
        size_t invoice_count = 1 + random() % (total - 1);
        auto family = (round % 4 == 3) ? PairingFamily::Hotel : PairingFamily::Ride;
        auto const& roles = family_roles(family);
        std::vector<PairingDocument> invoices;
        std::vector<PairingDocument> companions;
        for (size_t k = 0; k < total; ++k) {
            bool is_invoice = k < invoice_count;
            // k makes the id unique, while the random number before it sets id order apart from
            // input order.
            PairingDocument document = doc((is_invoice ? "i" : "c") + std::to_string(random() % 100) + "-"
                    + std::to_string(k),
                is_invoice ? roles.invoice_role : roles.companion_role, amounts[random() % 7],
                providers[random() % 4], uids[random() % 3]);
            if (random() % 2)
                document.business_date = day(2024, 1, 1 + random() % 6);
            for (auto const* token : tokens) {
                if (random() % 3 == 0)
                    document.merchant_tokens.insert(token);
            }
            (is_invoice ? invoices : companions).push_back(std::move(document));
        }
        auto expected = exhaustive_pairing(family, invoices, companions);
        auto actual = pair_documents(family, invoices, companions);
        ASSERT_EQ(pair_ids(actual), pair_ids(expected)) << "round " << round;
        ASSERT_EQ(ids_of(actual.unmatched_invoices), ids_of(expected.unmatched_invoices)) << "round " << round;
        ASSERT_EQ(ids_of(actual.unmatched_companions), ids_of(expected.unmatched_companions)) << "round " << round;
        ASSERT_EQ(actual.ambiguities, expected.ambiguities) << "round " << round;
        ambiguous_seen += !expected.ambiguities.empty();
        paired_seen += !expected.pairs.empty();
    }
    // The generator must exercise both outcomes, or the comparison proves little.
    EXPECT_GT(ambiguous_seen, 200);
    EXPECT_GT(paired_seen, 200);
}

// Sixty documents a side are far too many for the exhaustive search, so the expectations are fixed
// by hand. Every edge scores 100 + 30 = 130, and all 120 documents form one component.
TEST(PairingEngine, ALargeComponentOfIdenticalFaresIsOneAmbiguity)
{
    std::vector<PairingDocument> invoices;
    std::vector<PairingDocument> companions;
    for (int k = 0; k < 60; ++k) {
        invoices.push_back(ride_invoice("inv-" + std::to_string(1000 + k), "15.00", "didi"));
        companions.push_back(ride_itinerary("it-" + std::to_string(1000 + k), "15.00", "didi"));
    }
    auto result = pair_documents("ride", invoices, companions);
    EXPECT_TRUE(result.pairs.empty());
    ASSERT_EQ(result.ambiguities.size(), 1u);
    EXPECT_EQ(result.ambiguities[0].document_ids.size(), 120u);
    // The same month with each fare's message id decides every pair.
    for (int k = 0; k < 60; ++k) {
        invoices[k].source_message_uid = "m" + std::to_string(k);
        // Companions get the message ids in reverse, so partners never sit at the same position. A
        // right pair scores 190 against 130 for a wrong one, which leaves one best total: every
        // fare with its own partner.
        companions[59 - k].source_message_uid = "m" + std::to_string(k);
    }
    result = pair_documents("ride", invoices, companions);
    ASSERT_EQ(result.pairs.size(), 60u);
    EXPECT_TRUE(result.ambiguities.empty());
    for (auto const& [invoice, companion] : result.pairs)
        EXPECT_EQ(invoice.source_message_uid, companion.source_message_uid);
}

}
