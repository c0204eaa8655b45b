/*
 * Interprets a page's content stream directly and returns its glyphs with their positions, or
 * nothing when the page is rotated, damaged or uses a font it cannot decode. read_content_glyphs()
 * prepares the streams and the lexer buffer and starts run(), which collects operands until an
 * operator arrives and then updates the graphics state or shows text. font() loads fonts on
 * demand, show() places glyphs and moves the text matrix, and form() calls run() again for nested
 * content. Those calls share one reader, with its state stack, matrices, limits and glyph list.
 */
#include "extract/pdf_content_text.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <algorithm>

namespace tallywick::extract {

namespace {

// Bounds on hostile content: tokens lexed per page (across its forms) and form depth.
constexpr size_t MAX_TOKENS = 4'000'000;
// The page runs at depth 0 and forms at 1 to 4, so a form that draws itself stops there.
constexpr int MAX_FORM_DEPTH = 4;

// Thrown to give up on the whole page. It must be caught inside the fz_try block, because a C++
// exception leaving that block would bypass MuPDF's own unwinding.
struct Unsupported { };

// How one font turns codes into characters and widths. It does not free `to_unicode` itself, since
// that takes a context; the ContentReader destructor does it.
struct Font {
    bool two_byte { false };       // Identity-H or a UTF-16 CMap: two-byte codes
    bool utf16_codes { false };    // the codes are UTF-16 (Uni…-UTF16/UCS2 encodings)
    pdf_cmap* to_unicode { nullptr };
    std::array<char32_t, 256> simple_unicode {}; // from the encoding, simple fonts
    std::array<float, 256> simple_widths {};     // in text space (ems)
    std::vector<float> cid_widths; // by CID; negative: not given (the default width)
    float default_width { 1.0f };

    // Grows the table on demand, with -1 for the CIDs skipped: setting CID 100 first makes 101
    // entries, of which 0 to 99 still use the default width. CIDs beyond two bytes are ignored.
    void set_width(int cid, float width)
    {
        if (cid < 0 || cid >= 65536)
            return;
        if (static_cast<size_t>(cid) >= cid_widths.size())
            cid_widths.resize(static_cast<size_t>(cid) + 1, -1.0f);
        cid_widths[static_cast<size_t>(cid)] = width;
    }
    float width_of(unsigned cid) const
    {
        return cid < cid_widths.size() && cid_widths[cid] >= 0 ? cid_widths[cid] : default_width;
    }
};

// Holds everything one page's reading needs. The caller sets `lexbuf` before run() and drops
// `open_streams` afterwards; the context must outlive the reader, whose destructor uses it to drop
// the CMaps.
class ContentReader {
public:
    ContentReader(fz_context* ctx, pdf_document* doc, size_t max_glyphs)
        : m_ctx(ctx)
        , m_doc(doc)
        , m_max_glyphs(max_glyphs)
    {
    }
    ~ContentReader()
    {
        for (auto& [obj, font] : m_fonts) {
            if (font.to_unicode)
                pdf_drop_cmap(m_ctx, font.to_unicode);
        }
    }

    // Throws Unsupported for what it does not decode (MuPDF errors are longjmps).
    void run(pdf_obj* resources, fz_stream* stream, int depth);

    std::vector<PlacedGlyph> glyphs;
    std::vector<fz_stream*> open_streams;
    pdf_lexbuf* lexbuf { nullptr };

private:
    // Saved and restored by q and Q as part of State. The text matrices are members of the reader
    // instead, so those operators leave them alone.
    struct TextState {
        Font const* font { nullptr };
        float size { 0 }, char_space { 0 }, word_space { 0 }, scale { 1 }, leading { 0 }, rise { 0 };
    };
    struct State {
        fz_matrix ctm { fz_identity };
        TextState text;
    };
    // An Array operand is only a placeholder in the operand list; the elements themselves are in
    // `m_array`.
    struct Operand {
        enum Kind { Number, String, Name, Array } kind { Number };
        float number { 0 };
        std::string text;
    };

    Font const* font(pdf_obj* resources, std::string const& name);
    void load_font(pdf_obj* dict, Font& font);
    void show(std::string const& bytes);
    void show_array();
    void form(pdf_obj* resources, std::string const& name, int depth);
    void skip_inline_image(fz_stream* stream);
    float number(size_t from_end) const;

