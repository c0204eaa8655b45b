#include "extract/pdf_text_layout.h"

#include "core/unicode.h"

#include <algorithm>
#include <cmath>

namespace tallywick::extract {

namespace {

// A gap wider than this many font sizes separates two pieces of a row.
constexpr float COLUMN_GAP = 1.5f;
// Between two wide (CJK) glyphs a gap this wide is a blank; narrower is letter spacing.
constexpr float WIDE_SPACE_GAP = 0.8f;
// Between Latin glyphs: a space is about a quarter of an em.
constexpr float NARROW_SPACE_GAP = 0.15f;
// Glyphs whose baselines differ by less than this share a row.
constexpr float ROW_TOLERANCE = 0.4f;

bool is_wide(char32_t cp)
{
    return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F)
        || (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
}

bool is_blank(char32_t cp)
{
    return core::is_python_space(cp) || cp == 0 || cp == 0xFFFD;
}

}

std::vector<TextSegment> lay_out_glyphs(std::vector<PlacedGlyph> glyphs)
{
    std::erase_if(glyphs, [](PlacedGlyph const& g) {
        return is_blank(g.code_point) || !std::isfinite(g.x0) || !std::isfinite(g.baseline) || !(g.size > 0);
    });
    std::stable_sort(glyphs.begin(), glyphs.end(),
        [](PlacedGlyph const& a, PlacedGlyph const& b) { return a.baseline < b.baseline; });

    // Rows: a glyph joins the current row when its baseline is close to the row's first.
    std::vector<std::vector<PlacedGlyph>> rows;
    float row_baseline = 0, row_size = 0;
    for (PlacedGlyph const& g : glyphs) {
        float tolerance = ROW_TOLERANCE * std::max(g.size, row_size);
        if (rows.empty() || g.baseline - row_baseline > tolerance) {
            rows.emplace_back();
            row_baseline = g.baseline;
            row_size = g.size;
        }
        rows.back().push_back(g);
        row_size = std::max(row_size, g.size);
    }

    std::vector<TextSegment> segments;
    int row_number = 0;
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(), [](PlacedGlyph const& a, PlacedGlyph const& b) { return a.x0 < b.x0; });
        TextSegment* current = nullptr;
        PlacedGlyph const* previous = nullptr;
        for (PlacedGlyph const& g : row) {
            float size = std::max(g.size, previous ? previous->size : g.size);
            float gap = previous ? g.x0 - previous->x1 : 0;
            // A glyph drawn twice at the same place (fake bold) counts once.
            if (previous && previous->code_point == g.code_point && std::fabs(g.x0 - previous->x0) < 0.1f * size)
                continue;
            if (!current || gap > COLUMN_GAP * size) {
                segments.push_back(TextSegment { "", g.x0, g.x1, g.baseline, g.size, row_number });
                current = &segments.back();
            } else {
                bool wide = is_wide(g.code_point) && is_wide(previous->code_point);
                // Between CJK glyphs the blank is the ideographic space, as CJK
                // typesetting writes it (it separates fields: "张伟　房号").
                if (gap > (wide ? WIDE_SPACE_GAP : NARROW_SPACE_GAP) * size)
                    current->text += wide ? "\u3000" : " ";
                current->x1 = std::max(current->x1, g.x1);
                current->size = std::max(current->size, g.size);
            }
            core::append_utf8(current->text, g.code_point);
            previous = &g;
        }
        ++row_number;
    }
    return segments;
}

std::string segments_text(std::vector<TextSegment> const& segments)
{
    std::string out;
    for (TextSegment const& s : segments) {
        if (!out.empty())
            out += '\n';
        out += s.text;
    }
    return out;
}

}
