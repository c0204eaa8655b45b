/*
 * Builds PDF test documents in memory: invoices, itineraries, hotel folios, receipts and a plain
 * letter. Each builder lists pieces of text with position and size, and layout_pdf paints them
 * through MuPDF in list order, so the order of text in the file is chosen separately from where it
 * stands on the page. The values are printed as given; nothing is added up or checked. scanned_pdf
 * takes a finished PDF and turns its first page into a picture. No state is shared, as each run
 * opens and drops its own MuPDF context, and failures surface as std::runtime_error.
 */
#include "tests/support/invoice_pdf_fixtures.h"

#include "core/unicode.h"

#include <mupdf/fitz.h>

#include <stdexcept>

namespace tallywick::test_support::invoice_pdf {

namespace {

// A4 in points, 72 to the inch. Positions in the page lists count from the top left corner, with y
// growing downwards and marking the text's baseline.
constexpr float PAGE_W = 595, PAGE_H = 842;

// Everything from 0x80 up goes to the CJK font, including the full-width colon and the yen sign.
// "¥553.00" is therefore drawn as two runs, the sign in one font and the digits in the other.
bool is_ascii_run_char(char32_t cp) { return cp < 0x80; }

// Writes one text object: ASCII runs in Helvetica, the rest in the CJK font.
void show(fz_context* ctx, fz_device* device, fz_font* cjk, fz_font* latin, PlacedText const& item)
{
    fz_text* text = fz_new_text(ctx);
    fz_try(ctx)
    {
        // The negative vertical scale turns the glyphs upright: fonts have y pointing up, the page
        // has it pointing down.
        fz_matrix trm = fz_make_matrix(item.size, 0, 0, -item.size, item.x, item.y);
        std::u32string cps = core::utf8_to_u32(item.text);
        size_t pos = 0;
        while (pos < cps.size()) {
            // Spaced text is shown one character at a time, because the gap has to be added
            // between the calls.
            if (item.letter_spacing > 0) {
                std::string one = core::u32_to_utf8(cps.substr(pos, 1));
                // fz_show_string returns the matrix moved on by the width of what it drew, which
                // is where the next character or run begins.
                trm = fz_show_string(ctx, text, is_ascii_run_char(cps[pos]) ? latin : cjk, trm, one.c_str(), 0, 0,
                    FZ_BIDI_LTR, FZ_LANG_zh_Hans);
                // The gap is a fraction of the font size: 0.6 at size 9 adds 5.4 points after each
                // character.
                trm.e += item.letter_spacing * item.size;
                ++pos;
                continue;
            }
            bool ascii = is_ascii_run_char(cps[pos]);
            size_t end = pos;
            // Extends the run while the characters stay in the same class.
            // "发票号码：25319000001234567890" gives two runs, five characters in the CJK font and
            // twenty digits in Helvetica.
            while (end < cps.size() && is_ascii_run_char(cps[end]) == ascii)
                ++end;
            std::string run = core::u32_to_utf8(cps.substr(pos, end - pos));
            trm = fz_show_string(ctx, text, ascii ? latin : cjk, trm, run.c_str(), 0, 0, FZ_BIDI_LTR, FZ_LANG_zh_Hans);
            pos = end;
        }
        float black = 0;
        fz_fill_text(ctx, device, text, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
    }
    // Runs on success and on failure alike; the rethrow after it passes a MuPDF error on to
    // layout_pdf, which does the final handling.
    fz_always(ctx) fz_drop_text(ctx, text);
    fz_catch(ctx) fz_rethrow(ctx);
}

// A ruled box, as the forms draw them (paths, not text).
void rule(fz_context* ctx, fz_device* device, float x0, float y0, float x1, float y1)
{
    fz_path* path = fz_new_path(ctx);
    fz_try(ctx)
    {
        fz_rectto(ctx, path, x0, y0, x1, y1);
        fz_stroke_state stroke = fz_default_stroke_state;
        stroke.linewidth = 0.5f;
        float black = 0;
        fz_stroke_path(ctx, device, path, &stroke, fz_identity, fz_device_gray(ctx), &black, 1, fz_default_color_params);
    }
    fz_always(ctx) fz_drop_path(ctx, path);
    fz_catch(ctx) fz_rethrow(ctx);
}

// Splits after a number of characters, not bytes, and at most once, so a long remainder stays in
// one piece. A ten-character name with after = 6 gives lines of six and four; zero turns wrapping
// off. There is at least one line in the result, which party relies on.
std::vector<std::string> wrap(std::string const& text, size_t after)
{
    std::u32string cps = core::utf8_to_u32(text);
    if (after == 0 || cps.size() <= after)
        return { text };
    return { core::u32_to_utf8(cps.substr(0, after)), core::u32_to_utf8(cps.substr(after)) };
}

}

// Writes one A4 page per list, each with a thin frame 30 points inside the edge. The output stream
// feeds the memory buffer, from which the finished bytes are copied into the returned string.
std::string layout_pdf(std::vector<Page> const& pages)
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
        buffer = fz_new_buffer(ctx, 16384);
        output = fz_new_output_with_buffer(ctx, buffer);
        writer = fz_new_pdf_writer_with_output(ctx, output, "compress");
        cjk = fz_new_cjk_font(ctx, FZ_ADOBE_GB);
        latin = fz_new_base14_font(ctx, "Helvetica");
        for (Page const& page : pages) {
            // The device belongs to the writer and is finished by fz_end_page, so it is not
            // dropped here.
            fz_device* device = fz_begin_page(ctx, writer, fz_make_rect(0, 0, PAGE_W, PAGE_H));
            rule(ctx, device, 30, 30, PAGE_W - 30, PAGE_H - 30);
            for (PlacedText const& item : page)
                show(ctx, device, cjk, latin, item);
            fz_end_page(ctx, writer);
        }
        // Closing writes the end of the PDF, so the buffer must not be read before this.
        fz_close_document_writer(ctx, writer);
        unsigned char* data = nullptr;
        size_t length = fz_buffer_storage(ctx, buffer, &data);
        // Copies the bytes, since data points into the buffer that is dropped below.
        out.assign(reinterpret_cast<char const*>(data), length);
    }
    fz_always(ctx)
    {
        fz_drop_font(ctx, latin);
        fz_drop_font(ctx, cjk);
        // Once the writer exists it owns the output and drops it too; dropping both would release
        // it twice.
        if (writer)
            fz_drop_document_writer(ctx, writer);
        else
            fz_drop_output(ctx, output);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx)
    {
        // An empty string marks the failure, so that the C++ exception is thrown outside MuPDF's
        // error handling and after the context is gone.
        out.clear();
    }
    fz_drop_context(ctx);
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the PDF");
    return out;
}