    fz_context* m_ctx;
    pdf_document* m_doc;
    size_t m_max_glyphs;
    size_t m_tokens { 0 };
    // Keyed by the resolved object, so a font used under two names loads once. A std::map keeps
    // its elements in place, which the font pointers in TextState rely on.
    std::map<pdf_obj*, Font> m_fonts;
    std::vector<State> m_stack { State {} };
    fz_matrix m_tm { fz_identity }, m_tlm { fz_identity };
    std::vector<Operand> m_operands;
    std::vector<Operand> m_array; // the TJ array being read
};

// Counts from the last operand, which is 1. For "1 0 0 1 50 700 Tm", number(6) is 1, number(2) is
// 50 and number(1) is 700. A missing or non-numeric operand reads as 0.
float ContentReader::number(size_t from_end) const
{
    if (m_operands.size() < from_end)
        return 0;
    Operand const& o = m_operands[m_operands.size() - from_end];
    return o.kind == Operand::Number ? o.number : 0;
}

void ContentReader::load_font(pdf_obj* dict, Font& font)
{
    fz_context* ctx = m_ctx;
    pdf_obj* subtype = pdf_dict_get(ctx, dict, PDF_NAME(Subtype));
    pdf_obj* to_unicode = pdf_dict_get(ctx, dict, PDF_NAME(ToUnicode));
    if (pdf_is_stream(ctx, to_unicode))
        font.to_unicode = pdf_load_embedded_cmap(ctx, m_doc, to_unicode);
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Type0))) {
        pdf_obj* encoding = pdf_dict_get(ctx, dict, PDF_NAME(Encoding));
        char const* name = pdf_is_name(ctx, encoding) ? pdf_to_name(ctx, encoding) : "";
        std::string_view enc(name);
        font.two_byte = true;
        if (enc == "Identity-H") {
            // Identity-H codes are CIDs and say nothing about characters, so without a ToUnicode
            // map the text cannot be known.
            if (!font.to_unicode)
                throw Unsupported {};
        } else if (enc.starts_with("Uni") && (enc.ends_with("UCS2-H") || enc.ends_with("UTF16-H"))) {
            // A ToUnicode map takes precedence; the codes count as UTF-16 only when there is none.
            font.utf16_codes = !font.to_unicode;
        } else {
            throw Unsupported {};
        }
        // For a composite font, the widths belong to the descendant font, not to the outer
        // dictionary.
        pdf_obj* descendant = pdf_array_get(ctx, pdf_dict_get(ctx, dict, PDF_NAME(DescendantFonts)), 0);
        pdf_obj* dw = pdf_dict_get(ctx, descendant, PDF_NAME(DW));
        if (pdf_is_number(ctx, dw))
            font.default_width = pdf_to_real(ctx, dw) / 1000.0f;
        // /W [c [w1 w2 …]] and [c_first c_last w]
        pdf_obj* w = pdf_dict_get(ctx, descendant, PDF_NAME(W));
        int n = pdf_array_len(ctx, w);
        // A hostile array may repeat whole ranges: bound the widths set per font.
        size_t budget = 1u << 20;
        // Each entry takes two or three elements, told apart by the type of the second. [10 [500
        // 600] 20 22 1000] sets CID 10 to 0.5, 11 to 0.6 and 20 to 22 to 1.0.
        for (int i = 0; i < n && budget > 0;) {
            int first = pdf_to_int(ctx, pdf_array_get(ctx, w, i));
            pdf_obj* next = pdf_array_get(ctx, w, i + 1);
            if (pdf_is_array(ctx, next)) {
                int m = pdf_array_len(ctx, next);
                for (int k = 0; k < m && k < 65536 && budget > 0; ++k, --budget)
                    font.set_width(first + k, pdf_array_get_real(ctx, next, k) / 1000.0f);
                i += 2;
            } else {
                int last = pdf_to_int(ctx, next);
                float width = pdf_array_get_real(ctx, w, i + 2) / 1000.0f;
                for (int c = std::max(first, 0); c <= last && c < 65536 && budget > 0; ++c, --budget)
                    font.set_width(c, width);
                i += 3;
            }
        }
        return;
    }

    // Simple fonts: one-byte codes, /Widths from /FirstChar.
    bool type3 = pdf_name_eq(ctx, subtype, PDF_NAME(Type3));
    pdf_obj* widths = pdf_dict_get(ctx, dict, PDF_NAME(Widths));
    if (!pdf_is_array(ctx, widths))
        throw Unsupported {}; // a standard font's metrics live in its program
    float unit = 0.001f;
    if (type3) {
        pdf_obj* matrix = pdf_dict_get(ctx, dict, PDF_NAME(FontMatrix));
        // Type 3 widths are in the font's own glyph space, so its matrix gives the scale: with
        // 0.01 a width of 50 is 0.5. Other simple fonts use thousandths.
        unit = pdf_array_get_real(ctx, matrix, 0);
    }
    int first = pdf_dict_get_int(ctx, dict, PDF_NAME(FirstChar));
    int n = pdf_array_len(ctx, widths);
    for (int i = 0; i < n; ++i) {
        // With FirstChar 32 the first width belongs to code 32; entries that fall outside one byte
        // are dropped.
        int code = first + i;
        if (code >= 0 && code < 256)
            font.simple_widths[static_cast<size_t>(code)] = pdf_array_get_real(ctx, widths, i) * unit;
    }
    char const* names[256] {};
    pdf_obj* encoding = pdf_dict_get(ctx, dict, PDF_NAME(Encoding));
    // Encoding may be a plain name or a dictionary with a base name; when neither gives a name,
    // StandardEncoding is loaded.
    pdf_obj* base = pdf_is_dict(ctx, encoding) ? pdf_dict_get(ctx, encoding, PDF_NAME(BaseEncoding)) : encoding;
    pdf_load_encoding(names, pdf_is_name(ctx, base) ? pdf_to_name(ctx, base) : "StandardEncoding");
    std::array<std::string, 256> differences;
    if (pdf_is_dict(ctx, encoding)) {
        pdf_obj* diff = pdf_dict_get(ctx, encoding, PDF_NAME(Differences));
        // A number sets the code and each name after it takes the next one: [65 /B /C 97 /x] gives
        // 65 B, 66 C and 97 x.
        int code = 0;
        for (int i = 0, len = pdf_array_len(ctx, diff); i < len; ++i) {
            pdf_obj* item = pdf_array_get(ctx, diff, i);
            if (pdf_is_int(ctx, item))
                code = pdf_to_int(ctx, item);
            else if (pdf_is_name(ctx, item) && code >= 0 && code < 256)
                differences[static_cast<size_t>(code++)] = pdf_to_name(ctx, item);
        }
    }
    // A name from Differences wins over the base encoding. Code points that stay 0 mean no known
    // character, and show() leaves such glyphs out.
    for (size_t c = 0; c < 256; ++c) {
        char const* glyph = !differences[c].empty() ? differences[c].c_str() : names[c];
        int u = glyph ? fz_unicode_from_glyph_name(glyph) : 0;
        font.simple_unicode[c] = static_cast<char32_t>(u > 0 ? u : 0);
    }
    if (!font.to_unicode) {
        // Without a Unicode map, a font must name its glyphs (a Type 3 font's are arbitrary).
        bool any = false;
        for (char32_t u : font.simple_unicode)
            any = any || u != 0;
        if (type3 || !any)
            throw Unsupported {};
    }
}

