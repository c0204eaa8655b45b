// Scans a Dovecot mailbox of 1,000 and of 10,000 messages: the header pass, the
// batched download and peak resident memory. Each size runs in its own process so
// that the peak of one does not hide the other's.
//
//   mailbox_scan_bench [message counts...]    (default: 1000 10000)

#include "tests/bench/process_stats.h"
#include "mail/imap_client.h"
#include "mail/mailbox_scanner.h"
#include "tests/support/dovecot_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace tallywick;
using bench::cpu_seconds;
using bench::status_kib;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// About 16 KiB per message: enough that holding every message would show in memory.
std::string make_message(size_t index, date::sys_seconds when)
{
    std::string raw = "Date: " + date::format("%a, %d %b %Y %H:%M:%S +0000", when) + "\r\n";
    raw += "From: billing@example.com\r\nTo: tester@qq.com\r\nSubject: invoice " + std::to_string(index) + "\r\n";
    raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // 76 letters plus CRLF make 78 bytes, and 210 such lines give 16,380 bytes of body. The letter
    // changes with the index, so neighbouring messages differ.
    std::string line(76, 'a' + char(index % 26));
    for (int i = 0; i < 210; ++i)
        raw += line + "\r\n";
    return raw;
}

// Builds a mailbox of the given size, then times two scans and a download over one connection.
// Returns 0 only if every UID kept by the scan was also downloaded.
int run(size_t count)
{
    test_support::DovecotFixture dovecot;
    auto first_day = date::sys_days { date::year { 2024 } / 1 / 1 };
    for (size_t i = 0; i < count; ++i) {
        // Spread over 60 days; the scan keeps the first 30.
        auto when = first_day + std::chrono::minutes(i * 60 * 24 * 60 / count);
        // The same instant goes into the Date header and the stored time, so the two cannot
        // disagree. With 1000 messages, number 500 gets 500 * 86400 / 1000 = 43200 minutes, which
        // is midnight on 31 January, the scan's end bound.
        dovecot.add_message(make_message(i, when), when);
    }
    dovecot.start();

    mail::ImapClientOptions options;
    options.ca_file = dovecot.ca_file();
    options.connect_address = "127.0.0.1";

    // Dovecot indexes a new Maildir on first access; a real server has done that long before.
    auto start = Clock::now();
    {
        // A separate client in its own scope, so this session is over before the measured one
        // opens.
        mail::ImapClient warm(dovecot.host_name(), dovecot.port(), options);
        warm.open();
        warm.login(dovecot.user(), dovecot.password());
        warm.examine("INBOX");
        warm.logout();
    }
    double indexing = seconds_since(start);

    mail::ImapClient client(dovecot.host_name(), dovecot.port(), options);
    client.open();
    if (!client.login(dovecot.user(), dovecot.password()).ok()) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    mail::MailboxScanner scanner(client);
    // VmRSS is the memory in use now, while the VmHWM readings further down are peaks.
    long rss_before = status_kib("VmRSS:");
    start = Clock::now();
    double cpu = cpu_seconds();
    auto refs = scanner.scan(date::year { 2024 } / 1 / 1, date::year { 2024 } / 1 / 31);
    double header_pass = seconds_since(start);
    double header_cpu = cpu_seconds() - cpu;
    // Again, now that the server has cached the Date fields: the client's own share.
    start = Clock::now();
    auto again = scanner.scan(date::year { 2024 } / 1 / 1, date::year { 2024 } / 1 / 31);
    double header_pass_warm = seconds_since(start);
    // Read before the download starts, so growth caused by the download shows up as the difference
    // from the later peak.
    long peak_after_scan = status_kib("VmHWM:");

    std::vector<std::string> uids;
    for (auto const& ref : refs)
        uids.push_back(ref.uid);
    size_t messages = 0, bytes = 0, unresolved = 0;
    start = Clock::now();
    cpu = cpu_seconds();
    auto stream = scanner.iter_message_batches(uids);
    // Each batch is destroyed before the next is requested, so this loop holds one batch at a
    // time. Collecting the batches instead would defeat the memory measurement.
    while (auto batch = stream.next()) {
        messages += batch->messages.size();
        unresolved += batch->unresolved_uids.size();
        for (auto const& [uid, raw] : batch->messages)
            bytes += raw.size();
    }
    double download = seconds_since(start);
    double download_cpu = cpu_seconds() - cpu;
    long peak = status_kib("VmHWM:");
    client.logout();

    // The same download by a plain client, one command at a time, on the same mailbox.
    std::string uid_file = dovecot.ca_file().parent_path().string() + "/bench_uids.txt";
    {
        // The block closes the stream, so the whole list is on disk before the script reads it.
        std::ofstream out(uid_file);
        for (auto const& uid : uids)
            out << uid << "\n";
    }
    // Only put together here; the script runs after this program's own figures are printed.
    std::string compare = "python3 " TW_SOURCE_DIR "/tests/bench/imaplib_download.py 127.0.0.1 "
        + std::to_string(dovecot.port()) + " '" + dovecot.user() + "' '" + dovecot.password() + "' '"
        + dovecot.ca_file().string() + "' '" + uid_file + "' 25 500";

    std::printf("messages in mailbox      %zu\n", count);
    std::printf("first-access indexing    %.2f s (Dovecot only, not counted below)\n", indexing);
    std::printf("header pass (scan)       %.3f s  (%zu UIDs searched, %zu kept, %.0f UIDs/s; client CPU %.3f s)\n",
        header_pass, count, refs.size(), double(count) / header_pass, header_cpu);
    std::printf("header pass, server warm %.3f s  (%.0f UIDs/s, %zu kept)\n", header_pass_warm, double(count) / header_pass_warm,
        again.size());
    std::printf("batched download         %.3f s  (%zu messages, %.1f MiB, %.0f messages/s, %.1f MiB/s, %zu unresolved; client CPU %.3f s)\n",
        download, messages, double(bytes) / (1 << 20), double(messages) / download, double(bytes) / (1 << 20) / download,
        unresolved, download_cpu);
    std::printf("resident memory          %.1f MiB before the scan, peak %.1f MiB after the scan, peak %.1f MiB after the download\n\n",
        double(rss_before) / 1024, double(peak_after_scan) / 1024, double(peak) / 1024);
    // The script writes to the same stdout. Without the flush, buffered figures could appear after
    // its output when stdout is a pipe or a file.
    std::fflush(stdout);
    // A failed comparison is only reported; it does not change the result of the run.
    if (std::system(compare.c_str()) != 0)
        std::fprintf(stderr, "the imaplib comparison did not run\n");
    std::printf("\n");
    return unresolved == 0 && messages == refs.size() ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty())
        counts = { 1000, 10000 };
    int failures = 0;
    for (size_t count : counts) {
        // fork copies unwritten stdio buffers, so text left in them would be printed by both
        // parent and child.
        std::fflush(stdout);
        pid_t child = ::fork();
        if (child == 0) {
            int rc = 1;
            // An exception must end here: if it escaped, the child would leave the loop's normal
            // path and miss the exit below.
            try {
                rc = run(count);
            } catch (std::exception const& error) {
                std::fprintf(stderr, "benchmark failed: %s\n", error.what());
            }
            // _Exit does not flush stdio and runs no exit handlers or static destructors, so the
            // output is flushed by hand. The fixture and clients are locals of run and are already
            // gone by now.
            std::fflush(stdout);
            std::_Exit(rc);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal has no exit status, so it is counted as a failure as well.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
