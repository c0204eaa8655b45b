// Placing a copy without replacing: what is left in the folder on every way out.

#include "core/atomic_file.h"
#include "extract/file_placement.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
using tallywick::test_support::TempDir;
using namespace tallywick::extract;

namespace {

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(FilePlacement, TakenNamesGetASuffixAndNoTemporaryFileIsLeftOnAnyWayOut)
{
    TempDir dir;
    fs::path source = dir / "in.pdf";
    tallywick::core::write_file_atomic(source, "new");
    fs::path folder = dir / "out";
    fs::create_directories(folder);
    tallywick::core::write_file_atomic(folder / "a.pdf", "old");
    tallywick::core::write_file_atomic(folder / "a_0001.pdf", "old");

    int calls = 0;
    auto suffixes = [&] { return ++calls == 1 ? std::string("0001") : std::string("0002"); };
    PlacedFile placed = place_copy_without_replacing(source, folder, "a", ".pdf", suffixes);
    EXPECT_EQ(placed.path, folder / "a_0002.pdf");
    EXPECT_TRUE(placed.collision_resolved);
    EXPECT_EQ(tallywick::core::read_file(placed.path), "new");
    EXPECT_EQ(tallywick::core::read_file(folder / "a.pdf"), "old");
    EXPECT_EQ(names_in(folder), (std::set<std::string> { "a.pdf", "a_0001.pdf", "a_0002.pdf" }));

    // Every suffix taken: a typed failure, nothing replaced, no temporary left.
    EXPECT_THROW(place_copy_without_replacing(source, folder, "a", ".pdf", [] { return std::string("0001"); }),
        NoFreeFileNameError);
    EXPECT_EQ(names_in(folder), (std::set<std::string> { "a.pdf", "a_0001.pdf", "a_0002.pdf" }));

    // A source that cannot be read: the file system's failure, no temporary left.
    EXPECT_THROW(place_copy_without_replacing(dir / "missing.pdf", folder, "b", ".pdf"), fs::filesystem_error);
    EXPECT_EQ(names_in(folder), (std::set<std::string> { "a.pdf", "a_0001.pdf", "a_0002.pdf" }));
}

}