// Returns null when the resources have no such font; show() then skips the text without failing
// the page.
Font const* ContentReader::font(pdf_obj* resources, std::string const& name)
{
    pdf_obj* dict = pdf_dict_gets(m_ctx, pdf_dict_get(m_ctx, resources, PDF_NAME(Font)), name.c_str());
    if (!pdf_is_dict(m_ctx, dict))
        return nullptr;
    pdf_obj* key = pdf_resolve_indirect(m_ctx, dict);
    auto it = m_fonts.find(key);
    if (it != m_fonts.end())
        return &it->second;
    // The entry is made before loading, so a CMap loaded just before a failure is already owned by
    // `m_fonts` and gets dropped. Both kinds of failure end the page, so a half-loaded font is not
    // used later.
    Font& font = m_fonts[key];
    load_font(key, font);
    return &font;
}

// Works through the string code by code: finds the character and width, records the glyph under
// the current matrices, then advances the text matrix for the next code.
void ContentReader::show(std::string const& bytes)
{
    TextState const& ts = m_stack.back().text;
    Font const* font = ts.font;
    if (!font)
        return;
    fz_matrix ctm = m_stack.back().ctm;
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned code = 0;
        size_t length = font->two_byte ? 2 : 1;
        // A lone last byte of a two-byte font is dropped.
        if (i + length > bytes.size())
            break;
        // The high byte comes first: 4E 2D becomes 0x4E2D.
        for (size_t k = 0; k < length; ++k)
            code = (code << 8) | static_cast<unsigned char>(bytes[i + k]);
        i += length;
        char32_t unicode = 0;
        float width = 0;
        if (font->two_byte) {
            width = font->width_of(code);
            if (font->utf16_codes) {
                unicode = code;
                // A high surrogate takes the next two bytes as well: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = 0x1F600. The width stays that of the first code.
                if (code >= 0xD800 && code < 0xDC00 && i + 2 <= bytes.size()) {
                    unsigned low = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
                    i += 2;
                    unicode = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
            }
        } else {
            width = font->simple_widths[code];
            unicode = font->simple_unicode[code];
        }
        // The map overrides the encoding. Of a code mapped to several characters only the first is
        // kept; a code without an entry keeps what it had, which for Identity-H is 0.
        if (font->to_unicode) {
            int out[PDF_MRANGE_CAP * 4] {};
            int n = pdf_lookup_cmap_full(font->to_unicode, code, out);
            if (n >= 1)
                unicode = static_cast<char32_t>(out[0]);
        }
        // The order matters: font size, scale and rise apply first, then the text matrix, then the
        // page transformation.
        fz_matrix trm = fz_concat(fz_make_matrix(ts.size * ts.scale, 0, 0, ts.size, 0, ts.rise), fz_concat(m_tm, ctm));
        fz_point origin = fz_transform_point_xy(0, 0, trm);
        fz_point end = fz_transform_point_xy(width, 0, trm);
        // The length of the transformed vertical axis, so a 12 point font under a doubling matrix
        // reports 24.
        float size = std::sqrt(trm.c * trm.c + trm.d * trm.d);
        // Min and max keep the left edge first in mirrored text, and the negated y makes positions
        // grow downwards.
        if (unicode != 0 && glyphs.size() < m_max_glyphs)
            glyphs.push_back(PlacedGlyph { unicode, std::min(origin.x, end.x), std::max(origin.x, end.x), -origin.y, size });
        // The advance happens even for a glyph that was not recorded, or the rest of the line
        // would shift. Width 0.5 at size 12 with character spacing 1 and scale 1 moves by 7. Word
        // spacing applies to the one-byte code 32 only.
        float advance = (width * ts.size + ts.char_space + (length == 1 && code == 32 ? ts.word_space : 0)) * ts.scale;
        m_tm = fz_concat(fz_translate(advance, 0), m_tm);
    }
}

