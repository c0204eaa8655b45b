// Lists and harvests generated messages from a local mail folder: once as .eml files,
// once as one mbox of the same messages. Messages per second of the scan (listing,
// hashing, dating) and of the harvest, and the process's peak resident memory.
//
//   local_folder_bench [message count]    (default: 1000)
//
// Every message carries an e-invoice PDF; every fourth also a zip of two PDFs.

#include "tests/bench/process_stats.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "mail/local_mail_folder.h"
#include "mail/message_harvester.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace tallywick;
using bench::cpu_seconds;
using bench::status_kib;
namespace fx = test_support::mail_fixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The index alone decides the content, so both measured sources hold the same messages. Message 4
// attaches PDF 0 and zips PDFs 1 and 2, so no message carries the same PDF twice.
std::string make_message(size_t index, std::vector<std::string> const& pdfs)
{
    std::string id = std::to_string(index);
    std::vector<fx::MailPart> parts { fx::text_part("您好，附件是您的电子发票 " + id),
        fx::attachment("invoice-" + id + ".pdf", "application/pdf", pdfs[index % pdfs.size()]) };
    if (index % 4 == 0)
        parts.push_back(fx::attachment("bundle-" + id + ".zip", "application/zip",
            fx::zip_archive({ { "a.pdf", pdfs[(index + 1) % pdfs.size()] }, { "b.pdf", pdfs[(index + 2) % pdfs.size()] } })));
    fx::MailHeaders headers { .subject = fx::encoded_word_b("utf-8", "电子发票 " + id) };
    // The minute runs from 10 to 59 and so always has two digits: index 49 gives 59 and index 50
    // starts again at 10. The day lies inside the range that measure asks for.
    headers.date = "Mon, 04 Mar 2024 10:" + std::to_string(10 + index % 50) + ":00 +0800";
    return fx::build_message(headers, fx::multipart("mixed", parts));
}

// Wraps one raw message as an mbox entry: a separator line, the quoted message with plain
// newlines, and a blank line before the next separator.
std::string mbox_entry(std::string const& raw)
{
    std::string out = "From bench@tallywick.invalid Mon Mar  4 10:00:00 2024\n";
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\n', pos);
        std::string line = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Messages may end their lines in CRLF; dropping the CR gives the whole mbox one kind of
        // line ending.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line that starts with "From ", after any number of ">", gets one more ">", so "From x"
        // becomes ">From x" and ">From x" becomes ">>From x". Without this a body line could be
        // read as the start of a new message. Empty lines and lines made only of ">" give npos and
        // stay as they are.
        size_t quotes = line.find_first_not_of('>');
        if (quotes != std::string::npos && line.compare(quotes, 5, "From ") == 0)
            line.insert(0, ">");
        out += line + "\n";
        // A last line without a newline is still written, with one added, and ends the loop.
        pos = end == std::string::npos ? raw.size() : end + 1;
    }
    return out + "\n";
}

// Times one source in two steps, where the ids found by the scan feed the harvest. Each source
// needs its own work folder, so that the second run does not meet files staged by the first.
void measure(char const* name, fs::path const& source, fs::path const& work)
{
    mail::LocalMailFolderConfig config;
    config.path = source;
    config.staging_dir = work / "staging";
    config.monitoring_dir = work / "monitoring";
    mail::LocalMailFolder folder(config);
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    auto ids = folder.fetch_emails_by_date(std::string("2024-03-01"), mail::DateBound { std::string("2024-04-01") });
    double scan = std::chrono::duration<double>(Clock::now() - start).count();
    mail::HarvestOptions options;
    // Only the wall clock restarts here; the CPU figure covers scan and harvest together.
    start = Clock::now();
    auto records = folder.extract_attachments(ids, options);
    double harvest = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    std::printf("%s\n", name);
    std::printf("  messages            %zu, records %zu\n", ids.size(), records.size());
    std::printf("  scan                %.3f s (%.0f messages/s)\n", scan, double(ids.size()) / scan);
    std::printf("  harvest             %.2f s (%.1f messages/s)\n", harvest, double(ids.size()) / harvest);
    std::printf("  CPU                 %.2f s\n", cpu);
    // The peak belongs to the whole process, so the mbox figure also includes the .eml run and the
    // generation before it. Only an increase between the two says something about the mbox.
    std::printf("  peak RSS so far     %ld KiB\n", status_kib("VmHWM:"));
}

}

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
    core::set_log_sink([](core::LogLevel level, std::string const& line) {
        if (level >= core::LogLevel::Warning)
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    std::vector<std::string> pdfs;
    for (int i = 0; i < 4; ++i)
        pdfs.push_back(fx::einvoice_pdf("2431000000000000" + std::to_string(1000 + i), "示例公司" + std::to_string(i), "100.00"));

    test_support::TempDir dir;
    fs::create_directories(dir / "eml");
    std::ofstream mbox(dir / "all.mbox", std::ios::binary);
    size_t raw_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        std::string raw = make_message(i, pdfs);
        raw_bytes += raw.size();
        // The temporary stream closes at the end of the statement, so each file is complete and no
        // descriptors pile up.
        std::ofstream(dir / "eml" / ("m" + std::to_string(i) + ".eml"), std::ios::binary) << raw;
        mbox << mbox_entry(raw);
    }
    // Closing writes out the buffered tail; measuring before that could read an mbox cut off in
    // its last messages.
    mbox.close();
    std::printf("generated           %zu messages, %.1f MiB\n", count, double(raw_bytes) / (1 << 20));
    measure(".eml folder", dir / "eml", dir / "run-eml");
    measure("mbox file", dir / "all.mbox", dir / "run-mbox");
    return 0;
}
