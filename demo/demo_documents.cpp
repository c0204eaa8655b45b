/*
 * Draws one-page PDFs from lists of text placed at fixed coordinates. The document builders each
 * fill a PlacedText list and hand it to layout_pdf, which opens a MuPDF page, strokes the frame,
 * shows the items in list order and returns the finished bytes. List order therefore becomes the
 * order of the text in the file, while the coordinates decide how the page looks. MuPDF errors in
 * the drawing helpers are rethrown up to layout_pdf, which cleans up and then throws a C++
 * exception.
 */
#include "demo/demo_documents.h"

#include <mupdf/fitz.h>

#include <stdexcept>

namespace tallywick::demo {

namespace {

// A4 in points (72 to the inch), the unit of the coordinates and font sizes below.
constexpr float PAGE_W = 595, PAGE_H = 842;

// The length of the UTF-8 sequence a lead byte starts.
size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xe)
        return 3;
    // Whatever is left counts as 4, a continuation byte included, so callers must start on a
    // character boundary. 名 begins with 0xE5 and has already returned 3, since 0xE5 >> 4 is 0xE.
    return 4;
}

// Writes one text object: ASCII runs in Helvetica, the rest in the CJK font.
void show(fz_context* ctx, fz_device* device, fz_font* cjk, fz_font* latin, PlacedText const& item)
{
    fz_text* text = fz_new_text(ctx);
    fz_try(ctx)
    {
        // The negative vertical scale turns glyphs upright: font outlines grow upwards, page
        // coordinates downwards.
        fz_matrix trm = fz_make_matrix(item.size, 0, 0, -item.size, item.x, item.y);
        std::string const& s = item.text;
        size_t pos = 0;
        while (pos < s.size()) {
            bool ascii = static_cast<unsigned char>(s[pos]) < 0x80;
            size_t end = pos;
            // Steps over whole characters while they stay on the same side of 0x80, so a run never
            // splits a character. The first test is true by construction, so each pass moves
            // forward. "2025年" gives the runs "2025" and "年".
            while (end < s.size() && (static_cast<unsigned char>(s[end]) < 0x80) == ascii)
                end += sequence_length(static_cast<unsigned char>(s[end]));
            std::string run = s.substr(pos, end - pos);
            // The returned matrix has moved past the run just shown, so the next run continues
            // where this one ended, in the other font.
            trm = fz_show_string(ctx, text, ascii ? latin : cjk, trm, run.c_str(), 0, 0, FZ_BIDI_LTR, FZ_LANG_zh_Hans);
            pos = end;
        }
        float black = 0;
        fz_fill_text(ctx, device, text, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
    }
    fz_always(ctx) fz_drop_text(ctx, text);
    fz_catch(ctx) fz_rethrow(ctx);
}

void frame(fz_context* ctx, fz_device* device)
{
    fz_path* path = fz_new_path(ctx);
    fz_try(ctx)
    {
        fz_rectto(ctx, path, 30, 30, PAGE_W - 30, PAGE_H - 30);
        fz_stroke_state stroke = fz_default_stroke_state;
        stroke.linewidth = 0.5f;
        float black = 0;
        fz_stroke_path(ctx, device, path, &stroke, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
    }
    fz_always(ctx) fz_drop_path(ctx, path);
    fz_catch(ctx) fz_rethrow(ctx);
}

// A party box: its label one character per line, the name and the taxpayer number.
void party(std::vector<PlacedText>& page, float x, std::string const& label, std::string const& name,
    std::string const& tax_id)
{
    // The five characters of "购买方信息" land at y 150, 161, 172, 183 and 194, each as its own text
    // object, beside the name and number rows at 160 and 190.
    float y = 150;
    for (size_t pos = 0; pos < label.size();) {
        size_t length = sequence_length(static_cast<unsigned char>(label[pos]));
        page.push_back({ x, y, label.substr(pos, length), 9 });
        pos += length;
        y += 11;
    }
    page.push_back({ x + 30, 160, "名称：", 9 });
    page.push_back({ x + 58, 160, name, 9 });
    page.push_back({ x + 30, 190, "统一社会信用代码/纳税人识别号：", 9 });
    page.push_back({ x + 170, 190, tax_id, 9 });
}

}

std::string layout_pdf(std::vector<PlacedText> const& page)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx)
        throw std::runtime_error("no MuPDF context");
    std::string out;
    fz_buffer* buffer = nullptr;
    fz_output* output = nullptr;
    fz_document_writer* writer = nullptr;
    fz_font* cjk = nullptr;
    fz_font* latin = nullptr;
    fz_try(ctx)
    {
        // The handles are filled in order of dependence and start as null, so the cleanup can drop
        // whatever exists if a step fails; MuPDF's drop functions ignore null.
        buffer = fz_new_buffer(ctx, 16384);
        output = fz_new_output_with_buffer(ctx, buffer);
        writer = fz_new_pdf_writer_with_output(ctx, output, "compress");
        cjk = fz_new_cjk_font(ctx, FZ_ADOBE_GB);
        latin = fz_new_base14_font(ctx, "Helvetica");
        fz_device* device = fz_begin_page(ctx, writer, fz_make_rect(0, 0, PAGE_W, PAGE_H));
        frame(ctx, device);
        for (PlacedText const& item : page)
            show(ctx, device, cjk, latin, item);
        // The page must be ended and the writer closed before the buffer is read, because closing
        // writes the rest of the PDF structure.
        fz_end_page(ctx, writer);
        fz_close_document_writer(ctx, writer);
        unsigned char* data = nullptr;
        size_t length = fz_buffer_storage(ctx, buffer, &data);
        out.assign(reinterpret_cast<char const*>(data), length);
    }
    fz_always(ctx)
    {
        fz_drop_font(ctx, latin);
        fz_drop_font(ctx, cjk);
        // An existing writer owns the output and drops it too; dropping both would release it
        // twice.
        if (writer)
            fz_drop_document_writer(ctx, writer);
        else
            fz_drop_output(ctx, output);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        // An empty string marks the failure, so that the exception is thrown after the context is
        // gone and outside MuPDF's own error handling.
        out.clear();
    }
    fz_drop_context(ctx);
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the PDF");
    return out;
}

