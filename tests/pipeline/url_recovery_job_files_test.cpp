/*
 * Checks how the result file of a link recovery job is written, read back and promoted, using real
 * files in temporary folders. Reading and promotion are both all or nothing: one bad record spoils
 * the whole list. The promotion tests share a fixture with a job folder, where the downloads lie,
 * and a staging folder beside it, where accepted files end up under names made from content and
 * record number.
 */
#include "pipeline/url_recovery_job_files.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallywick::pipeline {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    core::write_file_atomic(path, bytes);
}

TEST(PromotedSuffix, KeepsShortAlphanumericExtensionsOnly)
{
    // The suffix is lowercased and only the last one counts, so "archive.tar.Gz" gives ".gz".
    // Eight characters still pass while the eleven of "documentpdf" do not, and a hyphen as in
    // "pdf-1" also leads to ".bin", as does an empty extension.
    struct Case {
        char const* name;
        char const* suffix;
    } const cases[] = {
        { "invoice.PDF", ".pdf" },
        { "scan.pdf-1", ".bin" },
        { "scan.documentpdf", ".bin" },
        { "scan.ofd", ".ofd" },
        { "noextension", ".bin" },
        { "archive.tar.Gz", ".gz" },
        { "x.12345678", ".12345678" },
        { "x.", ".bin" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(promoted_suffix(c.name), c.suffix) << c.name;
}

TEST(AtomicWriteJson, WritesCompactUtf8AndLeavesNoTemporary)
{
    TempDir dir;
    // Neither "a" nor "b" exists yet, so the write has to create both folders.
    fs::path target = dir / "a" / "b" / "result.json";
    atomic_write_json(target, Json { { "result", Json::array({ Json { { "message", "发票" } } }) } });
    EXPECT_EQ(core::read_file(target), "{\"result\":[{\"message\":\"发票\"}]}");
    size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(target.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ReadRecoveryResult, OneBadRecordMakesTheWholeResultInvalid)
{
    TempDir dir;
    // A "downloaded" record is valid only if its file exists, so the good case needs a real one;
    // the bad case adds an "x" to the same path.
    write(dir / "out.pdf", "%PDF-1.4");
    std::string pdf = (dir / "out.pdf").string();
    struct Case {
        std::string text;
        bool valid;
        char const* why;
    } const cases[] = {
        { "{\"result\":[]}", true, "empty list" },
        { "{\"result\":[{\"status\":\"downloaded\",\"pdf_path\":\"" + pdf + "\"}]}", true, "download" },
        { "{\"result\":[{\"status\":\" Skipped \"}]}", true, "failure status taken as it is" },
        { "{\"result\":[{\"status\":\"downloaded\",\"pdf_path\":\"" + pdf + "x\"}]}", false, "missing file" },
        { "{\"result\":[{\"status\":\"downloaded\"}]}", false, "no pdf_path" },
        { "{\"result\":[{\"status\":\"\"}]}", false, "empty status" },
        { "{\"result\":[{\"status\":\"failed\"},3]}", false, "not an object" },
        { "{\"result\":{}}", false, "not a list" },
        { "[1]", false, "top level not an object" },
        { "{\"result\":[", false, "malformed" },
    };
    // Each case overwrites the same result.json. A status other than "downloaded" needs no
    // pdf_path, and " Skipped " passes with its blanks and capital.
    for (auto const& c : cases) {
        write(dir / "result.json", c.text);
        EXPECT_EQ(read_recovery_result(dir / "result.json").has_value(), c.valid) << c.why;
    }
    // An absent file gives an empty result, just like a malformed one, and does not throw.
    EXPECT_FALSE(read_recovery_result(dir / "absent.json"));
}

class Promotion : public ::testing::Test {
protected:
    fs::path job() const { return m_root / "job"; }
    fs::path staging() const { return m_root / "staging"; }
    static Json downloaded(fs::path const& path)
    {
        return Json { { "status", "downloaded" }, { "pdf_path", path.string() } };
    }
    // Turns the outcome into a string: empty when the promotion succeeds, otherwise the failure's
    // text. Exceptions of another type are not caught and fail the test.
    std::string promotion_failure(std::vector<Json> records)
    {
        try {
            promote_recovery_result(std::move(records), job(), staging());
            return "";
        } catch (PromotionError const& failure) {
            return failure.text();
        }
    }
    TempDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    fs::path m_root = m_dir.path();
};

TEST_F(Promotion, NamesFilesByContentAndRecordNumber)
{
    // Two files with the same bytes but different names, so that only the record number and not
    // the content can tell the promoted names apart.
    write(job() / "a" / "invoice.PDF", "%PDF-1.4 same");
    write(job() / "b.pdf", "%PDF-1.4 same");
    ::chmod((job() / "b.pdf").c_str(), 0640);
    Json failed { { "status", "failed" }, { "pdf_path", "/nowhere.pdf" } };
    auto promoted = promote_recovery_result({ downloaded(job() / "a" / "invoice.PDF"), failed, downloaded(job() / "b.pdf") },
        job(), staging());
    ASSERT_EQ(promoted.size(), 3u);
    fs::path first = promoted[0]["pdf_path"].get<std::string>();
    fs::path third = promoted[2]["pdf_path"].get<std::string>();
    EXPECT_EQ(first.parent_path(), staging() / "u");
    EXPECT_TRUE(first.filename().string().starts_with("u_") && first.filename().string().ends_with("_0.pdf")) << first;
    // The names agree in their first 23 characters because the content is the same, and differ in
    // the record number at the end. The failed record keeps its place in the count, so the third
    // one gets 2, not 1.
    EXPECT_EQ(third.filename().string().substr(0, 23), first.filename().string().substr(0, 23));
    EXPECT_TRUE(third.filename().string().ends_with("_2.pdf")) << third;
    // A failed record passes through unchanged, even though its pdf_path names no existing file.
    EXPECT_EQ(promoted[1], failed);
    EXPECT_EQ(core::read_file(third), "%PDF-1.4 same");
    // The promoted file keeps the 0640 mode set on its source above.
    EXPECT_EQ(fs::status(third).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // The same content at the same record number again: the existing file stands.
    auto before = fs::last_write_time(first);
    // Now b.pdf is record 0, and with the same bytes as invoice.PDF it arrives at the first file's
    // name. This also needs b.pdf to be still in the job folder after the earlier promotion.
    auto again = promote_recovery_result({ downloaded(job() / "b.pdf") }, job(), staging());
    EXPECT_EQ(again[0]["pdf_path"], first.string());
    EXPECT_EQ(fs::last_write_time(first), before);
    size_t files = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(staging() / "u"))
        ++files;
    EXPECT_EQ(files, 2u); // no temporary file left
}

TEST_F(Promotion, RefusesFilesOutsideTheJobFolderLinksAndNonFiles)
{
    write(job() / "ok.pdf", "%PDF");
    write(staging() / "elsewhere.pdf", "%PDF");
    write(m_root / "outside.pdf", "%PDF");
    // Two kinds of link that lead out of the job folder: one is itself the named file, the other a
    // folder on the way to it.
    fs::create_symlink(m_root / "outside.pdf", job() / "link.pdf");
    fs::create_directory_symlink(m_root, job() / "up");
    fs::create_directories(job() / "dir.pdf");
    fs::create_directories(m_root / "jobs");
    write(m_root / "job2" / "x.pdf", "%PDF"); // a sibling whose name starts like the job's

    EXPECT_EQ(promotion_failure({ downloaded(m_root / "outside.pdf") }), "worker_output_outside_staging");
    EXPECT_EQ(promotion_failure({ downloaded(staging() / "elsewhere.pdf") }), "worker_output_outside_staging");
    EXPECT_EQ(promotion_failure({ downloaded(m_root / "job2" / "x.pdf") }), "worker_output_outside_staging");
    // The path begins with the job folder as text, but its real place is outside, since "up" leads
    // to the parent.
    EXPECT_EQ(promotion_failure({ downloaded(job() / "up" / "outside.pdf") }), "worker_output_outside_staging");
    // A link as the last part of the path counts as missing although its target exists. A folder
    // and an absent file get the same code.
    EXPECT_EQ(promotion_failure({ downloaded(job() / "link.pdf") }), "worker_output_missing");
    EXPECT_EQ(promotion_failure({ downloaded(job() / "dir.pdf") }), "worker_output_missing");
    EXPECT_EQ(promotion_failure({ downloaded(job() / "absent.pdf") }), "worker_output_missing");
    // One bad record fails the whole promotion, good ones with it.
    EXPECT_EQ(promotion_failure({ downloaded(job() / "ok.pdf"), downloaded(m_root / "outside.pdf") }),
        "worker_output_outside_staging");
    // The good file alone is accepted, so the failure just above came from the second record.
    EXPECT_EQ(promotion_failure({ downloaded(job() / "ok.pdf") }), "");
}

}
}
