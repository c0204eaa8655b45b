// tallywick-cli run as a user runs it: the built program in its own process with a
// private home, on the demo folder the build writes and on an mbox of the same
// messages.

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::path(TW_BINARY_DIR) / "bin" / "tallywick-cli"; }
fs::path demo_folder() { return fs::path(TW_BINARY_DIR) / "bin" / "demo-mail"; }

struct Outcome {
    // Stays -1 for a program that was ended by a signal and so has no exit code.
    int status { -1 };
    std::string out;
    std::string err;
};

// Runs the program to its end with only the variables given here plus HOME, PATH and TMPDIR, so
// nothing from the tester's own environment, such as a key, can reach it. Output goes to files,
// not pipes, so a long output can't block the child while this process waits. Each call truncates
// the files of the call before.
Outcome run_cli(fs::path const& home, std::vector<std::string> arguments, std::vector<std::string> env = {})
{
    fs::create_directories(home);
    fs::path out_file = home / "cli.out";
    fs::path err_file = home / "cli.err";
    // execve doesn't search PATH, so the first argument has to be the program's full path.
    std::vector<std::string> args { program().string() };
    args.insert(args.end(), arguments.begin(), arguments.end());
    env.push_back("HOME=" + home.string());
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TMPDIR=" + home.string());
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        // execve returns only when it fails. The child then leaves through _exit, which skips the
        // exit handlers and buffered output it copied from the test process.
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Braces evaluate from left to right, and both files are read after the wait, when the child
    // has written everything.
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, core::read_file(out_file), core::read_file(err_file) };
}

// mboxrd: the envelope line, body lines starting ">*From " quoted once more, LF ends.
std::string mbox_of(fs::path const& folder)
{
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".eml")
            files.push_back(entry.path());
    // A directory iterator gives no fixed order, so sorting keeps the mbox the same on every
    // machine.
    std::sort(files.begin(), files.end());
    std::string out;
    for (auto const& file : files) {
        out += "From demo@tallywick.invalid Sat Sep 20 14:20:00 2025\n";
        std::string text = core::read_file(file);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // A last line without a newline has no end position, so the rest of the text is taken.
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Looks past any leading ">" for "From ". Thus "From x" becomes ">From x" and ">From
            // x" becomes ">>From x", which lets a reader take off exactly one ">". Unquoted, such
            // a line would look like the start of another message. Empty lines and lines of only
            // ">" give npos and stay unchanged.
            size_t quotes = line.find_first_not_of('>');
            if (quotes != std::string::npos && line.compare(quotes, 5, "From ") == 0)
                line.insert(0, ">");
            out += line + "\n";
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        out += "\n";
    }
    return out;
}

// The files filed under the save folder, as names relative to it.
std::set<std::string> filed_files(fs::path const& save)
{
    std::set<std::string> out;
    // A run that filed nothing may leave no folder, and iterating over a missing one would throw.
    if (!fs::exists(save))
        return out;
    // Only PDF files count, so anything else the program puts there doesn't disturb the
    // comparison.
    for (auto const& entry : fs::recursive_directory_iterator(save))
        if (entry.is_regular_file() && entry.path().extension() == ".pdf")
            out.insert(fs::relative(entry.path(), save).string());
    return out;
}