// Composes the form from a head, two party boxes and a one-line item table, with switches for the
// layout variations. Amounts come straight from the options, and the 6% rate is printed whatever
// the tax is.
std::string all_electronic_einvoice(EinvoiceOptions const& o)
{
    // Spaced labels are wider, so the values beside them move right. Five characters at size 9
    // take 45 points from x = 380 and end at 425; with the gaps they take 72 and end at 452, which
    // is why the value moves from 440 to 455.
    float spacing = o.spaced_labels ? 0.6f : 0;
    Page head {
        { 200, 70, o.title, 16 },
        { 380, 100, "发票号码：", 9, spacing },
        { 380, 116, "开票日期：", 9, spacing },
        { 440 + (o.spaced_labels ? 15.f : 0.f), 116, o.date, 9 },
    };
    // The label itself is printed either way; only the number moves to the left margin, on the
    // same baseline.
    if (o.number_label)
        head.push_back({ 440 + (o.spaced_labels ? 15.f : 0.f), 100, o.number, 9 });
    else
        head.push_back({ 60, 100, o.number, 9 }); // printed alone, far from its label

    // Lays out one box relative to its left edge x, so buyer and seller differ only in position
    // and contents.
    auto party = [&](float x, std::string const& label, std::string const& name, std::string const& tax_id) {
        Page items;
        // The box's label, one character per line.
        float y = 150;
        // Steps of 11 points put the five characters of a box label on baselines 150 to 194, each
        // as a text item of its own.
        for (char32_t cp : core::utf8_to_u32(label)) {
            items.push_back({ x, y, core::u32_to_utf8(std::u32string(1, cp)), 9 });
            y += 11;
        }
        items.push_back({ x + 30, 160, "名称：", 9, spacing });
        auto lines = wrap(name, o.wrap_names_after);
        items.push_back({ x + 58 + (o.spaced_labels ? 10.f : 0.f), 160, lines[0], 9 });
        // The rest of a wrapped name starts under the "名称：" label, not under the first half of the
        // name.
        if (lines.size() > 1)
            items.push_back({ x + 30, 172, lines[1], 9 });
        items.push_back({ x + 30, 190, "统一社会信用代码/纳税人识别号：", 9 });
        items.push_back({ x + 170, 190, tax_id, 9 });
        return items;
    };
    Page purchaser = party(40, "购买方信息", o.purchaser, o.purchaser_tax_id);
    Page seller = party(305, "销售方信息", o.seller, o.seller_tax_id);

    // The yen signs are separate items 8 points left of their amounts, as at x = 362 and 370. The
    // net amount appears as unit price, as line amount and in the sum row, which fits the fixed
    // quantity of 1.
    Page table {
        { 50, 240, "项目名称", 9 }, { 170, 240, "规格型号", 9 }, { 230, 240, "单位", 9 }, { 270, 240, "数量", 9 },
        { 310, 240, "单价", 9 }, { 370, 240, "金额", 9 }, { 430, 240, "税率/征收率", 9 }, { 510, 240, "税额", 9 },
        { 50, 258, o.item, 9 }, { 230, 258, "次", 9 }, { 275, 258, "1", 9 }, { 310, 258, o.net, 9 },
        { 370, 258, o.net, 9 }, { 440, 258, "6%", 9 }, { 510, 258, o.tax, 9 },
        { 50, 300, "合", 9 }, { 80, 300, "计", 9 }, { 362, 300, o.yen, 9 }, { 370, 300, o.net, 9 },
        { 502, 300, o.yen, 9 }, { 510, 300, o.tax, 9 },
        { 50, 324, "价税合计（大写）", 9 }, { 150, 324, o.total_in_words, 9 },
        { 380, 324, "（小写）", 9 }, { 420, 324, o.yen, 9 }, { 428, 324, o.total, 9 },
        { 50, 350, "备", 9 }, { 50, 362, "注", 9 },
        { 50, 400, "开票人：", 9 }, { 90, 400, "王芳", 9 },
    };
    // Stands at y = 356, between the two characters of its label at 350 and 362.
    if (!o.remark.empty())
        table.push_back({ 80, 356, o.remark, 9 });

    Page first = head;
    // Swaps only the order in which the boxes are written. Their places on the page stay the same,
    // buyer left and seller right.
    Page const& a = o.seller_written_first ? seller : purchaser;
    Page const& b = o.seller_written_first ? purchaser : seller;
    // Reversing leaves the look unchanged but puts the last item first: the issuer's name, or the
    // remark if there is one, comes right after the head, and the heading "项目名称" comes last.
    first.insert(first.end(), table.rbegin(), table.rend()); // the table comes before the parties in the file
    first.insert(first.end(), a.begin(), a.end());
    first.insert(first.end(), b.begin(), b.end());
    std::vector<Page> pages { first };
    // The extra page repeats only the item text and carries no number, date or amounts.
    if (o.second_page)
        pages.push_back({ { 200, 70, "销售货物或应税劳务、服务清单", 12 }, { 50, 100, "共2页 第2页", 9 }, { 50, 130, o.item, 9 } });
    return layout_pdf(pages);
}

