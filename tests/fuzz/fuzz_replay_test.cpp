#include "fuzz/fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// Every checked-in seed and every crash input a fuzzer kept (fuzz/corpus/regressions)
// goes through its entry function again, so a mended fault stays mended in the
// ordinary build too. A fault shows as a crash or an escaping exception.
namespace tallywick::fuzz {

// Test names and failure lines show the target's name, not its bytes.
void PrintTo(NamedEntry const& target, std::ostream* out)
{
    *out << target.name;
}

namespace {

std::filesystem::path const CORPUS = std::filesystem::path(TW_SOURCE_DIR) / "fuzz" / "corpus";

std::vector<std::filesystem::path> inputs_in(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> inputs;
    if (!std::filesystem::is_directory(folder))
        return inputs;
    for (auto const& item : std::filesystem::directory_iterator(folder)) {
        if (item.is_regular_file() && item.path().filename().string().front() != '.')
            inputs.push_back(item.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::string bytes_of(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

class FuzzReplay : public testing::TestWithParam<NamedEntry> { };

TEST_P(FuzzReplay, SeedsAndKeptCrashInputsRunClean)
{
    NamedEntry const& target = GetParam();
    auto seeds = inputs_in(CORPUS / target.name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    auto inputs = seeds;
    for (auto const& kept : inputs_in(CORPUS / "regressions" / target.name))
        inputs.push_back(kept);
    for (auto const& input : inputs) {
        SCOPED_TRACE(input.string());
        std::string bytes = bytes_of(input);
        EXPECT_EQ(target.entry(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()), 0);
    }
}

// The empty input and a run of every byte value, for targets whose corpus is young.
TEST_P(FuzzReplay, EmptyAndEveryByteRunClean)
{
    NamedEntry const& target = GetParam();
    EXPECT_EQ(target.entry(nullptr, 0), 0);
    std::string every;
    for (int b = 0; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    EXPECT_EQ(target.entry(reinterpret_cast<std::uint8_t const*>(every.data()), every.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, FuzzReplay, testing::ValuesIn(ENTRIES.begin(), ENTRIES.end()),
    [](testing::TestParamInfo<NamedEntry> const& info) { return std::string(info.param.name); });

}
}