TEST(CliRun, TheDemoFolderAndAnMboxOfItGiveTheSameRun)
{
    test_support::TempDir dir;
    ASSERT_TRUE(fs::is_directory(demo_folder()));
    core::write_file_atomic(dir / "demo.mbox", mbox_of(demo_folder()));

    std::vector<std::set<std::string>> filed;
    for (fs::path source : { demo_folder(), dir / "demo.mbox" }) {
        SCOPED_TRACE(source.string());
        // Each source gets its own save folder, so the second run can't be credited with files of
        // the first. The home is shared.
        fs::path save = dir / ("save-" + source.filename().string());
        Outcome run = run_cli(dir / "home", { "run", "--mail-folder", source.string(), "--save", save.string(),
                                                "--from", "2025-09-01", "--to", "2025-09-30" });
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("本地日期过滤完成，最终保留 6 封邮件。"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("共提取到 8 个附件。"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("未设置 API Key"), std::string::npos);
        EXPECT_NE(run.out.find("run: completed"), std::string::npos);
        // All 8 extracted attachments are filed: 4 meals, 2 for the hotel stay and 2 for the ride,
        // matching the names expected below.
        EXPECT_NE(run.out.find("filed: 8  held: 0"), std::string::npos) << run.out;
        filed.push_back(filed_files(save));
    }
    // Uniform names in one folder per type; the ride and the hotel filed as pairs.
    std::set<std::string> const expected {
        "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
        "餐饮/20250915_餐饮_120.00_上海静安咖啡有限公司.pdf",
        "餐饮/20250915_餐饮_66.00_上海浦东小馆餐饮有限公司.pdf",
        "餐饮/20250920_餐饮_168.00_上海会议餐厅管理有限公司.pdf",
        "住宿发票/20250912-住宿-01-发票_1288.00元.pdf",
        "住宿发票/20250912-住宿-01-水单_1288.00元.pdf",
        "打车/0908-滴滴-01-发票_35.50元.pdf",
        "打车/0908-滴滴-01-行程单_35.50元.pdf",
    };
    EXPECT_EQ(filed[0], expected);
    EXPECT_EQ(filed[1], expected);
}

TEST(CliRun, SecretsComeOnlyFromTheNamedVariableAndNeverShow)
{
    test_support::TempDir dir;
    fs::path save = dir / "save";
    std::vector<std::string> base { "run", "--mail-folder", demo_folder().string(), "--save", save.string() };

    // Works on a copy of base, so options of one run don't pile up in the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // A mistake on the command line ends with 2 and a run that can't start ends with 1. The absent
    // save folder shows that this one stopped before doing any work.
    Outcome inline_key = run_cli(dir / "home", with({ "--api-key", "sk-on-the-command-line" }));
    EXPECT_EQ(inline_key.status, 2);
    EXPECT_NE(inline_key.err.find("never taken from the command line"), std::string::npos);
    EXPECT_FALSE(fs::exists(save));

    // Naming a variable that isn't set is an error, whereas leaving the option out lets the run go
    // on without a key.
    Outcome unset = run_cli(dir / "home", with({ "--api-key-env", "TALLYWICK_TEST_KEY" }));
    EXPECT_EQ(unset.status, 1);
    EXPECT_NE(unset.err.find("TALLYWICK_TEST_KEY is not set"), std::string::npos);

    Outcome missing = run_cli(dir / "home", { "run", "--save", save.string() });
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("usage:"), std::string::npos);

    Outcome nowhere = run_cli(dir / "home", { "run", "--mail-folder", (dir / "nowhere").string(), "--save", save.string() });
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("所选的本地邮件文件夹或 mbox 文件不存在"), std::string::npos);

    // A key from the environment: the run goes on and the key is never printed.
    Outcome keyed = run_cli(dir / "home",
        with({ "--from", "2025-09-01", "--to", "2025-09-30", "--api-key-env", "TALLYWICK_TEST_KEY" }),
        { "TALLYWICK_TEST_KEY=sk-secret-from-env-77" });
    EXPECT_EQ(keyed.status, 0) << keyed.out << keyed.err;
    EXPECT_EQ(keyed.out.find("sk-secret-from-env-77"), std::string::npos);
    EXPECT_EQ(keyed.err.find("sk-secret-from-env-77"), std::string::npos);
    // The notice about a missing key is absent, which shows that the key was really picked up and
    // not just left unprinted.
    EXPECT_EQ(keyed.out.find("未设置 API Key"), std::string::npos);
    // Nothing of the user's settings was written under the home.
    for (auto const& entry : fs::recursive_directory_iterator(dir / "home"))
        EXPECT_NE(entry.path().filename(), "user_settings.json") << entry.path();
}

}
}