// The older form, with an invoice code beside the number. Buyer and seller stand without labels.
// Net 424.53, tax 25.47 and the amount in words are fixed and make 450.00, so only that total
// agrees with the rest of the form.
std::string first_generation_einvoice(std::string const& code, std::string const& number, std::string const& purchaser,
    std::string const& seller, std::string const& total)
{
    return layout_pdf({ {
        { 190, 70, "浙江增值税电子普通发票", 16 },
        { 400, 96, "发票代码：" + code, 9 },
        { 400, 110, "发票号码：" + number, 9 },
        { 400, 124, "开票日期：2024年03月01日", 9 },
        { 400, 138, "校 验 码：12345 67890 12345 67890", 9 },
        { 120, 170, purchaser, 9 },
        { 120, 184, "91330100MA27XYZ12A", 9 },
        { 50, 230, "*住宿服务*住宿费", 9 }, { 300, 230, "1", 9 }, { 360, 230, "424.53", 9 }, { 480, 230, "25.47", 9 },
        { 50, 270, "价税合计（大写）", 9 }, { 150, 270, "肆佰伍拾圆整", 9 }, { 380, 270, "（小写）", 9 }, { 420, 270, "¥" + total, 9 },
        { 120, 310, seller, 9 },
        { 120, 324, "91330106MA2AB34C5D", 9 },
        { 45, 380, "电子发票", 7 },
    } });
}

