#pragma once

// Invoice mail in the malformed forms real senders write, byte by byte as they write
// them (the fixture builder only writes well-formed mail).

#include "tests/support/mail_fixture_builder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tallywick::test_support::malformed_mail {

struct MalformedInvoiceMail {
    std::string form;     // what the sender got wrong
    std::string raw;      // CRLF line ends
    std::string pdf;      // the attachment's bytes as a reader decodes them
    std::string filename; // its name as a reader decodes it
    std::string body;     // a text the body holds, which a reader must see
};

inline std::string message_head(std::string const& subject, std::string const& content_type)
{
    return "From: Invoice Desk <fapiao@platform.example>\r\nTo: tester@qq.com\r\nSubject: " + subject
        + "\r\nDate: Mon, 04 Mar 2024 10:00:00 +0800\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n";
}

inline std::string without_padding(std::string encoded)
{
    encoded.erase(std::remove(encoded.begin(), encoded.end(), '='), encoded.end());
    return encoded;
}

inline std::string text_part_of(std::string const& boundary, std::string const& text)
{
    return "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
}

inline std::string pdf_part_headers(std::string const& boundary, std::string const& filename)
{
    return "--" + boundary + "\r\nContent-Type: application/pdf; name=\"" + filename
        + "\"\r\nContent-Disposition: attachment; filename=\"" + filename + "\"\r\nContent-Transfer-Encoding: base64\r\n";
}

// One message per form, each carrying an invoice PDF made from `pdf`.
inline std::vector<MalformedInvoiceMail> malformed_invoice_mails(std::string const& pdf)
{
    std::string const body = "您好，附件是您的电子发票，请报销。";
    std::string const b = "b1_invoice";
    std::string const mixed = "multipart/mixed; boundary=\"" + b + "\"";
    std::string const close = "--" + b + "--\r\n";
    std::vector<MalformedInvoiceMail> mails;

    // Base64 whose last group lost its "=" or "==" (the PDF is made one or two bytes
    // longer than a multiple of three, so there is padding to lose).
    for (size_t extra : { 1, 2 }) {
        std::string padded = pdf;
        while (padded.size() % 3 != extra)
            padded += '\n';
        std::string raw = message_head("unpadded", mixed) + "\r\n" + text_part_of(b, body)
            + pdf_part_headers(b, "unpadded.pdf") + "\r\n" + without_padding(mail_fixture::base64(padded)) + close;
        mails.push_back({ "base64 without padding (" + std::to_string(3 - extra) + ")", raw, padded, "unpadded.pdf", body });
    }
    std::string const encoded = mail_fixture::base64(pdf);

    // The message's header block ends in a line of spaces.
    mails.push_back({ "spaces end the message header",
        message_head("spaces", mixed) + "   \r\n" + text_part_of(b, body) + pdf_part_headers(b, "spaces.pdf") + "\r\n"
            + encoded + close,
        pdf, "spaces.pdf", body });
    // The PDF part's header block ends in a line of spaces and a tab.
    mails.push_back({ "spaces end a part header",
        message_head("part spaces", mixed) + "\r\n" + text_part_of(b, body) + pdf_part_headers(b, "part-spaces.pdf")
            + " \t \r\n" + encoded + close,
        pdf, "part-spaces.pdf", body });
    // The message's header block runs straight into the first boundary.
    mails.push_back({ "no blank line after the message header",
        message_head("no blank", mixed) + text_part_of(b, body) + pdf_part_headers(b, "no-blank.pdf") + "\r\n" + encoded
            + close,
        pdf, "no-blank.pdf", body });
    // The PDF part's header block runs straight into its base64.
    mails.push_back({ "no blank line after a part header",
        message_head("part no blank", mixed) + "\r\n" + text_part_of(b, body) + pdf_part_headers(b, "part-no-blank.pdf")
            + encoded + close,
        pdf, "part-no-blank.pdf", body });
    // An alternative whose header block has no blank line before its first part: the
    // HTML alternative is what is lost.
    std::string const alt = "b2_alt";
    mails.push_back({ "no blank line before an alternative",
        message_head("alternative", mixed) + "\r\n--" + b + "\r\nContent-Type: multipart/alternative; boundary=" + alt
            + "\r\n--" + alt + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n--" + alt
            + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + body + "</p>\r\n--" + alt + "--\r\n"
            + pdf_part_headers(b, "alternative.pdf") + "\r\n" + encoded + close,
        pdf, "alternative.pdf", body });
    // Content-Type without a subtype, on the text and on the PDF.
    mails.push_back({ "Content-Type without a subtype",
        message_head("no subtype", mixed) + "\r\n--" + b + "\r\nContent-Type: text; charset=utf-8\r\n\r\n" + body
            + "\r\n--" + b
            + "\r\nContent-Type: application; name=\"no-subtype.pdf\"\r\nContent-Disposition: attachment; "
              "filename=\"no-subtype.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + encoded + close,
        pdf, "no-subtype.pdf", body });
    // The first header line is folded onto nothing.
    mails.push_back({ "first header line starts with a space",
        " X-Stray: folded onto nothing\r\n" + message_head("stray", mixed) + "\r\n" + text_part_of(b, body)
            + pdf_part_headers(b, "stray.pdf") + "\r\n" + encoded + close,
        pdf, "stray.pdf", body });
    // The body and the file name in UTF-7, labelled as old clients label it.
    std::string const utf7_name = "=?unicode-1-1-utf-7?Q?+U9F5aA-.pdf?="; // "发票.pdf"
    mails.push_back({ "UTF-7 text and file name",
        message_head("utf-7", mixed) + "\r\n--" + b + "\r\nContent-Type: text/plain; charset=unicode-1-1-utf-7\r\n\r\n"
            + "+U9F5aGKllQA- a+AD0-b\r\n--" + b + "\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
            + "filename=\"" + utf7_name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + encoded + close,
        pdf, "发票.pdf", "发票报销 a=b" });
    return mails;
}

}
