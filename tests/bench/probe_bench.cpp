// Documents per second of the local probe on one core, per kind of document, against
// the pdftotext road (poppler-utils per file, then equivalent patterns in a script),
// in one run; and where the probe's time goes (opening, text, patterns).
//
//   probe_bench [copies per layout]    (default: 20)
//
// Kinds: MuPDF-made fixtures of every layout, and Chromium's prints of the HTML
// invoices (CJK text as Type 3 glyph fonts, as the link converter's prints are).

#include "tests/bench/process_stats.h"
#include "core/logging.h"
#include "extract/embedded_pdf_text.h"
#include "extract/local_extraction_probe.h"
#include "extract/mupdf_context.h"
#include "extract/probe_document.h"
#include "tests/support/browser_printed_invoices.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/temp_dir.h"

#include <mupdf/fitz.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tallywick;
using bench::cpu_seconds;
namespace fixtures = test_support::invoice_pdf;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs a file name with the PDF's bytes. The names become real files in main and are passed to
// the probe as paths.
std::vector<std::pair<std::string, std::string>> mupdf_layouts()
{
    fixtures::EinvoiceOptions wrapped;
    wrapped.wrap_names_after = 8;
    fixtures::EinvoiceOptions spaced;
    spaced.spaced_labels = true;
    spaced.seller_written_first = true;
    return {
        { "einvoice.pdf", fixtures::all_electronic_einvoice() },
        { "einvoice_wrapped.pdf", fixtures::all_electronic_einvoice(wrapped) },
        { "einvoice_spaced.pdf", fixtures::all_electronic_einvoice(spaced) },
        { "first_generation.pdf", fixtures::first_generation_einvoice("033002100611", "12345678", "上海岚澈投资有限公司", "杭州西湖国际酒店有限公司", "450.00") },
        { "滴滴电子发票.pdf", fixtures::didi_invoice("上海岚澈投资有限公司", "35.50") },
        { "itinerary.pdf", fixtures::gaode_itinerary("12.5", "2025-09-03") },
        { "foreign.pdf", fixtures::foreign_invoice("Paid", "Acme Cloud Inc.", "1,234.00", "March 3rd, 2025") },
        { "cits.pdf", fixtures::cits_service_invoice("05/09/25", "1,280.00") },
        { "folio.pdf", fixtures::chinese_hotel_folio("杭州西湖国际酒店", "张伟", "1288.00", "2025-09-03") },
        { "ihg.pdf", fixtures::ihg_folio("1,234.00", "09/25/25") },
        { "ticket.pdf", fixtures::railway_eticket("2025年09月10日", "2025年09月12日") },
        { "letter.pdf", fixtures::plain_letter() },
    };
}

// Copies of each document under distinct names (the probe keeps nothing between
// documents, so copies cost what the originals cost).
std::vector<std::filesystem::path> replicate(std::vector<std::filesystem::path> const& originals,
    std::filesystem::path const& folder, int copies)
{
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> out;
    for (int c = 0; c < copies; ++c) {
        for (auto const& original : originals) {
            // The round number keeps copies apart: einvoice.pdf becomes 0_einvoice.pdf,
            // 1_einvoice.pdf and so on. Twelve layouts at the default 20 copies make 240 files,
            // with the layouts interleaved rather than grouped.
            auto target = folder / (std::to_string(c) + "_" + original.filename().string());
            std::filesystem::copy_file(original, target, std::filesystem::copy_options::overwrite_existing);
            out.push_back(target);
        }
    }
    return out;
}

struct Timing {
    double wall { 0 };
    double cpu { 0 };
};

// Wall and CPU time in seconds for one call of work. A CPU time well below the wall time points to
// waiting, for example on the disk.
Timing measure(std::function<void()> const& work)
{
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    work();
    return { std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0 };
}

// Opening only: the document, its page count and its first two pages, no text.
void open_only(std::filesystem::path const& path)
{
    fz_context* ctx = extract::mupdf_thread_context();
    std::string file = path.string();
    // MuPDF's fz_try is built on setjmp, and a local changed inside it has an indeterminate value
    // after an error jump unless it is volatile. The cleanup below relies on both pointers being
    // current.
    fz_document* volatile document = nullptr;
    fz_page* volatile page = nullptr;
    fz_try(ctx)
    {
        document = fz_open_document(ctx, file.c_str());
        int pages = fz_count_pages(ctx, document);
        // Stops after two pages, the same limit that the text measurement passes to
        // read_embedded_pdf_text.
        for (int i = 0; i < pages && i < 2; ++i) {
            page = fz_load_page(ctx, document, i);
            fz_drop_page(ctx, page);
            // Cleared after the drop, because fz_always drops page again; a stale pointer would be
            // released twice. Dropping null does nothing.
            page = nullptr;
        }
    }
    fz_always(ctx)
    {
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, document);
    }
    // An error ends the work on this file without a message; the time spent still counts.
    fz_catch(ctx) { }
}

