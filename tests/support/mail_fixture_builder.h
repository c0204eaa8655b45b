#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Raw test messages as real mail clients and invoice platforms write them: MIME trees
// with base64 and quoted-printable parts, RFC 2047 and RFC 2231 names, GBK text,
// forwarded messages, and the documents they carry (PDFs written by MuPDF with Chinese
// text, PNGs, a tracking GIF, zip archives written by libzip).
namespace tallywick::test_support::mail_fixture {

// One node of a message's MIME tree.
struct MailPart {
    std::string content_type;        // the whole header value, e.g. "text/plain; charset=gbk"
    std::string transfer_encoding;   // "base64", "quoted-printable", "7bit", "8bit" or empty
    std::string content_disposition; // the whole header value, empty for none
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string body;                // decoded bytes of a leaf; the raw message of message/rfc822
    std::vector<MailPart> children;  // parts of a multipart
};

// Text bytes already in `charset` (see gb18030()).
MailPart text_part(std::string text, std::string charset = "utf-8", std::string encoding = "base64");
MailPart html_part(std::string html, std::string charset = "utf-8", std::string encoding = "quoted-printable");
// An attachment named with a plain quoted filename (ASCII or raw 8-bit bytes) in both
// Content-Disposition and Content-Type name.
MailPart attachment(std::string filename, std::string content_type, std::string bytes,
    std::string disposition = "attachment");
// An attachment whose two headers are given whole (for encoded names).
MailPart attachment_with_headers(std::string content_type_header, std::string disposition_header, std::string bytes);
MailPart inline_image(std::string filename, std::string content_type, std::string bytes, std::string content_id);
MailPart multipart(std::string subtype, std::vector<MailPart> children);
// A forwarded message (message/rfc822), optionally as a named attachment.
MailPart forwarded_message(std::string raw_message, std::string filename = "");

struct MailHeaders {
    std::string from { "Sender <sender@example.com>" };
    std::string to { "tester@qq.com" };
    std::string subject { "test" };                          // raw header text (encode it yourself)
    std::string date { "Mon, 04 Mar 2024 10:00:00 +0800" };
    std::vector<std::pair<std::string, std::string>> extra;
};

// The whole message, CRLF line ends.
std::string build_message(MailHeaders const& headers, MailPart const& body);

// UTF-8 text re-encoded as GB18030 (GBK for the characters GBK has).
std::string gb18030(std::string const& utf8);
std::string base64(std::string const& bytes, size_t line_length = 76);
std::string quoted_printable(std::string const& bytes);
// "=?charset?B?...?=" / "=?charset?Q?...?=" of bytes already in that charset.
std::string encoded_word_b(std::string const& charset, std::string const& bytes);
std::string encoded_word_q(std::string const& charset, std::string const& bytes);
// `name*0*=charset''%XX...;\r\n name*1*=%XX...` in chunks of `chunk_bytes` bytes.
std::string rfc2231_parameter(std::string const& name, std::string const& charset, std::string const& bytes,
    size_t chunk_bytes = 12);

// A one-page A4 PDF written by MuPDF, each line in its built-in simplified-Chinese font.
std::string invoice_pdf(std::vector<std::string> const& lines);
// An e-invoice-looking PDF: title, number, date, seller, purchaser, amount.
std::string einvoice_pdf(std::string const& number, std::string const& seller, std::string const& amount);
// The text MuPDF extracts again from a PDF (to check a fixture is what it claims).
std::string pdf_text(std::string const& pdf);
// A grey PNG by MuPDF; noise makes it incompressible (about width*height bytes).
std::string png_image(int width, int height, bool noise = false, unsigned seed = 7);
// A transparent 1x1 GIF of 43 bytes, the classic tracking pixel.
std::string tracking_gif();

struct ZipEntry {
    std::string name;  // bytes as stored
    std::string bytes;
    bool utf8_flag { true }; // false: stored without the UTF-8 flag (e.g. GBK names)
    bool store { false };    // no compression
};
// A zip archive written by libzip in memory.
std::string zip_archive(std::vector<ZipEntry> const& entries);
// A member of `inflated_bytes` zeros: a few kilobytes that inflate far beyond any cap.
std::string zip_bomb(std::string const& member_name, std::int64_t inflated_bytes);
// Rewrites the uncompressed size recorded for every member (local headers and central
// directory) to `claimed`: an archive that lies about what it holds.
std::string zip_with_claimed_sizes(std::string archive, std::uint32_t claimed);
// The archive with each member encrypted (traditional PKWARE) under a password.
std::string encrypted_zip(std::vector<ZipEntry> const& entries, std::string const& password);

}
