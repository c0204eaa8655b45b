/*
 * Runs the probe command once over a mixed list of files and checks that it prints one JSON line
 * per file, in argument order, and returns 0 even when some files are missing or damaged. The
 * expected rows pair with the files by position, so the two lists must change together. A call
 * without files returns 2 and prints usage text.
 */
#include "core/json.h"
#include "extract/probe_command.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tallywick;
namespace fixtures = tallywick::test_support::invoice_pdf;

TEST(ProbeCommand, OneLinePerFileInOrderWhateverTheFiles)
{
    test_support::TempDir dir;
    auto write = [&](std::string const& name, std::string const& bytes) {
        auto path = dir / name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    // A directory is answered like a missing file. The 2000 filler bytes carry the damaged PDF
    // past the size check that stops the tiny one.
    std::vector<std::string> files {
        write("invoice.pdf", fixtures::all_electronic_einvoice()),
        (dir / "missing.pdf").string(),
        dir.path().string(),
        write("tiny.pdf", "%PDF-1.4 broken"),
        write("bad.xml", "<r/>"),
        write("letter.pdf", fixtures::plain_letter()),
        write("damaged.pdf", "%PDF-1.7\n" + std::string(2000, '#')),
    };
    std::ostringstream out, err;
    ASSERT_EQ(extract::run_probe_command(files, out, err), 0);

    struct Expected {
        std::string status, reason_code, engine;
    };
    std::vector<Expected> expected {
        { "resolved", "LOCAL_STANDARD_EINVOICE_PDF_FAST_PATH", "local_standard_einvoice_pdf" },
        { "invalid", "LOCAL_SOURCE_MISSING", "" },
        { "invalid", "LOCAL_SOURCE_MISSING", "" },
        { "invalid", "LOCAL_SOURCE_TOO_SMALL", "" },
        { "invalid", "LOCAL_DIRECT_INVOICE_XML_INVALID", "" },
        { "needs_remote", "LOCAL_PROBE_UNRESOLVED", "" },
        { "needs_remote", "LOCAL_PROBE_UNRESOLVED", "" },
    };
    std::istringstream lines(out.str());
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        // Stops before an extra line could index past the expected rows; the count after the loop
        // catches missing lines.
        ASSERT_LT(i, expected.size()) << line;
        core::Json answer = core::parse_json(line);
        SCOPED_TRACE(line);
        EXPECT_EQ(answer["file"], files[i]);
        EXPECT_EQ(answer["status"], expected[i].status);
        EXPECT_EQ(answer["reason_code"], expected[i].reason_code);
        EXPECT_EQ(answer["engine"], expected[i].engine);
        if (expected[i].status == "resolved")
            EXPECT_EQ(answer["result"]["Amount"], "88.00");
        else
            EXPECT_TRUE(answer["result"].is_null());
    }
    EXPECT_EQ(i, expected.size());
    // A PDF MuPDF cannot open says why.
    EXPECT_NE(out.str().find("\"detail\""), std::string::npos);

    std::ostringstream none_out, none_err;
    EXPECT_EQ(extract::run_probe_command({}, none_out, none_err), 2);
    EXPECT_NE(none_err.str().find("usage"), std::string::npos);
}
