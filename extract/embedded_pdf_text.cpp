#include "extract/embedded_pdf_text.h"

#include "core/unicode.h"
#include "extract/mupdf_context.h"
#include "extract/pdf_content_text.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <fstream>

namespace tallywick::extract {

namespace {

bool looks_like_pdf(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[1024] {};
    in.read(head, sizeof head);
    std::string_view bytes(head, static_cast<size_t>(in.gcount()));
    return bytes.find("%PDF-") != std::string_view::npos;
}

// Type 3 glyphs are small content streams that MuPDF runs once per glyph to bound it
// when the font loads; text extraction needs only their codes, widths and Unicode
// map. Browser prints draw CJK text this way, and bounding the glyph programs is most
// of the time of reading them, so the glyph programs are dropped from the in-memory
// copy of the fonts (nothing is written back).
void drop_type3_glyph_programs(fz_context* ctx, pdf_obj* resources, int depth)
{
    if (!resources || depth > 4)
        return;
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    int count = pdf_dict_len(ctx, fonts);
    for (int i = 0; i < count; ++i) {
        pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)))
            pdf_dict_put_dict(ctx, font, PDF_NAME(CharProcs), 0);
    }
    pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
    count = pdf_dict_len(ctx, xobjects);
    for (int i = 0; i < count; ++i) {
        pdf_obj* xobject = pdf_dict_get_val(ctx, xobjects, i);
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form)))
            drop_type3_glyph_programs(ctx, pdf_dict_get(ctx, xobject, PDF_NAME(Resources)), depth + 1);
    }
}

// The page's glyphs from its content stream, when the light reader decodes it all.
bool read_fast(fz_context* ctx, pdf_document* pdf, int page, std::vector<std::vector<PlacedGlyph>>& out)
{
    auto glyphs = read_content_glyphs(ctx, pdf, page, MAX_GLYPHS_PER_PAGE);
    if (!glyphs)
        return false;
    out.push_back(std::move(*glyphs));
    return true;
}

std::vector<PlacedGlyph> stext_glyphs(fz_stext_page* page)
{
    std::vector<PlacedGlyph> glyphs;
    for (fz_stext_block* block = page->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                if (glyphs.size() >= MAX_GLYPHS_PER_PAGE)
                    return glyphs;
                fz_rect box = fz_rect_from_quad(ch->quad);
                glyphs.push_back(PlacedGlyph { static_cast<char32_t>(ch->c), box.x0, box.x1, ch->origin.y, ch->size });
            }
        }
    }
    return glyphs;
}

}

std::string EmbeddedPdfText::joined(size_t page_limit) const
{
    std::string out;
    for (size_t i = 0; i < pages.size() && i < page_limit; ++i) {
        if (pages[i].text.empty())
            continue;
        if (!out.empty())
            out += '\n';
        out += pages[i].text;
    }
    return core::python_strip(out);
}

EmbeddedPdfText read_embedded_pdf_text(std::filesystem::path const& path, int page_limit, bool structured_only)
{
    EmbeddedPdfText result;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !looks_like_pdf(path))
        return result;
    fz_context* ctx = mupdf_thread_context();
    if (!ctx) {
        result.error = "no MuPDF context";
        return result;
    }
    std::string const file = path.string();
    fz_stream* volatile stream = nullptr;
    fz_document* volatile document = nullptr;
    fz_page* volatile page = nullptr;
    fz_stext_page* volatile stext = nullptr;
    // Only MuPDF calls run inside the try block (it unwinds with longjmp); the glyphs
    // are laid out after it.
    std::vector<std::vector<PlacedGlyph>> page_glyphs;
    fz_try(ctx)
    {
        // Opened as a PDF whatever the name says: the bytes were checked above.
        stream = fz_open_file(ctx, file.c_str());
        document = fz_open_document_with_stream(ctx, "application/pdf", stream);
        if (fz_needs_password(ctx, document))
            fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted");
        result.page_count = fz_count_pages(ctx, document);
        pdf_document* pdf = pdf_specifics(ctx, document);
        for (int i = 0; i < result.page_count && i < page_limit; ++i) {
            if (pdf && !structured_only && read_fast(ctx, pdf, i, page_glyphs))
                continue;
            page = fz_load_page(ctx, document, i);
            if (pdf)
                drop_type3_glyph_programs(ctx, pdf_page_resources(ctx, pdf_page_from_fz_page(ctx, page)), 0);
            fz_stext_options options {};
            stext = fz_new_stext_page_from_page(ctx, page, &options);
            page_glyphs.push_back(stext_glyphs(stext));
            fz_drop_stext_page(ctx, stext);
            stext = nullptr;
            fz_drop_page(ctx, page);
            page = nullptr;
        }
    }
    fz_always(ctx)
    {
        fz_drop_stext_page(ctx, stext);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, document);
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx)
    {
        result.error = fz_caught_message(ctx);
        if (result.error.empty())
            result.error = "unreadable PDF";
        return result;
    }
    for (auto& glyphs : page_glyphs) {
        EmbeddedPdfPage out;
        out.segments = lay_out_glyphs(std::move(glyphs));
        out.text = segments_text(out.segments);
        result.pages.push_back(std::move(out));
    }
    return result;
}

}