struct Road {
    double seconds { 0 };
    long read { 0 };
};

// Passes all files to one run of the script and reads back a count and a number of seconds. The
// time is the one the script reports, not one taken around popen here. If the pipe cannot be
// opened, both fields stay 0.
Road pdftotext_road(std::vector<std::filesystem::path> const& files, std::filesystem::path const& list_file)
{
    std::string command = "python3 " TW_SOURCE_DIR "/tests/bench/pdftotext_road.py";
    for (auto const& f : files)
        command += " '" + f.string() + "'";
    (void)list_file;
    FILE* pipe = popen(command.c_str(), "r");
    Road road;
    if (!pipe)
        return road;
    double seconds = 0;
    // Both numbers have to parse before the time is taken; otherwise seconds stays 0, which report
    // treats as no result.
    if (std::fscanf(pipe, "%ld %lf", &road.read, &seconds) == 2)
        road.seconds = seconds;
    // Also waits for the script to finish, so it does not run on into later measurements.
    pclose(pipe);
    return road;
}

// Measures the whole probe first, then its parts in separate passes over the same files. The parts
// overlap, since reading the text opens the document again, so they are not meant to add up to the
// probe's time. files must not be empty: the first entry is used for warming up, and the averages
// divide by the count.
void report(std::string const& kind, std::vector<std::filesystem::path> const& files)
{
    size_t n = files.size();
    std::map<std::string, int> statuses;
    extract::ProbeContext context;
    // Warm the thread's context and MuPDF's fonts once, as a running extractor has.
    extract::probe_local_only(files.front(), context);

    Timing probe = measure([&] {
        for (auto const& f : files)
            statuses[std::string(extract::probe_status_text(extract::probe_local_only(f, context).status))]++;
    });
    Timing opening = measure([&] {
        for (auto const& f : files)
            open_only(f);
    });
    std::vector<extract::EmbeddedPdfText> texts;
    // Reserved ahead of time, so growing the vector does not enter the text timing.
    texts.reserve(n);
    Timing text = measure([&] {
        // The texts are kept because the pattern pass below looks them up by index, so this pass
        // has to come first and keep the order of files.
        for (auto const& f : files)
            texts.push_back(extract::read_embedded_pdf_text(f, 2));
    });
    core::Json empty = core::Json::object();
    Timing patterns = measure([&] {
        for (size_t i = 0; i < n; ++i) {
            // Handing over the text already read leaves mainly the parsers in this timing.
            extract::ProbeDocument document(files[i], empty, "", texts[i]);
            extract::probe_pdf_parsers(document, context);
        }
    });
    Road road = pdftotext_road(files, {});

    double probe_rate = double(n) / probe.wall;
    // A rate of 0 marks a comparison that gave no time, and the ratio is then printed as 0.0
    // instead of dividing by zero.
    double road_rate = road.seconds > 0 ? double(n) / road.seconds : 0;
    std::printf("%s: %zu documents\n", kind.c_str(), n);
    // 240 documents in 0.48 s would print as 500.0 docs/s and 2.00 ms/doc. A status that did not
    // occur is created by the map lookup with the value 0.
    std::printf("  probe            %8.1f docs/s  (%.2f ms/doc wall, %.2f ms/doc cpu)  resolved %d, needs_remote %d, invalid %d\n",
        probe_rate, 1000 * probe.wall / double(n), 1000 * probe.cpu / double(n), statuses["resolved"],
        statuses["needs_remote"], statuses["invalid"]);
    std::printf("    opening        %8.2f ms/doc\n", 1000 * opening.wall / double(n));
    std::printf("    text (open+stext+layout) %8.2f ms/doc\n", 1000 * text.wall / double(n));
    std::printf("    patterns       %8.2f ms/doc\n", 1000 * patterns.wall / double(n));
    std::printf("  pdftotext road   %8.1f docs/s  (read %ld)\n", road_rate, road.read);
    std::printf("  ratio            %8.1fx   goal: >= 5x and >= 200 docs/s\n", road_rate > 0 ? probe_rate / road_rate : 0.0);
}

}

int main(int argc, char** argv)
{
    int copies = argc > 1 ? std::atoi(argv[1]) : 20;
    // Drops all log lines, so writing them does not add to the timings.
    core::set_log_sink([](core::LogLevel, std::string const&) { });
    test_support::TempDir dir;

    std::vector<std::filesystem::path> made;
    for (auto const& [name, bytes] : mupdf_layouts()) {
        auto path = dir / name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // replicate copies it.
        std::ofstream(path, std::ios::binary) << bytes;
        made.push_back(path);
    }
    auto printed = test_support::browser_print::print_to_pdf(test_support::browser_print::html_invoices(), dir.path());

    // Each kind gets its own folder, so equal file names in the two sets cannot overwrite each
    // other.
    report("MuPDF-made fixtures", replicate(made, dir / "mupdf", copies));
    report("Chromium-printed invoices", replicate(printed, dir / "chromium", copies * 3));
    return 0;
}
