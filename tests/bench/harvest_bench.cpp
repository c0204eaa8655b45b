// Harvests 1,000 generated messages with attachments from Dovecot: messages per second
// of extract_attachments and the process's peak resident memory.
//
//   harvest_bench [message count] [batch pause in ms]    (default: 1000 50)
//
// The mix: every message carries an e-invoice PDF; every fourth a zip of two PDFs,
// every fifth an HTML body with provider and marketing links, every sixth a GBK body
// with an inline logo and a tracking pixel.

#include "tests/bench/process_stats.h"
#include "core/logging.h"
#include "mail/email_fetcher.h"
#include "mail/message_harvester.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tallywick;
using bench::cpu_seconds;
using bench::status_kib;
namespace fx = test_support::mail_fixture;
using Clock = std::chrono::steady_clock;

namespace {

// The index alone decides the content, so runs with the same count carry the same mix. The test
// for 6 comes before the test for 5, so a multiple of 30 gets the GBK body and no links, while the
// zip is decided separately: message 12 has both the GBK body and a zip.
std::string make_message(size_t index, std::vector<std::string> const& pdfs, std::string const& logo)
{
    std::string id = std::to_string(index);
    std::vector<fx::MailPart> parts;
    if (index % 6 == 0) {
        parts.push_back(fx::text_part(fx::gb18030("本次出差费用请报销，发票见附件。编号" + id), "gb2312", "quoted-printable"));
        parts.push_back(fx::inline_image("logo.png", "image/png", logo, "logo" + id));
        parts.push_back(fx::inline_image("open.gif", "image/gif", fx::tracking_gif(), "px" + id));
    } else if (index % 5 == 0) {
        // The ampersand is written as an entity because the link sits in an HTML attribute. The
        // two invoice links of a message differ only in the format at their end.
        std::string base = "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=P" + id + "&amp;formatType=";
        parts.push_back(fx::multipart("alternative",
            { fx::text_part("invoice " + id),
                fx::html_part("<p>您的发票已开具</p><a href=\"" + base + "PDF\">PDF</a><a href=\"" + base + "OFD\">OFD</a>"
                              "<a href=\"https://news.shop.example/unsubscribe?u=" + id + "\">退订</a>"
                              "<a href=\"https://cdn.shop.example/track/logo.png\">.</a>") }));
    } else {
        parts.push_back(fx::text_part("您好，附件是您的电子发票 " + id));
    }
    // The PDFs are handed out in turn: with the four made in main, message 5 carries number 1.
    parts.push_back(fx::attachment("invoice-" + id + ".pdf", "application/pdf", pdfs[index % pdfs.size()]));
    // The offsets 1 and 2 keep the zip's PDFs different from the one attached directly: message 4
    // attaches number 0 and zips numbers 1 and 2. This needs at least three PDFs in the list.
    if (index % 4 == 0)
        parts.push_back(fx::attachment("bundle-" + id + ".zip", "application/zip",
            fx::zip_archive({ { "a.pdf", pdfs[(index + 1) % pdfs.size()] }, { "b.pdf", pdfs[(index + 2) % pdfs.size()] } })));
    return fx::build_message(fx::MailHeaders { .subject = fx::encoded_word_b("utf-8", "电子发票 " + id) },
        fx::multipart("mixed", parts));
}

}

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
    long pause_ms = argc > 2 ? std::atol(argv[2]) : 50;
    // Warnings and errors go to stderr, so stdout holds only the figures.
    core::set_log_sink([](core::LogLevel level, std::string const& line) {
        if (level >= core::LogLevel::Warning)
            std::fprintf(stderr, "%s\n", line.c_str());
    });

    std::vector<std::string> pdfs;
    // Built once and reused, so the cost of making PDFs does not grow with the message count. The
    // invoice numbers end in 1000 to 1003.
    for (int i = 0; i < 4; ++i)
        pdfs.push_back(fx::einvoice_pdf("2431000000000000" + std::to_string(1000 + i), "示例公司" + std::to_string(i), "100.00"));
    std::string logo = fx::png_image(48, 24);

    test_support::DovecotFixture dovecot;
    auto first_day = date::sys_days { date::year { 2024 } / 3 / 1 };
    size_t raw_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        std::string raw = make_message(i, pdfs, logo);
        raw_bytes += raw.size();
        // Messages are stamped one minute apart. The default 1000 stay within 1 March, and up to
        // 44,640 (31 days of 1440 minutes) stay within the month fetched below.
        dovecot.add_message(raw, first_day + std::chrono::minutes(i));
    }
    dovecot.start();

    test_support::TempDir dir;
    mail::EmailFetcherConfig config;
    config.email_address = dovecot.user();
    config.auth_code = dovecot.password();
    config.imap_host = dovecot.host_name();
    config.imap_port = dovecot.port();
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring";
    config.connection_options.ca_file = dovecot.ca_file();
    // The fixture runs on this machine, so the connection goes to loopback while imap_host keeps
    // the fixture's own name.
    config.connection_options.connect_address = "127.0.0.1";
    mail::EmailFetcher fetcher(config);
    if (!fetcher.connect()) {
        // The server's log is printed too, since the client side alone may not show why the
        // connection failed.
        std::fprintf(stderr, "cannot connect to Dovecot\n%s\n", dovecot.log_text().c_str());
        return 1;
    }
    std::vector<std::string> uids = fetcher.fetch_emails_by_date(std::string("2024-03-01"), std::string("2024-04-01"));
    // VmHWM is a high-water mark that does not fall again, so this value already includes
    // generating the messages. If the final peak equals it, the harvest stayed below what the
    // setup had used.
    long rss_before = status_kib("VmHWM:");

    mail::HarvestOptions options;
    options.batch_pause = std::chrono::milliseconds(pause_ms);
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    // The conversion to JSON is inside the timed span. The pauses between batches are as well:
    // they lengthen the wall time but cost hardly any CPU, which is why both are printed.
    std::vector<core::Json> records = mail::to_json(fetcher.extract_attachments(uids, options));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    fetcher.disconnect();

    size_t urls = 0;
    std::map<std::string, size_t> kinds;
    for (auto const& record : records) {
        urls += record["is_url"].get<bool>() ? 1 : 0;
        // Tallies records by reason code; the map's ordering keeps the printed list sorted from
        // run to run.
        ++kinds[record["prefilter_reason_code"].get<std::string>()];
    }
    for (auto const& [kind, n] : kinds)
        std::printf("  %-40s %zu\n", kind.c_str(), n);
    std::printf("messages            %zu (%.1f MiB raw)\n", uids.size(), double(raw_bytes) / (1 << 20));
    std::printf("records             %zu (%zu files, %zu links)\n", records.size(), records.size() - urls, urls);
    // Rounds up to whole batches of 25: 1000 messages give 40 and 1001 give 41. At 50 ms each, 40
    // pauses would account for about 2 s of the wall time. The 25 is written here and not read
    // from the options, so it has to follow the harvester's batch size.
    std::printf("batch pause         %ld ms x %zu batches\n", pause_ms, (uids.size() + 24) / 25);
    std::printf("harvest wall time   %.2f s\n", seconds);
    std::printf("messages per second %.1f\n", double(uids.size()) / seconds);
    std::printf("client CPU          %.2f s\n", cpu);
    std::printf("peak RSS            %ld KiB (before harvesting %ld KiB)\n", status_kib("VmHWM:"), rss_before);
    return 0;
}
