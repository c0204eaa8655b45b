#pragma once

#include <string>
#include <vector>

// Puts a page's glyphs into reading order by their positions, whatever order the
// producer wrote them in: rows from top to bottom, pieces of a row from left to
// right, a wide gap (a table column, the second of two side-by-side parties) starting
// a new piece.
namespace tallywick::extract {

struct PlacedGlyph {
    char32_t code_point { 0 };
    float x0 { 0 }, x1 { 0 }; // horizontal extent
    float baseline { 0 };     // y grows downwards
    float size { 0 };         // font size in points
};

// One piece of a row: the text of consecutive glyphs without a column gap.
struct TextSegment {
    std::string text;
    float x0 { 0 }, x1 { 0 }, baseline { 0 }, size { 0 };
    int row { 0 }; // rows numbered from the top of the page
};

// Blanks are not taken from the glyphs (producers differ: some draw spaces, some
// move the pen): a space is written where the gap between two glyphs is wide for
// their kind (U+3000 between CJK glyphs). Letter-spaced CJK labels ("开 票 日 期")
// come out unspaced.
std::vector<TextSegment> lay_out_glyphs(std::vector<PlacedGlyph> glyphs);

// The segments' texts, one per line.
std::string segments_text(std::vector<TextSegment> const& segments);

}