void ContentReader::show_array()
{
    TextState const& ts = m_stack.back().text;
    for (Operand const& item : m_array) {
        if (item.kind == Operand::String)
            show(item.text);
        else if (item.kind == Operand::Number)
            m_tm = fz_concat(fz_translate(-item.number / 1000.0f * ts.size * ts.scale, 0), m_tm);
    }
}

// Reads a form XObject as if its content stood at this point. Images and unknown names are
// ignored.
void ContentReader::form(pdf_obj* resources, std::string const& name, int depth)
{
    pdf_obj* xobject = pdf_dict_gets(m_ctx, pdf_dict_get(m_ctx, resources, PDF_NAME(XObject)), name.c_str());
    if (!pdf_is_stream(m_ctx, xobject) || !pdf_name_eq(m_ctx, pdf_dict_get(m_ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Form)))
        return;
    if (depth >= MAX_FORM_DEPTH)
        return;
    pdf_obj* own = pdf_dict_get(m_ctx, xobject, PDF_NAME(Resources));
    fz_matrix matrix = pdf_dict_get_matrix(m_ctx, xobject, PDF_NAME(Matrix));
    // The form works on a copy of the state, and its matrix applies before the current one, so its
    // coordinates land where the surrounding content puts them.
    m_stack.push_back(m_stack.back());
    m_stack.back().ctm = fz_concat(matrix, m_stack.back().ctm);
    // Dropped by the caller, also when reading fails half-way.
    open_streams.push_back(pdf_open_stream(m_ctx, xobject));
    // `name` refers into `m_operands`, which run() clears, so it must not be used from here on. A
    // form without its own resources looks names up in those of its caller.
    run(own ? own : resources, open_streams.back(), depth + 1);
    m_stack.pop_back();
}

