// The system opener starts its program with the path as one argument and no shell:
// a recording script stands in for xdg-open.

#include "platform/open_with.h"
#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace tallywick::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Writes its argument count, then each argument on a line, then its standard input;
// then where its standard output leads (nowhere).
constexpr char const* RECORDER = "#!/bin/sh\n"
                                 "out=\"$(dirname \"$0\")/argv.txt\"\n"
                                 "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > \"$out.tmp\"\n"
                                 "where=\"$(readlink /proc/$$/fd/1)\"; echo \"$where\" >> \"$out.tmp\"\n"
                                 "mv \"$out.tmp\" \"$out\"\n";

std::string wait_for_file(fs::path const& path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path))
            return core::read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(OpenWith, PathWithBlanksQuotesAndSemicolonsIsOneArgument)
{
    TempDir root;
    fs::path bin = root / "bin dir";
    fs::create_directories(bin);
    fs::path script = bin / "recorder";
    core::write_file_atomic(script, RECORDER);
    ::chmod(script.c_str(), 0755);

    fs::path canary = root / "pwned";
    std::string hostile = (root / "发票 a'b\"c; touch $(echo pwned) `id`").string() + " & rm -rf x.pdf";
    XdgOpenWith opener(script.string());
    auto outcome = opener.open_file(hostile);
    ASSERT_TRUE(outcome.started) << outcome.error;
    // One argument, exactly the path; standard input is empty.
    EXPECT_EQ(wait_for_file(bin / "argv.txt"), "1\n" + hostile + "\n/dev/null\n");
    EXPECT_FALSE(fs::exists(canary));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    fs::remove(bin / "argv.txt");
    ASSERT_TRUE(opener.open_folder(root.path()).started);
    EXPECT_EQ(wait_for_file(bin / "argv.txt"), "1\n" + root.path().string() + "\n/dev/null\n");
}

TEST(OpenWith, AProgramThatCannotStartAnswersWhy)
{
    TempDir root;
    XdgOpenWith missing((root / "no-such-opener").string());
    auto outcome = missing.open_folder(root.path());
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, "No such file or directory");

    XdgOpenWith unknown("tallywick-no-such-opener-on-path");
    EXPECT_FALSE(unknown.open_folder(root.path()).started);
}

}
}
