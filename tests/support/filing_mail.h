#pragma once

#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"

#include <date/date.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The small builders the filing runs' tests share: invoice mail from a billing
// address, PDF attachments, and e-invoices issued to the test company.
namespace tallywick::test_support::filing_mail {

inline constexpr char const* PURCHASER = "上海岚澈投资有限公司";

inline date::sys_seconds utc(int y, unsigned m, unsigned d, int hour)
{
    return date::sys_days { date::year { y } / m / d } + std::chrono::hours(hour);
}

inline std::string mail(std::string subject, std::string date, std::vector<mail_fixture::MailPart> parts,
    std::string from = "Billing <fapiao@example.com>")
{
    mail_fixture::MailHeaders headers;
    headers.from = std::move(from);
    headers.subject = std::move(subject);
    headers.date = std::move(date);
    return mail_fixture::build_message(headers, mail_fixture::multipart("mixed", std::move(parts)));
}

inline mail_fixture::MailPart pdf_attachment(std::string name, std::string bytes)
{
    return mail_fixture::attachment(std::move(name), "application/pdf", std::move(bytes));
}

// An e-invoice to PURCHASER without the amount in words.
inline invoice_pdf::EinvoiceOptions einvoice(std::string number, std::string date, std::string seller,
    std::string item, std::string net, std::string tax, std::string total)
{
    invoice_pdf::EinvoiceOptions o;
    o.number = std::move(number);
    o.date = std::move(date);
    o.purchaser = PURCHASER;
    o.seller = std::move(seller);
    o.item = std::move(item);
    o.net = std::move(net);
    o.tax = std::move(tax);
    o.total = std::move(total);
    o.total_in_words = "";
    return o;
}

}