// Fills the all-electronic form for a ride. The whole total counts as net with zero tax, and the
// words are fixed at 35.50, so another total will differ from them. Fields not set here keep the
// defaults of EinvoiceOptions.
std::string didi_invoice(std::string const& purchaser, std::string const& total)
{
    EinvoiceOptions o;
    o.number = "25117000001234567890";
    o.purchaser = purchaser;
    o.purchaser_tax_id = "91310000MA1FL2XK3Q";
    o.seller = "滴滴出行科技有限公司";
    o.seller_tax_id = "911201163409833307";
    o.item = "*运输服务*客运服务费";
    o.net = total;
    o.tax = "0.00";
    o.total = total;
    o.total_in_words = "叁拾伍圆伍角";
    o.remark = "旅客运输服务";
    return all_electronic_einvoice(o);
}

namespace {

// A trip list with a single ride, shared by the two builders below, which differ only in brand and
// title. The total is printed in the summary and again in the ride's row; the application date
// stays fixed whatever trip_date is.
std::string itinerary(std::string const& brand, std::string const& title, std::string const& total,
    std::string const& trip_date)
{
    return layout_pdf({ {
        { 60, 70, brand, 14 },
        { 220, 70, title, 16 },
        { 60, 100, "申请日期：2025-09-10", 9 },
        { 60, 114, "行程时间：" + trip_date + " 至 " + trip_date, 9 },
        { 60, 128, "共1笔行程，合计", 9 }, { 190, 128, total, 9 }, { 220, 128, "元", 9 },
        { 60, 160, "序号", 9 }, { 100, 160, "车型", 9 }, { 160, 160, "上车时间", 9 }, { 260, 160, "起点", 9 },
        { 360, 160, "终点", 9 }, { 480, 160, "金额(元)", 9 },
        { 60, 176, "1", 9 }, { 100, 176, "快车", 9 }, { 160, 176, trip_date + " 08:12", 9 },
        { 260, 176, "虹桥火车站", 9 }, { 360, 176, "浦东新区世纪大道", 9 }, { 480, 176, total, 9 },
    } });
}

}

std::string gaode_itinerary(std::string const& total, std::string const& trip_date)
{
    return itinerary("高德地图", "打车行程单", total, trip_date);
}

std::string didi_itinerary(std::string const& total, std::string const& trip_date)
{
    return itinerary("滴滴出行", "滴滴出行-行程单", total, trip_date);
}

// Prints the marker line, the labelled lines, a gap, a heading and then the excerpt. Lines are not
// wrapped and no second page is begun.
std::string email_body_receipt(std::vector<std::string> const& labelled_lines, std::vector<std::string> const& excerpt)
{
    Page page { { 48, 60, "EMAIL_BODY_RECEIPT_CANONICAL", 10 } };
    float y = 80;
    for (auto const& line : labelled_lines) {
        page.push_back({ 48, y, line, 10 });
        y += 16;
    }
    // Leaves one blank line. After three labelled lines at 80, 96 and 112, y is 128, so the
    // heading lands on 144 and the first excerpt line on 160.
    y += 16;
    page.push_back({ 48, y, "原始邮件正文摘录:", 10 });
    for (auto const& line : excerpt) {
        // The last baseline is 96 plus 16 for each line in both lists, so about 46 lines fit on
        // the page.
        y += 16;
        page.push_back({ 48, y, line, 10 });
    }
    return layout_pdf({ page });
}

