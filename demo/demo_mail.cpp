/*
 * Builds six complete MIME messages in memory and can write them out as .eml files. build()
 * describes each message as a Mail, with PDFs from the document builders and one zip made through
 * a scratch file, and render() turns each Mail into header lines and base64 parts. The texts,
 * dates and amounts are fixed literals, so invoice figures have to agree with each other by hand.
 * Both public functions go through build() and differ in where the scratch file lies and whether
 * the result is returned or stored.
 */
#include "demo/demo_mail.h"

#include "demo/demo_documents.h"

#include <iconv.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace tallywick::demo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PURCHASER = "上海示例科技有限公司";
constexpr std::string_view PURCHASER_TAX_ID = "91310000MA1FL2XK3Q";

// A line_length of 0 means no line breaks. Empty input gives an empty string.
std::string base64(std::string_view bytes, size_t line_length = 76)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form a 24-bit group that is cut into four 6-bit indexes; missing bytes count
        // as zero and their places become '='. The single byte "M" (0x4D) gives 0x4D0000, indexes
        // 19 and 16, and so "TQ==".
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            value |= static_cast<unsigned char>(bytes[i + 2]);
        char quad[4] = { ALPHABET[(value >> 18) & 63], ALPHABET[(value >> 12) & 63],
            i + 1 < bytes.size() ? ALPHABET[(value >> 6) & 63] : '=', i + 2 < bytes.size() ? ALPHABET[value & 63] : '=' };
        for (char c : quad) {
            // The break goes in before the character that would overflow the line, so the text
            // never ends in CRLF and callers add their own. At 76 columns a line holds 19 groups,
            // or 57 input bytes.
            if (line_length && column == line_length) {
                out += "\r\n";
                column = 0;
            }
            out.push_back(c);
            ++column;
        }
    }
    return out;
}

// UTF-8 text in GBK (the demo's own fixed texts, all of which GBK has).
std::string to_gbk(std::string const& utf8)
{
    iconv_t converter = iconv_open("GBK", "UTF-8");
    if (converter == iconv_t(-1))
        throw std::runtime_error("no GBK converter");
    // GBK needs at most two bytes a character, so this always has room. "会议餐厅" is 12 bytes in
    // UTF-8 and gets 28 here; its 8 GBK bytes leave 20 unused, and the resize below cuts those
    // off.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* to = out.data();
    size_t out_left = out.size();
    size_t done = iconv(converter, &in, &in_left, &to, &out_left);
    iconv_close(converter);
    // Input left over counts as a failure too, so a half-converted text is never returned.
    if (done == size_t(-1) || in_left != 0)
        throw std::runtime_error("text not in GBK");
    out.resize(out.size() - out_left);
    return out;
}

std::string encoded_word(std::string_view charset, std::string const& bytes)
{
    // Builds a header word such as "=?UTF-8?B?QQ==?=" for "A". Line breaks are off because a bare
    // CRLF inside the word would end the header line. The bytes must already be in the named
    // charset; nothing here converts them.
    return "=?" + std::string(charset) + "?B?" + base64(bytes, 0) + "?=";
}

std::string utf8_word(std::string const& text) { return encoded_word("UTF-8", text); }

// Holds the raw bytes; render() does the base64 and encodes the file name.
struct Attachment {
    std::string file_name;
    std::string content_type;
    std::string bytes;
};

struct Mail {
    // The complete header value, with the display name already encoded and the address after it.
    std::string from;
    std::string subject_header; // already encoded
    std::string date;
    std::string text_charset { "utf-8" };
    std::string text; // in text_charset
    std::string html; // UTF-8; empty for none
    std::vector<Attachment> attachments;
};

// Lays out a multipart/mixed message: the plain text, the HTML if there is any, then the
// attachments in order. The number goes into the boundary and the Message-ID, so it must differ
// between messages.
std::string render(Mail const& mail, int number)
{
    // Base64 has no underscore, so this boundary cannot turn up inside an encoded body.
    std::string boundary = "=_tallywick_demo_" + std::to_string(number);
    std::string out;
    out += "From: " + mail.from + "\r\n";
    out += "To: " + utf8_word("张伟") + " <zhang.wei@example.com>\r\n";
    out += "Subject: " + mail.subject_header + "\r\n";
    out += "Date: " + mail.date + "\r\n";
    out += "Message-ID: <demo-" + std::to_string(number) + "@tallywick.invalid>\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    // The charset is just a label for the bytes in mail.text, so the two must be set together. The
    // empty line ends the part's headers.
    out += "Content-Type: text/plain; charset=" + mail.text_charset + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    out += base64(mail.text) + "\r\n";
    if (!mail.html.empty()) {
        out += "--" + boundary + "\r\n";
        out += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        out += base64(mail.html) + "\r\n";
    }
    for (auto const& attachment : mail.attachments) {
        std::string name = utf8_word(attachment.file_name);
        out += "--" + boundary + "\r\n";
        out += "Content-Type: " + attachment.content_type + "; name=\"" + name + "\"\r\n";
        out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += base64(attachment.bytes) + "\r\n";
    }
    // The trailing "--" marks the end of the last part.
    out += "--" + boundary + "--\r\n";
    return out;
}

