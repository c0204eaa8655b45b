#pragma once

#include <string>
#include <vector>

// PDFs of the document layouts the local probe reads, written by MuPDF the way real
// producers write them: every label and every value its own text object at its place
// on an A4 page (so text order in the file is not reading order), CJK text in MuPDF's
// built-in simplified-Chinese font, Latin and digits in Helvetica.
namespace tallywick::test_support::invoice_pdf {

struct PlacedText {
    float x { 0 };
    float y { 0 }; // baseline, from the top of the page
    std::string text;
    float size { 10 };
    float letter_spacing { 0 }; // extra ems between characters ("开 票 日 期")
};

using Page = std::vector<PlacedText>;

// Each item is written as its own text object, in the order given.
std::string layout_pdf(std::vector<Page> const& pages);

// The national all-electronic e-invoice and its variants.
struct EinvoiceOptions {
    std::string number { "25312000000123456789" };
    bool number_label { true };   // false: the 20-digit number stands alone
    std::string date { "2025年09月05日" };
    std::string purchaser { "上海岚澈投资有限公司" };
    std::string purchaser_tax_id { "91310000MA1FL2XK3Q" };
    std::string seller { "杭州西湖食府餐饮管理有限公司" };
    std::string seller_tax_id { "91330106MA2B0C1D2E" };
    std::string item { "*餐饮服务*餐费" };
    std::string net { "83.02" };
    std::string tax { "4.98" };
    std::string total { "88.00" };
    std::string total_in_words { "捌拾捌圆整" };
    std::string yen { "¥" };          // or "￥"
    bool seller_written_first { false }; // the seller's objects come first in the file
    bool spaced_labels { false };        // letter-spaced labels
    size_t wrap_names_after { 0 };       // wrap party names after this many characters
    bool second_page { false };          // an item list continues on page 2
    std::string title { "电子发票（普通发票）" };
    std::string remark;                  // text in the remark box
};
std::string all_electronic_einvoice(EinvoiceOptions const& options = {});

// The older e-invoice with an invoice code; the form's labels are drawn, not text, so
// the text holds each party's name above its taxpayer number.
std::string first_generation_einvoice(std::string const& code, std::string const& number, std::string const& purchaser,
    std::string const& seller, std::string const& total);

// DiDi's ride invoice (all-electronic layout with DiDi's seller line).
std::string didi_invoice(std::string const& purchaser, std::string const& total);

// Ride itineraries of Gaode and DiDi.
std::string gaode_itinerary(std::string const& total, std::string const& trip_date);
std::string didi_itinerary(std::string const& total, std::string const& trip_date);

// The canonical receipt PDF rendered from a receipt written in a mail body: the
// labelled lines, then the excerpt of the mail.
std::string email_body_receipt(std::vector<std::string> const& labelled_lines, std::vector<std::string> const& excerpt);

// An English invoice of an online service.
std::string foreign_invoice(std::string const& first_line, std::string const& seller, std::string const& total,
    std::string const& date_text);

// CITS GBT documents.
std::string cits_service_invoice(std::string const& date_ddmmyy, std::string const& total);
std::string cits_hotel_itinerary(std::string const& hotel_line, std::string const& month_day, std::string const& total);
std::string cits_flight_itinerary(std::string const& departure, std::string const& total);

// Hotel folios.
std::string chinese_hotel_folio(std::string const& hotel, std::string const& guest, std::string const& total,
    std::string const& print_date);
std::string marriott_folio(std::string const& total, std::string const& date_mmddyy);
std::string ihg_folio(std::string const& balance, std::string const& date_mmddyy);

// A railway e-ticket (the issue date beside the travel date).
std::string railway_eticket(std::string const& travel_date, std::string const& issue_date);

// A letter that is no document the probe knows.
std::string plain_letter();

// The first page of `pdf` rendered at `dpi` and written back as a PDF that holds only
// that picture: a scan, with no text any local reader could use.
std::string scanned_pdf(std::string const& pdf, float dpi = 100);

}