// An English invoice in two columns that share baselines: the invoice date on the right and
// "Invoiced To" on the left are both at y = 150. Pass total without a currency, since "$" and "
// USD" are added in all four places. date_text serves as invoice and due date, while the payment's
// date is fixed.
std::string foreign_invoice(std::string const& first_line, std::string const& seller, std::string const& total,
    std::string const& date_text)
{
    return layout_pdf({ {
        { 50, 60, first_line, 12 },
        { 50, 80, seller, 14 },
        { 50, 96, "548 Market Street", 9 },
        { 50, 108, "San Francisco, CA 94104", 9 },
        { 50, 120, "United States", 9 },
        { 380, 136, "Invoice #INV-2025-0042", 11 },
        { 380, 150, "Invoice Date: " + date_text, 9 },
        { 380, 164, "Due Date: " + date_text, 9 },
        { 50, 150, "Invoiced To", 10 },
        { 50, 164, "Zhang Wei", 9 },
        { 50, 176, "Room 1203, 88 Century Avenue", 9 },
        { 50, 220, "Description", 9 }, { 450, 220, "Amount", 9 },
        { 50, 236, "Pro plan (annual)", 9 }, { 450, 236, "$" + total + " USD", 9 },
        { 380, 270, "Sub Total", 9 }, { 450, 270, "$" + total + " USD", 9 },
        { 380, 290, "Total", 9 }, { 450, 290, "$" + total + " USD", 9 },
        { 50, 330, "Transactions", 10 },
        { 50, 346, "2025-03-03", 9 }, { 200, 346, "Credit Card", 9 }, { 450, 346, "$" + total + " USD", 9 },
    } });
}

// The date is printed exactly as passed. The service fee of 50.00 and the tax detail stay fixed,
// so the page shows three amounts and only the one after "Total:" follows the parameter.
std::string cits_service_invoice(std::string const& date_ddmmyy, std::string const& total)
{
    return layout_pdf({ {
        { 50, 60, "CITS GBT", 16 },
        { 50, 80, "国旅运通商务旅行服务有限公司", 10 },
        { 380, 60, "Invoice No: SCCT20250905001", 9 },
        { 380, 74, "Date: " + date_ddmmyy, 9 },
        { 50, 110, "Traveller: ZHANG/WEI", 9 },
        { 50, 124, "Online Dom Air Ticket", 9 },
        { 50, 138, "Flight No: MU5101", 9 }, { 250, 138, "Origin: SHA", 9 }, { 380, 138, "Destination: PEK", 9 },
        { 50, 170, "Service Fee", 9 }, { 400, 170, "CNY 50.00", 9 },
        { 50, 190, "Tax Detail: CNY 2.83", 9 },
        { 320, 220, "Total: CNY " + total, 10 },
    } });
}

// Only the arrival has a date from the caller; the departure just reads "next day". The amount
// comes before its currency here, whereas the flight itinerary puts CNY first.
std::string cits_hotel_itinerary(std::string const& hotel_line, std::string const& month_day, std::string const& total)
{
    return layout_pdf({ {
        { 50, 60, "CITS GBT 国内行程", 14 },
        { 50, 90, "酒店行程单", 12 },
        { 50, 120, hotel_line, 10 },
        { 50, 134, "电话：021-12345678", 9 },
        { 50, 160, "入住日期：" + month_day, 9 },
        { 250, 160, "离店日期：次日", 9 },
        { 50, 186, "价格及付款信息", 10 },
        { 50, 204, "总价：", 9 }, { 100, 204, total + " CNY", 9 },
        { 50, 230, "如酒店无法安排入住，请联系客服。", 8 },
    } });
}

