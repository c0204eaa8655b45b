/*
 * Renders the receipt's lines to PDF bytes with MuPDF, aiming for identical output from identical
 * input. The text is first reduced to its distinct characters, which are measured in Helvetica;
 * those widths then drive the page layout and the cutting of lines into runs by font. A hash of
 * the laid-out lines gives the document ID and seeds MuPDF's generator before saving. MuPDF
 * reports errors by long jumps, so its calls sit in fz_try blocks, and C++ exceptions are thrown
 * only after such a block has ended.
 */
#include "mail/body_receipt_pdf.h"

#include "core/ascii.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "mail/body_receipt_layout.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <functional>
#include <memory>
#include <vector>

namespace tallywick::mail {

namespace {

constexpr size_t ID_BYTES = 16;

// Latin letters, digits and punctuation are written in Helvetica (embedded by MuPDF
// with its widths), the rest in the CJK font. The CJK font is not embedded and carries
// no widths, so every glyph in it advances a full em; its Latin glyphs are narrower
// than that, and a reader placing them by their own shapes would see gaps between
// them and read "1 2 . 5 0".
constexpr char32_t LATIN_END = 0x0250;

// A stretch of one line in a single font; x is its start in points from the page's left edge.
struct Run {
    std::string text;
    bool latin { false };
    float x { 0 };
};

struct PlacedLine {
    float baseline { 0 };
    float size { 0 };
    std::vector<Run> runs;
};

using PlacedPage = std::vector<PlacedLine>;

// The document ID: the first 16 bytes of a SHA-256 over every placed line. The lines
// decide every byte of the document, so equal receipts share their ID and any change
// of text, size or place changes it.
std::string document_id(std::vector<ReceiptPage> const& pages)
{
    // Each line contributes its page, baseline, size and text, for example "0 48.000 10.000
    // EMAIL_BODY_RECEIPT_CANONICAL" for the first. Blank lines count too.
    std::string described;
    for (size_t page = 0; page < pages.size(); ++page) {
        for (ReceiptLine const& line : pages[page]) {
            char place[64];
            std::snprintf(place, sizeof place, "%zu %.3f %.3f ", page, double(line.baseline), double(line.size));
            described += place;
            described += line.text;
            described += '\n';
        }
    }
    std::string hex = core::sha256_hex(described);
    std::string id;
    // Two hex digits make one byte: "a3" gives 10 * 16 + 3 = 163. The result is binary and may
    // hold zero bytes, so it must be passed on with its length.
    for (size_t i = 0; i < ID_BYTES; ++i)
        id += char(core::hex_digit_value(hex[2 * i]) * 16 + core::hex_digit_value(hex[2 * i + 1]));
    return id;
}

// The set leaves each character once, so each is measured once however long the mail is.
std::vector<char32_t> distinct_code_points(std::vector<std::string> const& lines)
{
    std::set<char32_t> seen;
    for (std::string const& line : lines) {
        for (char32_t cp : core::utf8_to_u32(line))
            seen.insert(cp);
    }
    return { seen.begin(), seen.end() };
}

// Each line cut into runs by font, each run at its offset.
std::vector<PlacedPage> place_runs(std::vector<ReceiptPage> const& pages, std::map<char32_t, float> const& latin)
{
    std::vector<PlacedPage> placed;
    for (ReceiptPage const& page : pages) {
        PlacedPage& out = placed.emplace_back();
        for (ReceiptLine const& line : page) {
            // A blank line needs no text object: the layout has already moved the following
            // baselines down past it.
            if (line.text.empty())
                continue;
            PlacedLine& placed_line = out.emplace_back(PlacedLine { line.baseline, line.size, {} });
            float x = RECEIPT_MARGIN;
            std::u32string pending;
            bool pending_latin = false;
            // Ends the current run and advances x by its width. Membership in the latin map
            // decides both font and advance, the same rule the layout measured with. At size 10,
            // "A中" puts "A" at 48 and, with A 0.667 em wide, "中" at 54.67.
            auto flush = [&] {
                if (pending.empty())
                    return;
                placed_line.runs.push_back(Run { core::u32_to_utf8(pending), pending_latin, x });
                for (char32_t cp : pending) {
                    auto it = latin.find(cp);
                    x += (it == latin.end() ? 1.0f : it->second) * line.size;
                }
                pending.clear();
            };
            for (char32_t cp : core::utf8_to_u32(line.text)) {
                bool is_latin = latin.contains(cp);
                // The flush must come before pending_latin changes, or the finished run would be
                // given the next run's font. At the start of a line nothing is pending and it does
                // nothing.
                if (is_latin != pending_latin)
                    flush();
                pending_latin = is_latin;
                pending += cp;
            }
            flush();
        }
    }
    return placed;
}

// Keeps MuPDF's messages off standard error; the text of a caught error is still available through
// fz_caught_message.
void quiet(void*, char const*) { }

// The two fonts of a render, dropped with it.
struct Fonts {
    fz_context* ctx;
    fz_font* cjk;
    fz_font* latin;
    Fonts(fz_context* context, fz_font* cjk_font, fz_font* latin_font)
        : ctx(context)
        , cjk(cjk_font)
        , latin(latin_font)
    {
    }
    // A copy would drop the same two font references a second time.
    Fonts(Fonts const&) = delete;
    Fonts& operator=(Fonts const&) = delete;
    ~Fonts()
    {
        fz_drop_font(ctx, latin);
        fz_drop_font(ctx, cjk);
    }
};

// One page: each line one text object, its runs at their offsets. Raises MuPDF errors.
void write_page(fz_context* ctx, pdf_document* doc, fz_font* cjk, fz_font* latin, PlacedPage const& page)
{
    fz_rect const box = fz_make_rect(0, 0, RECEIPT_PAGE_WIDTH, RECEIPT_PAGE_HEIGHT);
    // These are changed inside fz_try and read after a possible long jump, which leaves
    // non-volatile locals indeterminate. They start as null because the cleanup passes them all to
    // drop functions, which accept null.
    pdf_obj* volatile resources = nullptr;
    fz_buffer* volatile contents = nullptr;
    fz_device* volatile device = nullptr;
    fz_text* volatile text = nullptr;
    pdf_obj* volatile page_object = nullptr;
    fz_try(ctx)
    {
        // pdf_page_write needs addresses of plain pointers, so the results land here first and are
        // then copied to the volatile ones.
        pdf_obj* res = nullptr;
        fz_buffer* buf = nullptr;
        device = pdf_page_write(ctx, doc, box, &res, &buf);
        resources = res;
        contents = buf;
        float const black = 0;
        for (PlacedLine const& line : page) {
            text = fz_new_text(ctx);
            for (Run const& run : line.runs) {
                // The page device measures y downward from the top while glyphs are drawn with y
                // upward; the negative vertical scale keeps them upright.
                fz_matrix trm = fz_make_matrix(line.size, 0, 0, -line.size, run.x, line.baseline);
                fz_show_string(ctx, text, run.latin ? latin : cjk, trm, run.text.c_str(), 0, 0, FZ_BIDI_LTR,
                    run.latin ? FZ_LANG_UNSET : FZ_LANG_zh_Hans);
            }
            fz_fill_text(ctx, device, text, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
            fz_drop_text(ctx, text);
            // Cleared so that the cleanup does not drop the same text twice if a later call fails.
            text = nullptr;
        }
        // Closing finishes the content stream, so it must precede adding the page that uses it.
        fz_close_device(ctx, device);
        page_object = pdf_add_page(ctx, doc, box, 0, resources, contents);
        // A position of -1 appends, which keeps the pages in layout order.
        pdf_insert_page(ctx, doc, -1, page_object);
    }
    fz_always(ctx)
    {
        fz_drop_text(ctx, text);
        fz_drop_device(ctx, device);
        pdf_drop_obj(ctx, page_object);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, contents);
    }
    // Passes the error to the caller's fz_try once this page's objects have been released.
    fz_catch(ctx) fz_rethrow(ctx);
}

}

std::string render_email_body_receipt_pdf_bytes(core::Json const& fields, std::string_view body_text,
    std::string_view source_email_id)
{
    std::vector<std::string> lines = email_body_receipt_lines(fields, body_text, source_email_id);
    std::vector<char32_t> const code_points = distinct_code_points(lines);
    // Sized before fz_try and parallel to code_points, so the measuring loop only stores into it
    // and never allocates C++ memory where a long jump could skip a destructor.
    std::vector<float> latin_ems(code_points.size(), 0.0f); // 0: written in the CJK font

    std::unique_ptr<fz_context, decltype(&fz_drop_context)> context(
        fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT), fz_drop_context);
    if (!context)
        throw BodyReceiptRenderError("MuPDF context could not be created");
    fz_context* ctx = context.get();
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
    fz_font* volatile cjk = nullptr;
    fz_font* volatile latin = nullptr;
    bool volatile loaded = false;
    fz_try(ctx)
    {
        cjk = fz_new_cjk_font(ctx, FZ_ADOBE_GB);
        latin = fz_new_base14_font(ctx, "Helvetica");
        for (size_t i = 0; i < code_points.size(); ++i) {
            if (code_points[i] < 0x20 || code_points[i] >= LATIN_END)
                continue;
            int glyph = fz_encode_character(ctx, latin, int(code_points[i]));
            // Glyph 0 means Helvetica lacks the character; its entry stays 0 and it goes to the
            // CJK font.
            if (glyph > 0)
                latin_ems[i] = fz_advance_glyph(ctx, latin, glyph, 0);
        }
        loaded = true;
    }
    fz_catch(ctx)
    {
        loaded = false;
    }
    // Takes over whatever was loaded, even after a failure, so the throw below releases a lone
    // first font. Being declared after context, it is destroyed before it, as dropping a font
    // needs a live context.
    Fonts const fonts { ctx, cjk, latin };
    if (!loaded)
        throw BodyReceiptRenderError(std::string("MuPDF could not load the receipt's fonts: ") + fz_caught_message(ctx));

