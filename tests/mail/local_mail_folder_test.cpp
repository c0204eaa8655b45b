// The local mail folder on real files: identifiers that agree between .eml and mbox,
// the scan's dating, the shared harvester, the bounds, and a folder left as it was.

#include "mail/local_mail_folder.h"

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "mail/mailbox_scanner.h"
#include "mail/message_harvester.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

namespace tallywick::mail {
namespace {

namespace fs = std::filesystem;
namespace fx = test_support::mail_fixture;

// The sender is left to the MailHeaders default, so two messages built here differ only in
// subject, date and body. The mbox bounds test leans on that default when it expects a message to
// begin with "From: Sender".
std::string message(std::string subject, std::string date, std::string body = "hello\r\n")
{
    fx::MailHeaders headers;
    headers.subject = std::move(subject);
    headers.date = std::move(date);
    return fx::build_message(headers, fx::text_part(std::move(body), "utf-8", "7bit"));
}

// The number goes into the attachment name as well as the PDF, so "2431..." is later found as
// "dzfp_2431....pdf" in the harvest record and in the staging tree. The date is fixed at 5 March
// 2024, inside the ranges the harvest tests ask for.
std::string invoice_message(std::string subject, std::string number)
{
    fx::MailHeaders headers;
    headers.subject = std::move(subject);
    headers.from = "诺诺发票 <invoice@nuonuo.com>";
    headers.date = "Tue, 05 Mar 2024 09:00:00 +0800";
    return fx::build_message(headers,
        fx::multipart("mixed",
            { fx::text_part("您的电子发票已开具。", "utf-8", "base64"),
                fx::attachment("dzfp_" + number + ".pdf", "application/pdf", fx::einvoice_pdf(number, "某某餐饮有限公司", "88.00")) }));
}

// CRLF -> LF, as mbox writers store messages.
std::string lf(std::string text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a CRLF pair is dropped. A lone CR, or one that is the last byte, stays:
        // "a\r\nb\r" becomes "a\nb\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

// mboxrd quoting of one message, with its envelope line and the separating empty line.
std::string mbox_entry(std::string const& raw)
{
    std::string out = "From sender@example.com Mon Mar  4 10:00:00 2024\n";
    std::string text = lf(raw);
    size_t pos = 0;
    // Works line by line and puts the line feed back itself, so "a\nb" and "a\nb\n" both come out
    // as "a\nb\n". Text that ends in a line feed gains no extra empty line, because pos then
    // equals the size and the loop stops.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Counts the leading '>' signs. "From x" and ">From x" both gain one more, which lets a
        // reader undo the quoting by removing exactly one. An empty line, or one made of '>'
        // alone, gives npos and is left as it is.
        size_t quotes = line.find_first_not_of('>');
        if (quotes != std::string::npos && line.compare(quotes, 5, "From ") == 0)
            line.insert(0, ">");
        out += line + "\n";
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out + "\n";
}

void write(fs::path const& path, std::string const& bytes)
{
    // Parent directories are made on demand so that tests can name nested paths directly. An
    // existing file is replaced, which the changed-message test uses. The stream is a temporary,
    // so the bytes are flushed and the file is closed when the statement ends.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void set_mtime(fs::path const& path, std::int64_t unix_seconds)
{
    // Sets access and modification time alike. The assertion below returns from this helper only;
    // the calling test would run on with the failure recorded.
    struct timespec times[2] = { { unix_seconds, 0 }, { unix_seconds, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Every path under the root with its kind, size, time and content hash.
std::map<std::string, std::string> snapshot(fs::path const& root)
{
    // Keyed by relative path in a sorted map, so two snapshots compare equal whatever order the
    // directory iterator yields.
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat describes a link itself and not its target.
        lstat(entry.path().c_str(), &info);
        // The mode carries the file kind and the permissions. Nanoseconds are included so that a
        // rewrite with the same bytes still shows. Access time is left out, because merely reading
        // a file may move it.
        std::string facts = std::to_string(info.st_mode) + ":" + std::to_string(info.st_size) + ":"
            + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        // is_regular_file follows links, hence the second test: a link to a file is recorded by
        // its own facts and its target is not hashed through it.
        if (entry.is_regular_file() && !entry.is_symlink())
            facts += ":" + core::sha256_file_hex(entry.path());
        out[fs::relative(entry.path(), root).string()] = facts;
    }
    return out;
}

// One temporary directory per test. Staging and monitoring lie beside the mail tree and not inside
// it, so a snapshot of mail() covers nothing but the mail.
struct Folder {
    test_support::TempDir dir;
    fs::path mail() const { return dir / "mail"; }

    // The path isn't checked here. A missing folder can be opened, and the failure then shows in
    // connect() or in the fetch.
    LocalMailFolder open(fs::path path, LocalMailLimits limits = {}) const
    {
        LocalMailFolderConfig config;
        config.path = std::move(path);
        config.staging_dir = dir / "staging";
        config.monitoring_dir = dir / "monitoring";
        config.limits = limits;
        return LocalMailFolder(std::move(config));
    }
};

HarvestOptions quiet_options()
{
    HarvestOptions options;
    // No waiting between batches, which would only slow the tests down.
    options.batch_pause = std::chrono::milliseconds(0);
    return options;
}

TEST(LocalMailFolder, AMessageHasOneIdentifierInAnEmlFileAndInAnMbox)
{
    Folder folder;
    // Body lines an mbox must quote, empty lines inside and at the end.
    std::string first = message("第一封", "Mon, 04 Mar 2024 10:00:00 +0800",
        "From here on\r\n\r\n>From the quoted\r\n\r\nend\r\n\r\n\r\n");
    std::string second = message("second", "Tue, 05 Mar 2024 10:00:00 +0800");
    // The directory names sort in the order of the mbox entries, since the two indexes are
    // compared position by position below. The upper-case suffix of the second file must count as
    // .eml too.
    write(folder.mail() / "a" / "1.eml", first);
    write(folder.mail() / "b" / "2.EML", second);
    write(folder.dir / "all.mbox", mbox_entry(first) + mbox_entry(second));

    LocalMailIndex eml = index_local_mail(folder.mail());
    LocalMailIndex mbox = index_local_mail(folder.dir / "all.mbox");
    ASSERT_EQ(eml.messages.size(), 2u);
    ASSERT_EQ(mbox.messages.size(), 2u);
    EXPECT_TRUE(mbox.mbox);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(eml.messages[i].id, mbox.messages[i].id);
        EXPECT_FALSE(eml.messages[i].id.empty());
        // An identifier is a non-empty run of decimal digits whose value fits a signed 64-bit
        // integer.
        EXPECT_EQ(eml.messages[i].id.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_LE(std::stoull(eml.messages[i].id), 0x7fff'ffff'ffff'ffffULL);
    }
    EXPECT_NE(eml.messages[0].id, eml.messages[1].id);
    EXPECT_EQ(eml.messages[0].id, local_message_id(first));

    // The harvester reads the message as it was written, the mbox quoting undone.
    auto from_mbox = read_local_message(mbox, mbox.messages[0]);
    ASSERT_TRUE(from_mbox);
    EXPECT_NE(from_mbox->find("\nFrom here on\n"), std::string::npos);
    EXPECT_NE(from_mbox->find("\n>From the quoted\n"), std::string::npos);
    // The text from the mbox has LF line ends and the .eml file has CRLF, yet both give the same
    // identifier, so line ends must not take part in it.
    EXPECT_EQ(local_message_id(*from_mbox), eml.messages[0].id);
    auto from_eml = read_local_message(eml, eml.messages[0]);
    ASSERT_TRUE(from_eml);
    // The body was given two empty lines after "end". The expected text has none of them left,
    // while the CRLF line end is kept.
    EXPECT_TRUE(from_eml->ends_with("end\r\n"));
}

TEST(LocalMailFolder, MessagesAreDatedLikeTheMailboxScanDatesThem)
{
    struct Case {
        char const* name;
        char const* date;        // the Date field, empty for none
        std::int64_t file_time;  // unix seconds
        bool kept;               // in [2024-03-04, 2024-03-06)
    };
    // 2024-03-03T16:00:00Z is midnight of 03-04 in Shanghai.
    constexpr std::int64_t march_3_utc_noon = 1709467200;
    constexpr std::int64_t march_4_shanghai_midnight = 1709481600;
    // In the rows with a readable Date, the file time would give the opposite verdict, so a scan
    // that looked at the wrong one fails. Sunday 16:30 UTC is 00:30 on 4 March in Shanghai and is
    // kept, although the file is from 3 March. CST read as US Central would move 23:59:59 on 5
    // March to 13:59:59 on 6 March and lose the message.
    Case const cases[] = {
        { "shanghai-day-start", "Mon, 04 Mar 2024 00:00:00 +0800", march_3_utc_noon, true },
        { "utc-evening-is-next-shanghai-day", "Sun, 03 Mar 2024 16:30:00 +0000", march_3_utc_noon, true },
        { "utc-afternoon-is-still-the-day-before", "Sun, 03 Mar 2024 15:59:59 +0000", march_4_shanghai_midnight, false },
        { "cst-means-china", "Tue, 05 Mar 2024 23:59:59 CST", march_3_utc_noon, true },
        { "end-day-excluded", "Wed, 06 Mar 2024 00:00:00 +0800", march_4_shanghai_midnight, false },
        { "undated-by-file-time", "", march_4_shanghai_midnight, true },
        { "undated-file-before", "", march_4_shanghai_midnight - 1, false },
        { "unreadable-date-by-file-time", "not a date", march_4_shanghai_midnight + 3600, true },
    };
    Folder folder;
    std::map<std::string, std::string> id_of;
    for (auto const& c : cases) {
        fx::MailHeaders headers;
        headers.subject = c.name;
        headers.date = c.date;
        std::string raw = fx::build_message(headers, fx::text_part("x", "utf-8", "7bit"));
        // An empty date means no Date field at all, so the whole line goes, its CRLF included (the
        // + 2). If the builder wrote no such line, erase would throw.
        if (std::string(c.date).empty()) {
            size_t at = raw.find("Date: ");
            raw.erase(at, raw.find("\r\n", at) + 2 - at);
        }
        fs::path path = folder.mail() / (std::string(c.name) + ".eml");
        write(path, raw);
        // Must follow the write, which sets the modification time to now.
        set_mtime(path, c.file_time);
        // Taken from the final bytes, after the Date line is gone. The scan returns bare
        // identifiers, and this map leads them back to their case.
        id_of[c.name] = local_message_id(raw);
    }
    LocalMailFolder source = folder.open(folder.mail());
    ASSERT_TRUE(source.connect());
    std::vector<std::string> kept = source.fetch_emails_by_date(std::string("2024-03-04"), DateBound { std::string("2024-03-06") });
    for (auto const& c : cases) {
        bool found = std::find(kept.begin(), kept.end(), id_of[c.name]) != kept.end();
        EXPECT_EQ(found, c.kept) << c.name;
    }
    // A range that ends before it starts, and a bound that is no date, raise an error where an
    // empty list would look like a folder without mail.
    EXPECT_THROW(source.fetch_emails_by_date(std::string("2024-03-06"), DateBound { std::string("2024-03-04") }),
        core::InvalidArgument);
    EXPECT_THROW(source.fetch_emails_by_date(std::string("March"), std::nullopt), core::InvalidArgument);
}

TEST(LocalMailFolder, HarvestsThroughTheMailboxHarvesterAndChangesNothing)
{
    Folder folder;
    std::string invoice = invoice_message("电子发票", "24312000000011112222");
    write(folder.mail() / "inbox" / "invoice.eml", invoice);
    write(folder.mail() / "inbox" / "copy-of-invoice.eml", lf(invoice)); // the same message again
    write(folder.mail() / "news.eml", message("周末特惠", "Tue, 05 Mar 2024 12:00:00 +0800"));
    write(folder.mail() / "notes.txt", "not mail");
    // Taken once the fixtures are in place and before the source is opened, so any difference at
    // the end comes from the scan or the harvest.
    auto before = snapshot(folder.mail());

    LocalMailFolder source = folder.open(folder.mail());
    ASSERT_TRUE(source.connect());
    auto ids = source.fetch_emails_by_date(std::string("2024-03-01"), DateBound { std::string("2024-03-31") });
    ASSERT_EQ(ids.size(), 2u) << "a message stored twice is one message";
    auto records = source.extract_attachments(ids, quiet_options());
    // The newsletter has no attachment and yields no record; the two copies of the invoice yield
    // one between them.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.email_id, local_message_id(invoice));
    ASSERT_TRUE(records[0].file);
    EXPECT_EQ(records[0].file->original_filename, "dzfp_24312000000011112222.pdf");
    ASSERT_TRUE(fs::is_regular_file(records[0].filepath));
    EXPECT_TRUE(fs::path(records[0].filepath).string().starts_with((folder.dir / "staging").string()));
    EXPECT_TRUE(core::read_file(records[0].filepath).starts_with("%PDF"));

    auto diagnostics = core::read_file(folder.dir / "monitoring" / std::string(EXTRACT_DIAGNOSTICS_FILE));
    EXPECT_NE(diagnostics.find("entered_main_chain"), std::string::npos);
    EXPECT_EQ(snapshot(folder.mail()), before);
}

TEST(LocalMailFolder, OversizedAndChangedMessagesAreUnresolvedAfterTheOthers)
{
    Folder folder;
    std::string invoice = invoice_message("电子发票", "24312000000033334444");
    write(folder.mail() / "1-invoice.eml", invoice);
    write(folder.mail() / "2-big.eml", message("big", "Tue, 05 Mar 2024 12:00:00 +0800", std::string(300000, 'x') + "\r\n"));
    write(folder.mail() / "3-changes.eml", message("changes", "Tue, 05 Mar 2024 12:00:00 +0800"));

    LocalMailFolder source = folder.open(folder.mail());
    // The scan runs under the default limits, so the big message is still listed. The lower limit
    // below is given to the harvest only.
    auto ids = source.fetch_emails_by_date(std::string("2024-03-01"), std::nullopt);
    ASSERT_EQ(ids.size(), 3u);
    // The new subject changes the identifier, so the file no longer holds the message that was
    // listed.
    write(folder.mail() / "3-changes.eml", message("changed meanwhile", "Tue, 05 Mar 2024 12:00:00 +0800"));
    HarvestOptions options = quiet_options();
    // Lies below the 300000-byte body, so that message is refused by size.
    options.scanner.max_message_bytes = 200000;
    try {
        source.extract_attachments(ids, options);
        FAIL() << "unresolved messages must fail the harvest";
    } catch (UnresolvedMailboxInputError const& error) {
        EXPECT_EQ(error.unresolved_count(), 2u);
    }
    // The readable invoice was harvested before the failure.
    bool staged = false;
    // Looks for the file by name at any depth, so the layout of the staging directory is not fixed
    // by this test.
    for (auto const& entry : fs::recursive_directory_iterator(folder.dir / "staging"))
        staged = staged || entry.path().filename() == "dzfp_24312000000033334444.pdf";
    EXPECT_TRUE(staged);
    auto scan = core::read_file(folder.dir / "monitoring" / std::string(SCAN_DIAGNOSTICS_FILE));
    EXPECT_NE(scan.find("message_too_large"), std::string::npos);
    EXPECT_NE(scan.find("unreadable_or_changed"), std::string::npos);
}

TEST(LocalMailFolder, HostileMboxLinesAndFoldersStayBounded)
{
    Folder folder;
    // "From " lines that do not follow an empty line stay in their message, an envelope
    // line over the piece size is skipped whole, and a run of empty envelopes gives
    // no messages.
    std::string mbox = "From a@b Mon Mar  4 10:00:00 2024\n" + lf(message("one", "Mon, 04 Mar 2024 10:00:00 +0800"))
        + "From inside the body, not after an empty line\n\n" + "From " + std::string(200000, 'y') + "\n"
        + lf(message("two", "Mon, 04 Mar 2024 11:00:00 +0800")) + "\n";
    // Fifty envelopes with nothing but an empty line after them; the count below must stay at two.
    for (int i = 0; i < 50; ++i)
        mbox += "From x\n\n";
    write(folder.dir / "hostile.mbox", mbox);
    LocalMailIndex index = index_local_mail(folder.dir / "hostile.mbox");
    ASSERT_EQ(index.messages.size(), 2u);
    auto first = read_local_message(index, index.messages[0]);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("From inside the body"), std::string::npos);
    auto second = read_local_message(index, index.messages[1]);
    ASSERT_TRUE(second);
    // The text starts at its first header, so nothing of the 200000-byte envelope line has leaked
    // into the message.
    EXPECT_TRUE(second->starts_with("From: Sender"));

    // A message count over the limit is an error, never a silent cut.
    LocalMailLimits two;
    two.max_messages = 1;
    EXPECT_THROW(index_local_mail(folder.dir / "hostile.mbox", two), LocalMailError);

    // A loop of directory links, a FIFO named like mail, and deep nesting.
    write(folder.mail() / "loop" / "m.eml", message("m", "Mon, 04 Mar 2024 10:00:00 +0800"));
    // Followed blindly, this link gives loop/back/loop/back without end, and m.eml would be met
    // again on each round.
    fs::create_directory_symlink(folder.mail(), folder.mail() / "loop" / "back");
    // Opening a FIFO for reading blocks until a writer comes, so the .eml suffix alone must not be
    // enough for a file to be opened.
    ASSERT_EQ(mkfifo((folder.mail() / "pipe.eml").c_str(), 0600), 0);
    fs::path deep = folder.mail();
    for (int i = 0; i < 6; ++i)
        deep /= "d";
    write(deep / "deep.eml", message("deep", "Mon, 04 Mar 2024 10:00:00 +0800"));
    // m.eml and deep.eml, which lies six directories down and within the default depth.
    EXPECT_EQ(index_local_mail(folder.mail()).messages.size(), 2u);
    LocalMailLimits shallow;
    shallow.max_depth = 3;
    // loop/m.eml is one directory down and stays. Unlike the message count, the depth limit leaves
    // deeper files out without an error.
    EXPECT_EQ(index_local_mail(folder.mail(), shallow).messages.size(), 1u);
}

TEST(LocalMailFolder, APathThatIsNoMailSourceIsAClearError)
{
    Folder folder;
    // Looks like a message but has no "From " envelope line and no .eml suffix, so it is neither
    // kind of source.
    write(folder.dir / "notes.txt", "Subject: not an mbox\n\nhello\n");
    write(folder.dir / "single.eml", message("one", "Mon, 04 Mar 2024 10:00:00 +0800"));
    EXPECT_THROW(index_local_mail(folder.dir / "notes.txt"), LocalMailError);
    EXPECT_THROW(index_local_mail(folder.dir / "missing"), LocalMailError);
    EXPECT_THROW(index_local_mail(""), LocalMailError);
    EXPECT_EQ(index_local_mail(folder.dir / "single.eml").messages.size(), 1u);

    // The same missing path is reported in two ways: connect() returns false and leaves a text in
    // last_failure(), while a fetch without a connection throws with the reason code.
    LocalMailFolder missing = folder.open(folder.dir / "missing");
    EXPECT_FALSE(missing.connect());
    EXPECT_EQ(missing.last_failure(), "the local mail folder does not exist");
    try {
        missing.fetch_emails_by_date(std::string("2024-03-01"), std::nullopt);
        FAIL();
    } catch (LocalMailError const& error) {
        EXPECT_EQ(error.reason_code(), LocalMailError::REASON_CODE);
    }
}

}
}