// Label, currency and amount form one text item, and the departure date sits in the middle of a
// line between its label and the time.
std::string cits_flight_itinerary(std::string const& departure, std::string const& total)
{
    return layout_pdf({ {
        { 50, 60, "国旅运通 电子客票行程单", 14 },
        { 50, 90, "航空公司：东方航空", 9 },
        { 250, 90, "航班号：MU5101", 9 },
        { 50, 104, "出发：" + departure + " 08:00 上海虹桥", 9 },
        { 50, 130, "机票总价：CNY " + total, 9 },
    } });
}

// The room charge and the line under "Total" both read 0.00; the real amount stands only after the
// two 合计 labels. The stay dates are fixed as well, so print_date is the one date a test can vary.
std::string chinese_hotel_folio(std::string const& hotel, std::string const& guest, std::string const& total,
    std::string const& print_date)
{
    return layout_pdf({ {
        { 200, 60, hotel, 14 },
        { 240, 80, "宾客账单", 12 },
        { 50, 110, "客人姓名：", 9 }, { 100, 110, guest, 9 },
        { 300, 110, "房号：1208", 9 },
        { 50, 124, "入住日期：2025-09-01", 9 }, { 300, 124, "离店日期：2025-09-03", 9 },
        { 50, 160, "日期", 9 }, { 150, 160, "项目", 9 }, { 400, 160, "金额", 9 },
        { 50, 176, "2025-09-01", 9 }, { 150, 176, "房费", 9 }, { 400, 176, "0.00", 9 },
        { 50, 220, "Total", 9 },
        { 50, 234, "0.00", 9 },
        { 50, 260, "消费合计 " + total, 9 },
        { 50, 274, "付款合计 " + total, 9 },
        { 50, 300, "打印日期：" + print_date, 9 },
    } });
}

// The hotel's name is the first line. One date serves as both arrival and departure, and the total
// is printed as room charge and as balance.
std::string marriott_folio(std::string const& total, std::string const& date_mmddyy)
{
    return layout_pdf({ {
        { 50, 60, "Shanghai Marriott Hotel City Centre", 14 },
        { 50, 80, "Guest Folio", 12 },
        { 50, 100, "Arrival " + date_mmddyy, 9 },
        { 300, 100, "Departure " + date_mmddyy, 9 },
        { 50, 130, "Room Charge", 9 }, { 400, 130, total, 9 },
        { 50, 150, "Balance " + total, 9 },
    } });
}

// Unlike the folio above, this one opens with the folio number, and the hotel's name comes last,
// below the signature line.
std::string ihg_folio(std::string const& balance, std::string const& date_mmddyy)
{
    return layout_pdf({ {
        { 50, 60, "Folio No. 884213", 10 },
        { 300, 60, "Arrival " + date_mmddyy, 9 },
        { 300, 74, "Departure " + date_mmddyy, 9 },
        { 50, 100, "IHG Reward Club 123456789", 9 },
        { 50, 130, "Room Charge", 9 }, { 400, 130, balance, 9 },
        { 50, 150, "Balance " + balance, 9 },
        { 50, 190, "Reference", 9 },
        { 50, 204, "Guest Signature _____________________", 9 },
        { 50, 218, "ZHANG WEI", 9 },
        { 50, 232, "Crowne Plaza Shanghai", 9 },
    } });
}

// Carries two separate dates: the issue date behind its label and the travel date joined to the
// departure time. The fare is fixed at 553.00. The buyer has a label, while the railway company at
// the bottom has none.
std::string railway_eticket(std::string const& travel_date, std::string const& issue_date)
{
    return layout_pdf({ {
        { 180, 60, "电子发票（铁路电子客票）", 14 },
        { 380, 90, "发票号码：25319000001234567890", 9 },
        { 380, 104, "开票日期：" + issue_date, 9 },
        { 60, 130, "上海虹桥站", 12 }, { 200, 130, "G7", 12 }, { 320, 130, "北京南站", 12 },
        { 60, 150, travel_date + " 08:00开", 9 }, { 200, 150, "05车12A号", 9 }, { 320, 150, "二等座", 9 },
        { 60, 170, "票价：", 9 }, { 90, 170, "¥553.00", 9 },
        { 60, 200, "购买方名称：", 9 }, { 150, 200, "上海岚澈投资有限公司", 9 },
        { 60, 214, "统一社会信用代码：91310000MA1FL2XK3Q", 9 },
        { 60, 240, "中国铁路上海局集团有限公司", 9 },
        { 60, 254, "91310000132210458K", 9 },
    } });
}