std::string restaurant_invoice(std::string number, std::string date, std::string seller, std::string tax_id,
    std::string net, std::string tax, std::string total, std::string words)
{
    // Purchaser, item, rate and the empty remark are fixed; the amounts are passed on unchecked.
    // Callers keep them consistent at 6%: 83.02 net and 4.98 tax make 88.00.
    return einvoice_pdf({ std::move(number), std::move(date), std::string(PURCHASER), std::string(PURCHASER_TAX_ID),
        std::move(seller), std::move(tax_id), "*餐饮服务*餐费", std::move(net), "6%", std::move(tax), std::move(total),
        std::move(words), "" });
}

// A zip archive written by libzip through a file beside the output, removed afterwards.
std::string zip_of(std::vector<std::pair<std::string, std::string>> const& members, fs::path const& scratch)
{
    int error = 0;
    // ZIP_TRUNCATE discards the contents of a scratch file that already exists, so no old members
    // get into the archive.
    zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("the demo archive cannot be created");
    for (auto const& [name, bytes] : members) {
        // The last argument 0 leaves the memory with the caller. libzip reads it when the archive
        // is closed, so the members must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (!data || zip_file_add(archive, name.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            // A source belongs to the archive only after a successful add, so on failure it is
            // freed here.
            zip_source_free(data);
            zip_discard(archive);
            throw std::runtime_error("the demo archive member cannot be added");
        }
    }
    if (zip_close(archive) != 0) {
        // A failed close leaves the archive open, and discarding it releases the handle without
        // writing.
        zip_discard(archive);
        throw std::runtime_error("the demo archive cannot be written");
    }
    std::ifstream in(scratch, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(scratch);
    if (out.empty())
        throw std::runtime_error("the demo archive is empty");
    return out;
}

