// Pairing of one large component: a month of identical fares from one platform
// (every invoice fits every itinerary, so the component is ambiguous), and the same
// month told apart by message ids (a unique optimum: every used edge is re-solved).
//
//   pairing_bench [fares] [repeats]    (default: 200 20)

#include "pairing/pairing_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tallywick;
using Clock = std::chrono::steady_clock;

namespace {

pairing::PairingDocument fare(std::string id, std::string_view role, std::string uid)
{
    pairing::PairingDocument document;
    document.id = std::move(id);
    document.role = std::string(role);
    document.amount = *core::Decimal::parse("15.00");
    document.business_date = date::year { 2024 } / date::January / date::day { 5 };
    document.provider = "didi";
    document.merchant_tokens = { "滴滴出行" };
    document.source_message_uid = std::move(uid);
    return document;
}

struct Month {
    std::vector<pairing::PairingDocument> invoices;
    std::vector<pairing::PairingDocument> itineraries;
};

Month month(int fares, bool with_message_ids)
{
    Month m;
    for (int k = 0; k < fares; ++k) {
        std::string uid = with_message_ids ? "msg-" + std::to_string(k) : "";
        m.invoices.push_back(fare("inv-" + std::to_string(k), pairing::ROLE_RIDE_INVOICE, uid));
        m.itineraries.push_back(fare("it-" + std::to_string(k), pairing::ROLE_RIDE_ITINERARY, uid));
    }
    return m;
}

// Best wall time of `repeats` runs in milliseconds; fails loudly on a wrong answer.
double measure(Month const& m, int repeats, bool expect_ambiguous)
{
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        auto result = pairing::pair_documents("ride", m.invoices, m.itineraries);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = std::min(best, ms);
        bool ambiguous = result.ambiguities.size() == 1 && result.pairs.empty();
        bool unique = result.ambiguities.empty() && result.pairs.size() == m.invoices.size();
        if (expect_ambiguous ? !ambiguous : !unique) {
            std::fprintf(stderr, "wrong result: %zu pairs, %zu ambiguities\n", result.pairs.size(),
                result.ambiguities.size());
            std::exit(1);
        }
    }
    return best;
}

}

int main(int argc, char** argv)
{
    int fares = argc > 1 ? std::atoi(argv[1]) : 200;
    int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    double ambiguous = measure(month(fares, false), repeats, true);
    double unique = measure(month(fares, true), repeats, false);
    std::printf("identical fares: %d invoices x %d itineraries, one component\n", fares, fares);
    std::printf("  ambiguous (decided, ambiguity found): %.2f ms (best of %d)\n", ambiguous, repeats);
    std::printf("  unique optimum (every used edge re-solved): %.2f ms (best of %d)\n", unique, repeats);
    return 0;
}