// Steps over the raw image bytes, which the lexer would otherwise read as tokens.
void ContentReader::skip_inline_image(fz_stream* stream)
{
    // After "ID" and one blank: the image bytes up to a blank, "EI" and a blank.
    fz_read_byte(m_ctx, stream);
    int a = 0, b = 0, c;
    while ((c = fz_read_byte(m_ctx, stream)) != EOF) {
        // `a` and `b` are the two bytes before `c`. The blank before "EI" and the peek after it
        // keep those two letters within image data from ending the skip early.
        if (b == 'E' && c == 'I' && (a == ' ' || a == '\n' || a == '\r' || a == '\t')) {
            int after = fz_peek_byte(m_ctx, stream);
            if (after == EOF || after == ' ' || after == '\n' || after == '\r' || after == '\t')
                return;
        }
        a = b;
        b = c;
    }
}

// Operands gather until a keyword arrives, which uses them and clears them. Operators not handled
// here only clear.
void ContentReader::run(pdf_obj* resources, fz_stream* stream, int depth)
{
    // Everything inside a dictionary is skipped, so a number such as the one in <</MCID 3>> does
    // not become an operand.
    int nesting = 0; // inside an inline dictionary (marked-content properties)
    bool in_array = false;
    m_operands.clear();
    while (true) {
        // Reaching a limit is a normal return: the glyphs read so far are kept as the page's
        // result.
        if (++m_tokens > MAX_TOKENS || glyphs.size() >= m_max_glyphs)
            return;
        pdf_token token = pdf_lex(m_ctx, stream, lexbuf);
        if (token == PDF_TOK_EOF || token == PDF_TOK_ERROR)
            return;
        if (token == PDF_TOK_OPEN_DICT) {
            ++nesting;
            continue;
        }
        if (token == PDF_TOK_CLOSE_DICT) {
            nesting = nesting > 0 ? nesting - 1 : 0;
            continue;
        }
        if (nesting > 0)
            continue;
        if (token == PDF_TOK_OPEN_ARRAY) {
            in_array = true;
            m_array.clear();
            continue;
        }
        if (token == PDF_TOK_CLOSE_ARRAY) {
            in_array = false;
            // The marker keeps the operand count right, while the elements wait in `m_array` for
            // TJ.
            m_operands.push_back(Operand { Operand::Array, 0, {} });
            continue;
        }
        Operand operand;
        if (token == PDF_TOK_INT || token == PDF_TOK_REAL) {
            operand = Operand { Operand::Number, token == PDF_TOK_INT ? static_cast<float>(lexbuf->i) : lexbuf->f, {} };
        } else if (token == PDF_TOK_STRING) {
            // Built with the length because string codes may contain zero bytes, as two-byte codes
            // often do.
            operand = Operand { Operand::String, 0, std::string(lexbuf->scratch, lexbuf->len) };
        } else if (token == PDF_TOK_NAME) {
            operand = Operand { Operand::Name, 0, std::string(lexbuf->scratch) };
        } else if (token == PDF_TOK_KEYWORD) {
            if (in_array)
                continue;
            std::string_view op(lexbuf->scratch);
            // These references point into `m_stack` and may dangle once it grows, so they are not
            // to be used after q or Do.
            State& state = m_stack.back();
            TextState& ts = state.text;
            if (op == "q") {
                if (m_stack.size() < 256)
                    m_stack.push_back(state);
            } else if (op == "Q") {
                // The bottom state stays, since back() needs at least one element.
                if (m_stack.size() > 1)
                    m_stack.pop_back();
            } else if (op == "cm" && m_operands.size() >= 6) {
                fz_matrix m = fz_make_matrix(number(6), number(5), number(4), number(3), number(2), number(1));
                state.ctm = fz_concat(m, state.ctm);
            } else if (op == "BT") {
                // Only the matrices restart with a text object; font, size and spacing carry over.
                m_tm = m_tlm = fz_identity;
            } else if (op == "Tf" && m_operands.size() >= 2) {
                Operand const& name = m_operands[m_operands.size() - 2];
                ts.font = name.kind == Operand::Name ? font(resources, name.text) : nullptr;
                ts.size = number(1);
            } else if (op == "Tc") {
                ts.char_space = number(1);
            } else if (op == "Tw") {
                ts.word_space = number(1);
            } else if (op == "Tz") {
                // The operand is a percentage: 80 gives 0.8.
                ts.scale = number(1) / 100.0f;
            } else if (op == "TL") {
                ts.leading = number(1);
            } else if (op == "Ts") {
                ts.rise = number(1);
            } else if (op == "Td" || op == "TD") {
                // "0 -14 TD" sets the leading to 14, so a later T* moves down by the same 14.
                if (op == "TD")
                    ts.leading = -number(1);
                // Starts from the line matrix, because `m_tm` has already moved along with the
                // text shown on the line.
                m_tlm = fz_concat(fz_translate(number(2), number(1)), m_tlm);
                m_tm = m_tlm;
            } else if (op == "Tm" && m_operands.size() >= 6) {
                m_tlm = m_tm = fz_make_matrix(number(6), number(5), number(4), number(3), number(2), number(1));
            } else if (op == "T*") {
                m_tlm = fz_concat(fz_translate(0, -ts.leading), m_tlm);
                m_tm = m_tlm;
            } else if (op == "Tj" && !m_operands.empty() && m_operands.back().kind == Operand::String) {
                show(m_operands.back().text);
            } else if (op == "'" || op == "\"") {
                if (op == "\"" && m_operands.size() >= 3) {
                    // The operands are word spacing, character spacing and the string, in that
                    // order.
                    ts.word_space = number(3);
                    ts.char_space = number(2);
                }
                m_tlm = fz_concat(fz_translate(0, -ts.leading), m_tlm);
                m_tm = m_tlm;
                if (!m_operands.empty() && m_operands.back().kind == Operand::String)
                    show(m_operands.back().text);
            } else if (op == "TJ") {
                show_array();
            } else if (op == "Do" && !m_operands.empty() && m_operands.back().kind == Operand::Name) {
                form(resources, m_operands.back().text, depth);
            } else if (op == "ID") {
                skip_inline_image(stream);
            }
            // Operands belong to one operator; leftovers would shift the counts from the end for
            // the next.
            m_operands.clear();
            continue;
        } else {
            continue; // true, false, null and the like
        }
        if (in_array)
            m_array.push_back(std::move(operand));
        else if (m_operands.size() < 64)
            m_operands.push_back(std::move(operand));
    }
}

}

