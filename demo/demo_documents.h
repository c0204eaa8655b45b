#pragma once

#include <string>
#include <vector>

// The demo's documents: one-page A4 PDFs written by MuPDF the way invoice platforms
// write them (each label and value its own text object at its place, Chinese in
// MuPDF's built-in simplified-Chinese font, Latin and digits in Helvetica), so that
// the local parsers read them without the model service.
namespace tallywick::demo {

struct PlacedText {
    float x { 0 };
    float y { 0 }; // baseline, from the top of the page
    std::string text;
    float size { 10 };
};

// Throws std::runtime_error when MuPDF cannot write the page.
std::string layout_pdf(std::vector<PlacedText> const& page);

// The national all-electronic e-invoice.
struct Einvoice {
    std::string number;       // 20 digits
    std::string date;         // "2025年09月05日"
    std::string purchaser;
    std::string purchaser_tax_id;
    std::string seller;
    std::string seller_tax_id;
    std::string item;         // "*餐饮服务*餐费"
    std::string net;
    std::string tax_rate;     // "6%"
    std::string tax;
    std::string total;
    std::string total_in_words;
    std::string remark;
};
std::string einvoice_pdf(Einvoice const& invoice);

// A ride platform's itinerary of one trip.
std::string ride_itinerary_pdf(std::string const& brand, std::string const& title, std::string const& total,
    std::string const& trip_date);

// A hotel's guest folio.
std::string hotel_folio_pdf(std::string const& hotel, std::string const& guest, std::string const& total,
    std::string const& arrival, std::string const& departure);

}