    // Filled outside fz_try because a C++ exception leaving such a block would skip MuPDF's own
    // unwinding of its error stack.
    std::map<char32_t, float> latin_widths;
    for (size_t i = 0; i < code_points.size(); ++i) {
        if (latin_ems[i] > 0)
            latin_widths.emplace(code_points[i], latin_ems[i]);
    }
    // Characters absent from the map count as a full em. The lines are moved away here, which is
    // fine as their characters were collected earlier.
    std::vector<ReceiptPage> pages = lay_out_email_body_receipt(std::move(lines), [&latin_widths](char32_t cp) {
        auto it = latin_widths.find(cp);
        return it == latin_widths.end() ? 1.0f : it->second;
    });
    std::string const id = document_id(pages);
    std::vector<PlacedPage> const placed = place_runs(pages, latin_widths);

    pdf_document* volatile doc = nullptr;
    fz_buffer* volatile buffer = nullptr;
    fz_output* volatile output = nullptr;
    bool volatile written = false;
    fz_try(ctx)
    {
        doc = pdf_create_document(ctx);
        for (PlacedPage const& page : placed)
            write_page(ctx, doc, fonts.cjk, fonts.latin, page);

        pdf_obj* ids = pdf_dict_put_array(ctx, pdf_trailer(ctx, doc), PDF_NAME(ID), 2);
        for (int i = 0; i < 2; ++i)
            pdf_array_push_drop(ctx, ids, pdf_new_string(ctx, id.data(), id.size()));

        // Saving replaces the ID's second element with bytes of the context's generator,
        // which MuPDF seeds from the clock: seeded from the content instead, they too
        // are the same in every run.
        for (size_t i = 0; i < 3; ++i)
            ctx->seed48[i] = std::uint16_t((std::uint8_t(id[2 * i]) << 8) | std::uint8_t(id[2 * i + 1]));

        buffer = fz_new_buffer(ctx, 65536);
        output = fz_new_output_with_buffer(ctx, buffer);
        pdf_write_options options = pdf_default_write_options;
        options.do_compress = 1;
        options.do_compress_fonts = 1;
        pdf_write_document(ctx, doc, output, &options);
        // Closing flushes pending output into the buffer; only then does the result count as
        // written.
        fz_close_output(ctx, output);
        written = true;
    }
    fz_always(ctx)
    {
        // The buffer is left out on purpose, since it holds the result and is still read below.
        fz_drop_output(ctx, output);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx)
    {
        written = false;
    }
    // Owns the buffer from here on, so it is released on the throw below and also if copying the
    // bytes fails.
    std::unique_ptr<fz_buffer, std::function<void(fz_buffer*)>> held(
        buffer, [ctx](fz_buffer* b) { fz_drop_buffer(ctx, b); });
    if (!written)
        throw BodyReceiptRenderError(std::string("MuPDF could not write the receipt: ") + fz_caught_message(ctx));
    unsigned char* data = nullptr;
    // data points into the buffer's own storage, so the bytes are copied into the returned string
    // before held lets go of it.
    size_t length = fz_buffer_storage(ctx, held.get(), &data);
    return std::string(reinterpret_cast<char const*>(data), length);
}

}