// An empty vector means the page was read and had no usable glyphs; nullopt means it could not be
// read this way.
std::optional<std::vector<PlacedGlyph>> read_content_glyphs(fz_context* ctx, pdf_document* document, int page_index,
    size_t max_glyphs)
{
    pdf_obj* page = pdf_lookup_page_obj(ctx, document, page_index);
    int rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate)));
    // A full turn such as 360 passes; 90 or 180 does not, since the glyph positions take no
    // account of page rotation.
    if (rotate % 360 != 0)
        return std::nullopt;
    pdf_obj* resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));

    // MuPDF unwinds with longjmp: everything with a destructor lives outside the try
    // block, and the reader's own failure (Unsupported) is caught inside it.
    auto reader = std::make_unique<ContentReader>(ctx, document, max_glyphs);
    auto lexbuf = std::make_unique<pdf_lexbuf_large>();
    pdf_lexbuf_init(ctx, &lexbuf->base, PDF_LEXBUF_LARGE);
    reader->lexbuf = &lexbuf->base;
    reader->open_streams.reserve(MAX_FORM_DEPTH + 64);
    // Changed between setjmp and a possible longjmp, so without volatile its value would be
    // indeterminate after an error.
    volatile bool read = false;
    fz_try(ctx)
    {
        // The page stream goes in first, so front() is the page and form streams follow it.
        reader->open_streams.push_back(pdf_open_contents_stream(ctx, document, contents));
        try {
            reader->run(resources, reader->open_streams.front(), 0);
            read = true;
        } catch (Unsupported const&) {
        }
    }
    fz_always(ctx)
    {
        // Form streams stay open until here, also those read to their end, so one loop drops them
        // all on success and failure.
        for (fz_stream* stream : reader->open_streams)
            fz_drop_stream(ctx, stream);
        pdf_lexbuf_fin(ctx, &lexbuf->base);
    }
    fz_catch(ctx)
    {
        read = false; // damaged content: structured text decides what can be read
    }
    if (!read)
        return std::nullopt;
    // Moved out because the reader is destroyed on return.
    return std::move(reader->glyphs);
}

}