// A meeting notice with no amount, invoice number or calendar date, for tests that need a PDF
// which is not an invoice.
std::string plain_letter()
{
    return layout_pdf({ {
        { 50, 60, "会议通知", 14 },
        { 50, 90, "各位同事：本周五下午三点在三楼会议室召开季度总结会，请准时参加。", 10 },
        { 50, 110, "行政部", 10 },
    } });
}


// Imitates a scan: the first page is rendered to pixels and placed as one image on a new page, so
// the result has no text to extract. Further pages of the input are left out.
std::string scanned_pdf(std::string const& pdf, float dpi)
{
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx)
        throw std::runtime_error("no MuPDF context");
    std::string out;
    fz_stream* stream = nullptr;
    fz_document* document = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_image* image = nullptr;
    fz_buffer* buffer = nullptr;
    fz_output* output = nullptr;
    fz_document_writer* writer = nullptr;
    // MuPDF reports errors by longjmp, after which a local changed inside fz_try may have lost its
    // value. fz_var guards against that, so the cleanup below sees the real pointers.
    fz_var(stream);
    fz_var(document);
    fz_var(page);
    fz_var(pixmap);
    fz_var(image);
    fz_var(buffer);
    fz_var(output);
    fz_var(writer);
    fz_try(ctx)
    {
        // Opening a document needs the format handlers registered first; layout_pdf only writes
        // and can do without.
        fz_register_document_handlers(ctx);
        // The stream reads directly from the caller's string, which stays alive until after the
        // stream is dropped.
        stream = fz_open_memory(ctx, reinterpret_cast<unsigned char const*>(pdf.data()), pdf.size());
        document = fz_open_document_with_stream(ctx, "application/pdf", stream);
        page = fz_load_page(ctx, document, 0);
        // PDF units are 1/72 inch, so 144 dpi gives a zoom of 2 and a 595 by 842 page becomes 1190
        // by 1684 pixels.
        float zoom = dpi / 72.0f;
        // The final 0 asks for no alpha channel, so the page is rendered on an opaque background,
        // like paper.
        pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_rgb(ctx), 0);
        image = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
        buffer = fz_new_buffer(ctx, 65536);
        output = fz_new_output_with_buffer(ctx, buffer);
        writer = fz_new_pdf_writer_with_output(ctx, output, "compress");
        fz_device* device = fz_begin_page(ctx, writer, fz_make_rect(0, 0, PAGE_W, PAGE_H));
        // An image fills the unit square, which this matrix stretches over the whole A4 page. A
        // source page of other proportions would be distorted to fit.
        fz_fill_image(ctx, device, image, fz_make_matrix(PAGE_W, 0, 0, PAGE_H, 0, 0), 1, fz_default_color_params);
        fz_end_page(ctx, writer);
        fz_close_document_writer(ctx, writer);
        unsigned char* data = nullptr;
        size_t length = fz_buffer_storage(ctx, buffer, &data);
        out.assign(reinterpret_cast<char const*>(data), length);
    }
    fz_always(ctx)
    {
        // Same ownership rule as in layout_pdf: the writer drops its output. The other pointers
        // are still null if an earlier step failed, and MuPDF's drop functions accept that.
        if (writer)
            fz_drop_document_writer(ctx, writer);
        else
            fz_drop_output(ctx, output);
        fz_drop_buffer(ctx, buffer);
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, document);
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx)
    {
        out.clear();
    }
    fz_drop_context(ctx);
    // As in layout_pdf, the exception waits until the context has been dropped.
    if (out.empty())
        throw std::runtime_error("MuPDF could not write the scanned PDF");
    return out;
}

}