std::string einvoice_pdf(Einvoice const& o)
{
    std::vector<PlacedText> page {
        { 200, 70, "电子发票（普通发票）", 16 },
        { 380, 100, "发票号码：", 9 },
        { 380, 116, "开票日期：", 9 },
        { 440, 116, o.date, 9 },
        { 440, 100, o.number, 9 },
    };
    // The goods table comes before the parties in the file, as the platforms write it.
    std::vector<PlacedText> table {
        { 50, 240, "项目名称", 9 }, { 170, 240, "规格型号", 9 }, { 230, 240, "单位", 9 }, { 270, 240, "数量", 9 },
        { 310, 240, "单价", 9 }, { 370, 240, "金额", 9 }, { 430, 240, "税率/征收率", 9 }, { 510, 240, "税额", 9 },
        { 50, 258, o.item, 9 }, { 230, 258, "次", 9 }, { 275, 258, "1", 9 }, { 310, 258, o.net, 9 },
        { 370, 258, o.net, 9 }, { 440, 258, o.tax_rate, 9 }, { 510, 258, o.tax, 9 },
        { 50, 300, "合", 9 }, { 80, 300, "计", 9 }, { 362, 300, "¥", 9 }, { 370, 300, o.net, 9 },
        { 502, 300, "¥", 9 }, { 510, 300, o.tax, 9 },
        { 50, 324, "价税合计（大写）", 9 }, { 150, 324, o.total_in_words, 9 },
        { 380, 324, "（小写）", 9 }, { 420, 324, "¥", 9 }, { 428, 324, o.total, 9 },
        { 50, 350, "备", 9 }, { 50, 362, "注", 9 },
        { 50, 400, "开票人：", 9 }, { 90, 400, "王芳", 9 },
    };
    // Added last, the remark becomes the first table text in the file once the list is reversed
    // below.
    if (!o.remark.empty())
        table.push_back({ 80, 356, o.remark, 9 });
    // Reversed, the table's text runs from the bottom row up. Positions are absolute, so the
    // printed page looks the same.
    page.insert(page.end(), table.rbegin(), table.rend());
    party(page, 40, "购买方信息", o.purchaser, o.purchaser_tax_id);
    party(page, 305, "销售方信息", o.seller, o.seller_tax_id);
    return layout_pdf(page);
}

std::string ride_itinerary_pdf(std::string const& brand, std::string const& title, std::string const& total,
    std::string const& trip_date)
{
    // One trip, so the same total fills both the summary and the single row, and the same date is
    // the application day and both ends of the period.
    return layout_pdf({
        { 60, 70, brand, 14 },
        { 220, 70, title, 16 },
        { 60, 100, "申请日期：" + trip_date, 9 },
        { 60, 114, "行程时间：" + trip_date + " 至 " + trip_date, 9 },
        { 60, 128, "共1笔行程，合计", 9 }, { 190, 128, total, 9 }, { 220, 128, "元", 9 },
        { 60, 160, "序号", 9 }, { 100, 160, "车型", 9 }, { 160, 160, "上车时间", 9 }, { 260, 160, "起点", 9 },
        { 360, 160, "终点", 9 }, { 480, 160, "金额(元)", 9 },
        { 60, 176, "1", 9 }, { 100, 176, "快车", 9 }, { 160, 176, trip_date + " 08:12", 9 },
        { 260, 176, "虹桥火车站", 9 }, { 360, 176, "浦东新区世纪大道", 9 }, { 480, 176, total, 9 },
    });
}

std::string hotel_folio_pdf(std::string const& hotel, std::string const& guest, std::string const& total,
    std::string const& arrival, std::string const& departure)
{
    // The room row and the "Total" block carry 0.00; the real total stands in the two summary
    // lines, each joined with its label in one text object. The print date is the departure day.
    return layout_pdf({
        { 200, 60, hotel, 14 },
        { 240, 80, "宾客账单", 12 },
        { 50, 110, "客人姓名：", 9 }, { 100, 110, guest, 9 },
        { 300, 110, "房号：1208", 9 },
        { 50, 124, "入住日期：" + arrival, 9 }, { 300, 124, "离店日期：" + departure, 9 },
        { 50, 160, "日期", 9 }, { 150, 160, "项目", 9 }, { 400, 160, "金额", 9 },
        { 50, 176, arrival, 9 }, { 150, 176, "房费", 9 }, { 400, 176, "0.00", 9 },
        { 50, 220, "Total", 9 },
        { 50, 234, "0.00", 9 },
        { 50, 260, "消费合计 " + total, 9 },
        { 50, 274, "付款合计 " + total, 9 },
        { 50, 300, "打印日期：" + departure, 9 },
    });
}

}
