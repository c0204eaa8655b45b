/*
 * Checks how attachment bytes reach the disk: a message id becomes a folder name, a sender's file
 * name becomes one bounded path component, and stage_file writes the payload under the first free
 * variant of that name. The naming functions are tested on their own, with folders that need not
 * exist, and then through stage_file against real files, links and a failing write. Refusals
 * arrive as StagingError, whose text is a code the tests compare. Each test that touches the disk
 * works in its own temporary folder.
 */
#include "mail/staging_files.h"

#include "core/hashing.h"
#include "core/unicode.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace tallywick::mail {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A file that cannot be opened reads as an empty string, so callers compare with non-empty content
// to notice a missing file.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(fs::path const& path, std::string const& content)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line can look at it.
    std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> names_in(fs::path const& folder)
{
    // Directory iteration has no defined order, so a set is used to compare names. A symlink is
    // listed under its own name, not its target's.
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string repeat(std::string const& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(StagingMessageFolder, CompactsTheMessageId)
{
    struct Case {
        char const* id;
        std::string folder;
    };
    // A run of other characters becomes one underscore, the ends are stripped, and at most 24
    // characters are kept: the last row stops after "x". An id with nothing left falls back to a
    // hash of the original, so "!!!" and ".." get different folders.
    Case const cases[] {
        { "1234", "m_1234" },
        { "<CAB+x9@mail.example.com>", "m_CAB_x9_mail.example.com" },
        { "._ 42 ._", "m_42" },
        { "邮件 7", "m_7" }, // the run "邮件 " becomes one "_", then stripped
        { "a-b", "m_a-b" },
        { "!!!", "m_" + core::short_hash("!!!", 12) },
        { "..", "m_" + core::short_hash("..", 12) },
        { "abcdefghijklmnopqrstuvwxyz0123", "m_abcdefghijklmnopqrstuvwx" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(staging_message_folder("/run/staging", c.id), fs::path("/run/staging") / c.folder);
    }
}

TEST(StagingFileName, CleansHostileNames)
{
    struct Case {
        char const* name;
        std::string given;
        int index;
        char const* expected;
    };
    // The path is cut at either kind of separator first, and runs of forbidden characters then
    // become one underscore. A number goes before the last extension only. Windows device names
    // are judged by the part before the first dot, ignoring blanks and case, so "nul .tar.gz" is
    // caught and COM10 is not. The control-character literal is split because "\x02b" would be
    // read as a single longer escape.
    Case const cases[] {
        { "plain", "invoice.pdf", 0, "invoice.pdf" },
        { "numbered", "invoice.pdf", 3, "invoice_3.pdf" },
        { "numbered, double extension", "report.tar.gz", 1, "report.tar_1.gz" },
        { "traversal", "../../etc/passwd", 0, "passwd" },
        { "windows separators", "..\\..\\Windows\\evil.pdf", 0, "evil.pdf" },
        { "trailing separator", "dir/", 0, "attachment" },
        { "forbidden characters", "a<b>:c\"d|e?f*.pdf", 0, "a_b_c_d_e_f_.pdf" },
        { "control characters", std::string("a\x01\x02" "b\tc\x1f.pdf"), 0, "a_b_c_.pdf" },
        { "dots and spaces only", " . .. ", 0, "attachment" },
        { "empty", "", 0, "attachment" },
        { "empty, numbered", "", 2, "attachment_2" },
        { "leading dots", "..pdf", 0, "pdf" },
        { "device name", "CON.pdf", 0, "_CON.pdf" },
        { "device name, any case", "lpt9", 0, "_lpt9" },
        { "device name with blanks", "nul .tar.gz", 0, "_nul .tar.gz" },
        { "console device", "conin$.pdf", 0, "_conin$.pdf" },
        { "device name, numbered", "aux.pdf", 1, "_aux_1.pdf" },
        { "not a device name", "CONTRACT.pdf", 0, "CONTRACT.pdf" },
        { "not a device name either", "COM10.pdf", 0, "COM10.pdf" },
        { "Chinese kept", "电子发票_2024.pdf", 0, "电子发票_2024.pdf" },
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_staging_file_name(dir.path(), c.given, c.index), c.expected);
    }
}

TEST(StagingFileName, LongNamesAreCutOnCharacterBoundariesWithinTheBudget)
{
    TempDir dir;
    fs::path folder = dir / "m_1";
    // The path budget counts UTF-16 units while the name limit counts UTF-8 bytes, so both are
    // checked. 😀 takes two units and four bytes; a hundred 发 take 100 units but 300 bytes.
    size_t folder_units = utf16_length(fs::absolute(folder).string());

    struct Case {
        char const* name;
        std::string stem;
    };
    Case const cases[] {
        { "300 ASCII characters", std::string(296, 'a') },
        { "characters above U+FFFF", repeat("😀", 150) },
        { "mixed widths", repeat("a😀", 100) },
        { "Chinese over the byte limit of one name", repeat("发", 100) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int index : { 0, 7 }) {
            std::string name = bounded_staging_file_name(folder, c.stem + ".pdf", index);
            // The digest covers the full original name and the index, so long names cut to the
            // same beginning still differ, and so do successive collision attempts. The zero byte
            // keeps the end of the name and the number from running together.
            std::string digest = core::short_hash(c.stem + ".pdf" + std::string(1, '\0') + std::to_string(index), 12);
            EXPECT_TRUE(name.ends_with("_" + digest + ".pdf")) << name;
            EXPECT_TRUE(core::is_valid_utf8(name));
            EXPECT_LE(folder_units + 1 + utf16_length(name), STAGING_PATH_BUDGET);
            EXPECT_LE(name.size(), STAGING_NAME_BYTE_LIMIT);
            // The 5 is the underscore before the digest plus ".pdf". What remains must be a
            // beginning of the original stem, which together with the UTF-8 check shows that no
            // character was split.
            std::string cut = name.substr(0, name.size() - digest.size() - 5);
            EXPECT_TRUE(c.stem.starts_with(cut)) << cut;
            EXPECT_FALSE(cut.empty());
        }
    }
    // A short name is left alone; the whole folder path counts against the budget.
    EXPECT_EQ(bounded_staging_file_name(folder, "a.pdf", 0), "a.pdf");
}

TEST(StagingFileName, FolderTooDeepForAnyName)
{
    TempDir dir;
    std::string root = fs::absolute(dir.path()).string();
    // Keeps the subtraction below from wrapping around when the temporary folder itself has a long
    // path.
    ASSERT_LT(root.size() + 2, 230u);
    // Root, separator and filler add up to 230 units. Of the 240 this test reckons with, nine are
    // left after the next separator, too few for a shortened name.
    fs::path deep = fs::path(root) / std::string(230 - root.size() - 1, 'd');
    ASSERT_EQ(utf16_length(deep.string()), 230u);
    try {
        (void)bounded_staging_file_name(deep, "invoice.pdf", 0);
        FAIL() << "expected a failure";
    } catch (StagingError const& error) {
        EXPECT_STREQ(error.what(), "staging_root_path_too_long");
    }
    // The filler makes the folder 221 units long: 240 less one separator and 18 units of room. The
    // last 1 is the separator between the root and the filler.
    fs::path shallower = fs::path(root) / std::string(240 - 1 - 18 - root.size() - 1, 'd');
    EXPECT_NO_THROW((void)bounded_staging_file_name(shallower, "invoice.pdf", 0)); // room 18 = ".pdf" + 14
}

TEST(StageFile, SameNameFiveTimesNeverOverwrites)
{
    TempDir dir;
    fs::path folder = staging_message_folder(dir.path(), "<42@example.com>");
    std::vector<fs::path> staged;
    // The payloads differ, so a file written over by a later call would show in the contents and
    // not just in the names.
    for (int i = 0; i < 5; ++i)
        staged.push_back(stage_file(folder, "发票.pdf", "payload " + std::to_string(i)));
    EXPECT_EQ(names_in(folder), (std::set<std::string> { "发票.pdf", "发票_1.pdf", "发票_2.pdf", "发票_3.pdf", "发票_4.pdf" }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(staged[i].parent_path(), folder);
        EXPECT_EQ(read_all(staged[i]), "payload " + std::to_string(i));
    }
}

TEST(StageFile, HostileNamesStayInsideTheFolder)
{
    TempDir dir;
    fs::path folder = dir / "m_1";
    fs::path outside = dir / "outside.pdf";
    write_file(outside, "keep");
    fs::create_directories(folder);
    // Opening this name for writing in the ordinary way would follow the link and change
    // outside.pdf.
    fs::create_symlink(outside, folder / "link.pdf");

    // Three of the names reduce to outside.pdf and take it, _1 and _2. The link occupies link.pdf,
    // so that name becomes link_1.pdf; Link.PDF then collides with both when case is ignored and
    // ends as Link_2.PDF. The name ".." has nothing left and becomes "attachment".
    for (std::string name : { "../outside.pdf", "..\\outside.pdf", "/etc/outside.pdf", "link.pdf", "..", "Link.PDF" }) {
        SCOPED_TRACE(name);
        fs::path path = stage_file(folder, name, "new");
        EXPECT_EQ(path.parent_path(), folder);
        EXPECT_EQ(read_all(path), "new");
    }
    EXPECT_EQ(read_all(outside), "keep");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string> { "m_1", "outside.pdf" }));
    // The symlink was never written through; its case variants took other names.
    EXPECT_EQ(names_in(folder),
        (std::set<std::string> { "link.pdf", "outside.pdf", "outside_1.pdf", "outside_2.pdf", "attachment", "link_1.pdf",
            "Link_2.PDF" }));
}

TEST(StageFile, CaseVariantsOfExistingFilesTakeTheNextName)
{
    TempDir dir;
    fs::path folder = dir / "m_1";
    fs::create_directories(folder);
    // On a file system that ignores case these two names would be the same file, so the collision
    // check has to ignore case even where the disk does not.
    write_file(folder / "Invoice.PDF", "first");
    fs::path path = stage_file(folder, "invoice.pdf", "second");
    EXPECT_EQ(path.filename(), "invoice_1.pdf");
    EXPECT_EQ(read_all(folder / "Invoice.PDF"), "first");
}

TEST(StageFile, GivesUpAfterAllCollisionNames)
{
    TempDir dir;
    fs::path folder = dir / "m_1";
    fs::create_directories(folder);
    write_file(folder / "a.pdf", "x");
    // With a.pdf already there, the names a_1.pdf onwards bring the total to the number of
    // attempts, so no candidate is free.
    for (int i = 1; i < STAGING_COLLISION_ATTEMPTS; ++i)
        write_file(folder / ("a_" + std::to_string(i) + ".pdf"), "x");
    try {
        (void)stage_file(folder, "a.pdf", "payload");
        FAIL() << "expected a failure";
    } catch (StagingError const& error) {
        EXPECT_STREQ(error.what(), "staging_collision_limit_exceeded");
    }
    EXPECT_EQ(names_in(folder).size(), static_cast<size_t>(STAGING_COLLISION_ATTEMPTS));
    // The limit applies to one name, not to the folder: another name can still be staged.
    EXPECT_NE(stage_file(folder, "b.pdf", "payload").filename(), "");
}

// A write that fails half-way (file size limit) must leave nothing behind. Runs in a
// child process so the limit cannot touch the test runner.
TEST(StageFile, FailedWriteLeavesNoPartialFile)
{
    TempDir dir;
    fs::path folder = dir / "m_1";
    fs::create_directories(folder);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write fail
        // with an error instead, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 16 bytes, so the 4096-byte payload fails after the file
        // has been started.
        rlimit limit { 16, 16 };
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            (void)stage_file(folder, "big.pdf", std::string(4096, 'x'));
            // _exit skips destructors and the test runner's shutdown. A normal exit path through
            // TempDir could delete the folder the parent still has to inspect. The codes tell an
            // unexpected success (2), a different staging error (3) and any other exception (4)
            // apart.
            _exit(2);
        } catch (StagingError const& error) {
            _exit(std::string_view(error.what()).starts_with("staging_write_failed") ? 0 : 3);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(names_in(folder).empty());
}

}
}