// The scratch path is used for the zip alone, and the file is gone again on a normal return.
std::vector<DemoMessage> build(fs::path const& scratch)
{
    std::vector<std::pair<std::string, Mail>> mails;

    mails.push_back({ "01-standard-einvoice.eml",
        Mail { utf8_word("杭州西湖食府") + " <fapiao@xihu-restaurant.example>",
            utf8_word("您收到一张电子发票【杭州西湖食府餐饮管理有限公司】"), "Fri, 05 Sep 2025 12:30:00 +0800", "utf-8",
            "尊敬的客户：\r\n杭州西湖食府餐饮管理有限公司为您开具了电子发票，请查收附件。\r\n", "",
            { { "dzfp_25332000000100000001.pdf", "application/pdf",
                restaurant_invoice("25332000000100000001", "2025年09月05日", "杭州西湖食府餐饮管理有限公司",
                    "91330106MA2B0C1D2E", "83.02", "4.98", "88.00", "捌拾捌圆整") } } } });

    // The itinerary total has to match the invoice's: 34.47 net and 1.03 tax at 3% make 35.50.
    mails.push_back({ "02-didi-invoice-and-itinerary.eml",
        Mail { utf8_word("滴滴出行") + " <invoice@didi.example>", utf8_word("滴滴出行电子发票及行程报销单"),
            "Mon, 08 Sep 2025 20:15:00 +0800", "utf-8", "您好，附件为您申请的滴滴出行电子发票及行程报销单。\r\n", "",
            { { "滴滴电子发票.pdf", "application/pdf",
                  einvoice_pdf({ "25117000000100000002", "2025年09月08日", std::string(PURCHASER),
                      std::string(PURCHASER_TAX_ID), "滴滴出行科技有限公司", "911201163409833307", "*运输服务*客运服务费",
                      "34.47", "3%", "1.03", "35.50", "叁拾伍圆伍角", "旅客运输服务" }) },
                { "滴滴出行行程报销单.pdf", "application/pdf",
                    ride_itinerary_pdf("滴滴出行", "滴滴出行-行程单", "35.50", "2025-09-08") } } } });

    // The folio carries the invoice total, 1215.09 + 72.91 = 1288.00, and its departure date is
    // the invoice date.
    mails.push_back({ "03-hotel-invoice-and-folio.eml",
        Mail { utf8_word("杭州西湖国际酒店") + " <frontdesk@westlake-hotel.example>",
            utf8_word("杭州西湖国际酒店 住宿发票及水单"), "Fri, 12 Sep 2025 11:05:00 +0800", "utf-8",
            "张伟先生：感谢您的入住，附件为住宿发票和宾客账单（水单）。\r\n", "",
            { { "住宿发票.pdf", "application/pdf",
                  einvoice_pdf({ "25332000000100000003", "2025年09月12日", std::string(PURCHASER),
                      std::string(PURCHASER_TAX_ID), "杭州西湖国际酒店有限公司", "91330106MA27XYZ12A", "*住宿服务*住宿费",
                      "1215.09", "6%", "72.91", "1288.00", "壹仟贰佰捌拾捌圆整", "" }) },
                { "水单.pdf", "application/pdf",
                    hotel_folio_pdf("杭州西湖国际酒店", "张伟", "1288.00", "2025-09-10", "2025-09-12") } } } });

    // Both invoices exist only inside the archive; the message has the zip as its single
    // attachment.
    std::string zip = zip_of(
        { { "发票1_上海静安咖啡.pdf",
              restaurant_invoice("25312000000100000004", "2025年09月15日", "上海静安咖啡有限公司", "91310106MA1K2L3M4N",
                  "113.21", "6.79", "120.00", "壹佰贰拾圆整") },
            { "发票2_浦东小馆.pdf",
                restaurant_invoice("25312000000100000005", "2025年09月15日", "上海浦东小馆餐饮有限公司",
                    "91310115MA1P2Q3R4S", "62.26", "3.74", "66.00", "陆拾陆圆整") } },
        scratch);
    mails.push_back({ "04-zip-of-two-invoices.eml",
        Mail { utf8_word("财务共享中心") + " <finance@example.com>", utf8_word("发票合集（两张电子发票）"),
            "Mon, 15 Sep 2025 09:40:00 +0800", "utf-8", "附件是本周的两张电子发票，打包为压缩文件。\r\n", "",
            { { "发票合集.zip", "application/zip", zip } } } });

    mails.push_back({ "05-marketing.eml",
        Mail { utf8_word("优选商城") + " <news@shop.example>", utf8_word("周末特惠｜会员专享五折起"),
            "Thu, 18 Sep 2025 18:00:00 +0800", "utf-8", "周末特惠开始啦！会员专享五折起，数量有限，先到先得。\r\n",
            "<html><body><h1>周末特惠</h1><p>会员专享五折起，数量有限，先到先得。</p></body></html>", {} } });

    // Sender, subject and body are all GBK bytes, each labelled as such; the attachment name still
    // goes out as UTF-8.
    mails.push_back({ "06-gbk-subject.eml",
        Mail { encoded_word("GBK", to_gbk("会议餐厅")) + " <billing@meeting-dining.example>",
            encoded_word("GBK", to_gbk("电子发票：会议餐费")), "Sat, 20 Sep 2025 14:20:00 +0800", "gbk",
            to_gbk("您好，会议餐费的电子发票已开具，请查收附件。\r\n"), "",
            { { "dzfp_25312000000100000006.pdf", "application/pdf",
                restaurant_invoice("25312000000100000006", "2025年09月20日", "上海会议餐厅管理有限公司",
                    "91310104MA1T2U3V4W", "158.49", "9.51", "168.00", "壹佰陆拾捌圆整") } } } });

    std::vector<DemoMessage> out;
    int number = 0;
    // Numbers start at 1 and follow the list, so they match the file name prefixes as long as the
    // order above is kept.
    for (auto& [name, mail] : mails)
        out.push_back({ name, render(mail, ++number) });
    return out;
}

}

std::vector<DemoMessage> demo_messages()
{
    // The process id keeps programs running at the same time from sharing one scratch file.
    fs::path scratch = fs::temp_directory_path() / ("tallywick-demo-" + std::to_string(::getpid()) + ".zip");
    return build(scratch);
}

void write_demo_mail_folder(fs::path const& folder)
{
    fs::create_directories(folder);
    // All messages are built before the first is written, so a failed document leaves the earlier
    // .eml files as they were.
    std::vector<DemoMessage> messages = build(folder / ".archive.zip");
    for (auto const& message : messages) {
        fs::path target = folder / message.file_name;
        fs::path temporary = folder / ("." + message.file_name + ".tmp");
        {
            // The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(message.bytes.data(), std::streamsize(message.bytes.size()));
            if (!out)
                throw std::runtime_error("cannot write " + temporary.string());
        }
        // Source and target lie in one folder, so the finished file replaces the old one in a
        // single step and a reader of the .eml name doesn't meet a half-written message.
        fs::rename(temporary, target);
    }
}

}
