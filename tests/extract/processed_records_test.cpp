/*
 * Checks the JSON file that remembers processed invoices: saving and loading, what happens to a
 * file that cannot be used, and the duplicate lookup by key. An unusable file is moved aside
 * within its folder, whether a load or a save meets it first, so its content survives the next
 * save.
 */
#include "core/atomic_file.h"
#include "core/failure.h"
#include "extract/processed_records.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using tallywick::core::Json;
using tallywick::core::read_file;
using tallywick::test_support::TempDir;
using namespace tallywick::extract;

namespace {

void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Matches by prefix because the tests do not fix the rest of the name.
std::vector<fs::path> set_aside_files(fs::path const& folder)
{
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("processed_records.json.corrupt-"))
            found.push_back(entry.path());
    }
    return found;
}

}

TEST(ProcessedRecords, RoundTripKeepsChineseAndIndent)
{
    TempDir dir;
    auto file = ProcessedRecordsFile::in_directory(dir.path());
    EXPECT_EQ(file.path(), dir.path() / "processed_records.json");
    EXPECT_EQ(file.load(), Json::object()); // missing

    Json records = { { "044002100111_12345678", { { "seller", "滴滴出行" }, { "amount", "12.50" } } } };
    file.save(records);
    EXPECT_EQ(file.load(), records);
    std::string text = read_file(file.path());
    EXPECT_NE(text.find("滴滴出行"), std::string::npos);               // not escaped
    EXPECT_NE(text.find("\n  \"044002100111_12345678\""), std::string::npos); // indent of two
    EXPECT_TRUE(set_aside_files(dir.path()).empty());

    records["b_2"] = Json::object();
    file.save(records);
    // Read through a new object, so the records must come from disk and not from anything the
    // first one remembers.
    EXPECT_EQ(ProcessedRecordsFile::in_directory(dir.path()).load(), records);
    EXPECT_THROW(file.save(Json::array()), tallywick::core::InvalidArgument);
}

TEST(ProcessedRecords, UnparseableFilesAreSetAsideNeverOverwritten)
{
    // With load_first the load finds the damage and moves the file. Without it the save has to
    // look at the existing file itself before writing, or the old content would be lost.
    struct Case {
        char const* content;
        bool load_first;
    };
    Case const cases[] = {
        { "{\"a_1\": {\"seller\": \"截断", true },
        { "{\"a_1\": {\"seller\": \"截断", false },
        { "[1, 2, 3]", true }, // valid JSON, but not a mapping
        { "", false },
    };
    for (auto const& c : cases) {
        TempDir dir;
        auto file = ProcessedRecordsFile::in_directory(dir.path());
        write_text(file.path(), c.content);
        if (c.load_first) {
            EXPECT_EQ(file.load(), Json::object()) << c.content;
            ASSERT_EQ(set_aside_files(dir.path()).size(), 1u) << c.content;
            EXPECT_FALSE(fs::exists(file.path()));
        }
        file.save({ { "c_3", true } });
        auto aside = set_aside_files(dir.path());
        // Still exactly one: after a load has moved the file, the save finds nothing more to set
        // aside. The assertion also protects the front() calls below.
        ASSERT_EQ(aside.size(), 1u) << c.content;
        EXPECT_EQ(read_file(aside.front()), c.content);
        ASSERT_TRUE(file.last_set_aside());
        EXPECT_EQ(*file.last_set_aside(), aside.front());
        EXPECT_EQ(file.load(), (Json { { "c_3", true } }));
    }
}

TEST(ProcessedRecords, DuplicateKeyIsCodeUnderscoreNumber)
{
    // The key is the code, an underscore and the number, in that order, so swapping the two finds
    // nothing. An invoice without a code is stored with a leading underscore.
    Json const records = { { "044002100111_12345678", true }, { "_99887766", true } };
    struct Case {
        char const* code;
        char const* number;
        bool expected;
    };
    Case const cases[] = {
        { "044002100111", "12345678", true },
        { "044002100111", "12345679", false },
        { "", "99887766", true },
        { "", "", false },
        { "12345678", "044002100111", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_duplicate(c.code, c.number, records), c.expected) << c.code << "_" << c.number;
    // Two empty parts would form the key "_". That is no duplicate even when such a record exists,
    // otherwise invoices with neither part would all count as one.
    EXPECT_FALSE(is_duplicate("", "", Json { { "_", true } }));
}
