// The real program (`tallywick --serve`) killed with SIGKILL, its whole process group,
// at points of a run against a Dovecot mailbox: while it scans, harvests, waits for
// the model service, files, and pairs. It is started again and the run made again:
// every invoice is then filed exactly once under its name, nothing is left
// half-written, and nothing lies outside the places the program writes to.
//
// The kill points are reached by what the test can observe: the run's progress, the
// model-service stand-in holding its answer, and files appearing in the run's folders.
// Where a stage is over before the kill arrives, the kill lands later; each case
// prints where it landed.

#include "core/atomic_file.h"
#include "core/json.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/filing_mail.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
namespace mf = test_support::mail_fixture;
namespace pdf = test_support::invoice_pdf;
using core::Json;
using test_support::DovecotFixture;
using test_support::ModelServiceStandIn;
using test_support::ServedProgram;
using test_support::TempDir;

constexpr char const* API_KEY = "sk-kill-test-5d20ae";
using test_support::filing_mail::einvoice;
using test_support::filing_mail::mail;
using test_support::filing_mail::pdf_attachment;
using test_support::filing_mail::PURCHASER;
using test_support::filing_mail::utc;

// Splits whole cents by division and remainder, so no rounding enters: 10137 gives "101.37" and
// 10000 gives "100.00". Amounts must not be negative, since -5 would print as "0.-5".
std::string cents_text(long cents)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld.%02ld", cents / 100, cents % 100);
    return buffer;
}

// Pads to the width that dates and invoice numbers need: 7 gives "07".
std::string two_digits(int n)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", n);
    return buffer;
}

// These fields must agree with the scan mail in seed_mailbox and with the 其他 entry in
// expected_files. The filed name 20250912_其他_120.00_上海晨光文具有限公司.pdf repeats the date, type, amount
// and seller given here.
std::string const SCAN_FIELDS = R"({"is_invoice": true, "Date": "20250912", "Purchaser": "上海岚澈投资有限公司",
    "Seller": "上海晨光文具有限公司", "Amount": "120.00", "InvoiceCode": "", "InvoiceNumber": "25312000000555000111",
    "Type": "其他"})";
// The same scanned invoice as recognised text, for the model that answers with OCR output. Its
// number, date, parties and total must stay equal to SCAN_FIELDS, so that either kind of answer
// describes one invoice.
std::string const SCAN_OCR = "# 电子发票（普通发票）\n发票号码：25312000000555000111\n开票日期：2025年09月12日\n"
                             "购买方名称：上海岚澈投资有限公司\n销售方名称：上海晨光文具有限公司\n"
                             "*办公用品*打印纸\n价税合计（小写）¥120.00";

// Meals beyond the first: enough files that filing lasts while the test looks.
constexpr char const* MEAL_MARKS[] = { "甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸", "子", "丑", "寅", "卯",
    "辰", "巳", "午", "未", "申", "酉" };

// The index must be below the length of MEAL_MARKS, as nothing checks it here. The seeding and the
// expected names both call this, so the two cannot drift apart.
std::string meal_seller(size_t i) { return std::string("杭州") + MEAL_MARKS[i] + "记餐饮有限公司"; }
// A step of 137 cents gives each meal its own total: 100.00 for index 0, 101.37 for index 1,
// 126.03 for index 19.
long meal_total_cents(size_t i) { return static_cast<long>(10000 + 137 * i); }

// The mailbox: a meal, two hotel invoices in a zip, a ride pair, a hotel pair, a scan
// only the model reads, marketing noise, and twenty more meals.
void seed_mailbox(DovecotFixture& dovecot)
{
    // The last argument is the hour of the Date header in UTC: 12:30 +0800 falls in hour 4. The
    // other mails follow the same rule.
    dovecot.add_message(mail("电子发票 25312000000123456789", "Fri, 05 Sep 2025 12:30:00 +0800",
                            { mf::text_part("您好，您的电子发票已开具，请查收附件。"),
                                pdf_attachment("dzfp_25312000000123456789.pdf", pdf::all_electronic_einvoice()) }),
        utc(2025, 9, 5, 4));
    // One attachment holds two invoices that must come out as two separate files. In each, net and
    // tax add up to the total: 424.53 + 25.47 = 450.00 and 584.91 + 35.09 = 620.00.
    std::string zip = mf::zip_archive({
        { "发票1.pdf",
            pdf::all_electronic_einvoice(einvoice("25312000000200000001", "2025年09月06日", "杭州西溪宾馆有限公司",
                "*住宿服务*住宿费", "424.53", "25.47", "450.00")) },
        { "发票2.pdf",
            pdf::all_electronic_einvoice(einvoice("25312000000200000002", "2025年09月07日", "杭州湖滨酒店有限公司",
                "*住宿服务*住宿费", "584.91", "35.09", "620.00")) },
    });
    dovecot.add_message(mail("酒店发票两张", "Sun, 07 Sep 2025 09:00:00 +0800",
                            { mf::text_part("两张住宿发票见压缩包。"), mf::attachment("hotel_invoices.zip", "application/zip", zip) }),
        utc(2025, 9, 7, 1));
    // Invoice and itinerary carry the same amount, 35.50, and expected_files wants them under
    // matching names that differ only in 发票 and 行程单.
    dovecot.add_message(mail("滴滴出行电子发票及行程报销单", "Tue, 09 Sep 2025 20:00:00 +0800",
                            { mf::text_part("感谢您使用滴滴出行。"),
                                pdf_attachment("滴滴电子发票.pdf", pdf::didi_invoice(PURCHASER, "35.50")),
                                pdf_attachment("滴滴出行行程报销单.pdf", pdf::didi_itinerary("35.50", "2025-09-04")) },
                            "滴滴出行 <invoice@didiglobal.example>"),
        utc(2025, 9, 9, 12));
    // Invoice and folio agree on the amount, 688.00, and on the day, 10 September. They are
    // expected as a pair under one serial, 住宿-01.
    dovecot.add_message(mail("住宿发票及水单", "Wed, 10 Sep 2025 10:00:00 +0800",
                            { mf::text_part("附件为住宿发票及账单。"),
                                pdf_attachment("住宿发票.pdf",
                                    pdf::all_electronic_einvoice(einvoice("25312000000400000004", "2025年09月10日",
                                        "上海静安香格里拉大酒店有限公司", "*住宿服务*住宿费", "649.06", "38.94", "688.00"))),
                                pdf_attachment("酒店水单.pdf",
                                    pdf::chinese_hotel_folio("上海静安香格里拉大酒店", "张伟", "688.00", "2025-09-10")) }),
        utc(2025, 9, 10, 2));
    dovecot.add_message(mail("扫描件发票", "Fri, 12 Sep 2025 15:00:00 +0800",
                            { mf::text_part("发票扫描件请查收。"),
                                pdf_attachment("scan_20250912.pdf",
                                    pdf::scanned_pdf(pdf::all_electronic_einvoice(einvoice("25312000000555000111",
                                        "2025年09月12日", "上海晨光文具有限公司", "*办公用品*打印纸", "106.19", "13.81",
                                        "120.00")))) }),
        utc(2025, 9, 12, 7));
    // No expected file belongs to this mail, so anything filed from it makes the comparison of
    // filed and expected names fail.
    dovecot.add_message(mail("【会员日】全场五折，仅限今日", "Sat, 13 Sep 2025 08:00:00 +0800",
                            { mf::text_part("亲爱的会员，今日全场五折，欢迎选购。退订请回复 TD。"),
                                mf::inline_image("pixel.gif", "image/gif", mf::tracking_gif(), "pixel@shop") },
                            "商城 <promo@shop.example>"),
        utc(2025, 9, 13, 0));
    // Index 0 is dated 1 September and index 19 is dated 20 September, so every meal lies inside
    // the run's range of 1 to 30 September. More than 30 marks would give invalid dates.
    for (size_t i = 0; i < std::size(MEAL_MARKS); ++i) {
        int day = static_cast<int>(i) + 1;
        long total = meal_total_cents(i);
        // Takes 6% tax out of the total, rounded to the nearest cent; 53 is half of the divisor
        // 106. For 10000 cents, 1000053 / 106 gives 9434, so net is 94.34 and tax 5.66. Tax is
        // passed on as total minus net, so the parts add up exactly.
        long net = (total * 100 + 53) / 106;
        // Sixteen digits, the day and two zeros make a 20-digit number like those of the other
        // invoices. Day 1 gives 25312000000610000100, and the day keeps the numbers distinct.
        std::string number = "2531200000061000" + two_digits(day) + "00";
        std::string when = "2025年09月" + two_digits(day) + "日";
        // The header leaves out the weekday, which the mail date format allows, so none has to be
        // worked out for each day.
        dovecot.add_message(mail("电子发票 " + number, two_digits(day) + " Sep 2025 19:00:00 +0800",
                                { mf::text_part("您好，您的电子发票已开具。"),
                                    pdf_attachment("dzfp_" + number + ".pdf",
                                        pdf::all_electronic_einvoice(einvoice(number, when, meal_seller(i), "*餐饮服务*餐费",
                                            cents_text(net), cents_text(total - net), cents_text(total)))) }),
            utc(2025, 9, static_cast<unsigned>(day), 11));
    }
}

// The whole result of a finished run: eight fixed names and one for each mark in MEAL_MARKS, as
// paths relative to the save folder in the form files_below returns. A new invoice in seed_mailbox
// needs its name here.
std::set<std::string> expected_files()
{
    std::set<std::string> out {
        "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
        "住宿发票/20250906_住宿发票_450.00_杭州西溪宾馆有限公司.pdf",
        "住宿发票/20250907_住宿发票_620.00_杭州湖滨酒店有限公司.pdf",
        "打车/0905-滴滴-01-发票_35.50元.pdf",
        "打车/0905-滴滴-01-行程单_35.50元.pdf",
        "住宿发票/20250910-住宿-01-发票_688.00元.pdf",
        "住宿发票/20250910-住宿-01-水单_688.00元.pdf",
        "其他/20250912_其他_120.00_上海晨光文具有限公司.pdf",
    };
    // Index 1, for example, gives 餐饮/20250902_餐饮_101.37_杭州乙记餐饮有限公司.pdf.
    for (size_t i = 0; i < std::size(MEAL_MARKS); ++i)
        out.insert("餐饮/202509" + two_digits(static_cast<int>(i) + 1) + "_餐饮_" + cents_text(meal_total_cents(i)) + "_"
            + meal_seller(i) + ".pdf");
    return out;
}

// Regular files below `root` as relative paths; hidden folders skipped unless asked.
std::set<std::string> files_below(fs::path const& root, bool hidden_too = false)
{
    std::set<std::string> out;
    std::error_code ec;
    // A folder that does not exist yet counts as empty. The kill points start polling before the
    // program has created its folders, so this is an ordinary case.
    if (!fs::is_directory(root, ec))
        return out;
    // The error-code overloads matter because a running program may remove a folder during the
    // walk. An error then ends the walk with what was found so far instead of throwing, and a
    // polling caller simply looks again.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        // The skip applies to folders alone. A file whose name starts with a dot is still
        // returned, so a stray one in the save folder shows up in the final comparison.
        if (!hidden_too && it->is_directory(ec) && name.starts_with(".")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec))
            out.insert(it->path().lexically_relative(root).string());
    }
    return out;
}

// A file being written: the placement's and the atomic writers' temporary siblings.
bool is_temporary_sibling(std::string const& name)
{
    // Matches a name followed by a dot, twelve lowercase hex digits and .tmp, such as
    // user_settings.json.0123456789ab.tmp. The prefix test above all needs a bare file name, so
    // callers strip the folders first.
    static std::regex const atomic_tmp(R"(.*\.[0-9a-f]{12}\.tmp$)");
    return name.ends_with(".part") || name.starts_with(".tallywick-") || std::regex_match(name, atomic_tmp);
}

std::string listing(std::set<std::string> const& files)
{
    std::string out;
    for (auto const& file : files)
        out += "  " + file + "\n";
    return out;
}

// One program's folders, all inside one case folder, and its environment.
struct ProgramHome {
    // Must stay the first member: the paths below are default initialisers built from it, and
    // members are initialised in the order they are declared. Callers give the root alone.
    fs::path root;
    fs::path home = root / "home";
    fs::path roaming = root / "appdata" / "roaming"; // APPDATA
    fs::path local = root / "appdata" / "local";     // LOCALAPPDATA
    fs::path tmp = root / "tmp";                     // TMPDIR
    fs::path xdg = root / "xdg";
    // environment() does not create this folder, so it may be absent while the first run is being
    // watched. The non-ASCII name also takes such a path through the settings and the run.
    fs::path save = root / "发票输出";

    // Creates the folders before handing out their paths. Calling it again for the restart is
    // harmless, as create_directories accepts existing folders, and the second program gets the
    // same places and so finds what the killed one left.
    std::vector<std::pair<std::string, std::string>> environment(fs::path const& bundle, std::string const& bus) const
    {
        for (auto const& dir : { home, roaming, local, tmp, xdg / "config", xdg / "cache", xdg / "data", xdg / "state",
                 xdg / "runtime" })
            fs::create_directories(dir);
        // The XDG rules ask for a runtime folder that its owner alone can access, so the
        // permissions are replaced, not added to.
        fs::permissions(xdg / "runtime", fs::perms::owner_all);
        return { { "SSL_CERT_FILE", bundle.string() }, { "DBUS_SESSION_BUS_ADDRESS", bus }, { "APPDATA", roaming.string() },
            { "LOCALAPPDATA", local.string() }, { "TMPDIR", tmp.string() },
            { "XDG_CONFIG_HOME", (xdg / "config").string() }, { "XDG_CACHE_HOME", (xdg / "cache").string() },
            { "XDG_DATA_HOME", (xdg / "data").string() }, { "XDG_STATE_HOME", (xdg / "state").string() },
            { "XDG_RUNTIME_DIR", (xdg / "runtime").string() } };
    }

    fs::path settings_dir() const { return roaming / "Tallywick"; }
    fs::path runtime_dir() const { return local / "Tallywick"; }
    // The save folder's state folder: the one folder below state/output_scoped.
    std::optional<fs::path> state_dir() const
    {
        // Gives nothing when the kill came before the folder existed. The order of directory
        // entries is unspecified, so the answer is definite only while there is a single folder
        // here, which holds because each case uses one save folder.
        std::error_code ec;
        fs::path scoped = settings_dir() / "state" / "output_scoped";
        if (!fs::is_directory(scoped, ec))
            return std::nullopt;
        for (auto const& entry : fs::directory_iterator(scoped, ec))
            if (entry.is_directory())
                return entry.path();
        return std::nullopt;
    }
};

// Where the program writes by design, below a case folder. A path is in place when it
// lies inside one of these (or is a folder on the way to one).
struct WritePlace {
    char const* what;
    std::function<bool(fs::path const& relative)> holds;
};

// Compares whole path components, not text, so "a/bc" is not under "a/b". A folder counts as under
// itself, which lets the write places cover their own top folder. Nothing is resolved on disk.
bool under(fs::path const& path, fs::path const& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f)
            return false;
    return true;
}

// Paths are made relative to the case folder once, here. The lambdas capture them by value because
// they are called after this function has returned.
std::vector<WritePlace> write_places(ProgramHome const& h)
{
    auto rel = [&](fs::path const& p) { return fs::relative(p, h.root); };
    fs::path save = rel(h.save), settings = rel(h.settings_dir()), runtime = rel(h.runtime_dir()), tmp = rel(h.tmp);
    return {
        { "the save folder", [=](fs::path const& p) { return under(p, save); } },
        { "the settings file", [=](fs::path const& p) { return p.parent_path() == settings && p.filename() == "user_settings.json"; } },
        { "the state folder (settings folder/state/output_scoped/<digest>)",
            [=](fs::path const& p) { return under(p, settings / "state" / "output_scoped"); } },
        { "the runtime-diagnostics folder", [=](fs::path const& p) { return under(p, runtime / "diagnostics"); } },
        { "the runs' temporary folders", [=](fs::path const& p) { return under(p, runtime / "temp"); } },
        { "the runs' staging folders", [=](fs::path const& p) { return under(p, runtime / "staging"); } },
        // The link-recovery worker's: "tallywick-url-*" in the system's temporary folder.
        { "the worker's job folders", [=](fs::path const& p) {
             // Picks the component right after the temporary folder: for tmp/tallywick-url-ab/x
             // that is tallywick-url-ab. The two tests before it guarantee that such a component
             // exists, so their order must stay. Other entries in the temporary folder are not in
             // place.
             return under(p, tmp) && p != tmp && std::next(p.begin(), std::distance(tmp.begin(), tmp.end()))->string().starts_with("tallywick-url-");
         } },
    };
}

// Everything below the case folder lies in a write place; the folders the test made
// for the program's environment may stand empty.
void expect_only_write_places(ProgramHome const& h)
{
    // Needs the program to have stopped, because this walk uses the throwing overloads and a
    // folder that vanished midway would end the test with an exception.
    auto places = write_places(h);
    // These are the folders that ProgramHome::environment creates, with their parents. A folder
    // added there has to be added here too, or it is reported as misplaced.
    std::set<fs::path> made { "home", "appdata", "appdata/roaming", "appdata/local", "tmp", "xdg", "xdg/config", "xdg/cache",
        "xdg/data", "xdg/state", "xdg/runtime" };
    std::vector<size_t> counts(places.size(), 0);
    for (auto it = fs::recursive_directory_iterator(h.root); it != fs::recursive_directory_iterator(); ++it) {
        fs::path relative = fs::relative(it->path(), h.root);
        bool placed = false;
        for (size_t i = 0; i < places.size() && !placed; ++i) {
            // The loop stops at the first match, so a file is counted for one place even if
            // several would hold it. Folders are placed but not counted.
            placed = places[i].holds(relative);
            counts[i] += placed && !it->is_directory() ? 1 : 0;
        }
        if (placed)
            continue;
        // is_directory follows links, so a link to a folder has to be ruled out separately;
        // outside the write places it is then reported like a file.
        if (it->is_directory() && !it->is_symlink()) {
            // A folder on the way to a place (or one the test made) holds nothing itself.
            bool on_the_way = made.contains(relative);
            // The parents of the write places are allowed as folders only. A file lying directly
            // in one of them, other than user_settings.json, still reaches the failure below.
            for (fs::path const& way : { fs::relative(h.settings_dir(), h.root), fs::relative(h.runtime_dir(), h.root),
                     fs::relative(h.settings_dir() / "state", h.root) })
                on_the_way = on_the_way || relative == way;
            EXPECT_TRUE(on_the_way) << "a folder outside the program's write places: " << relative;
            continue;
        }
        ADD_FAILURE() << "written outside the program's write places: " << relative;
    }
    std::string tally;
    for (size_t i = 0; i < places.size(); ++i)
        tally += std::string(i ? ", " : "") + places[i].what + ": " + std::to_string(counts[i]);
    std::cout << "  files left in each write place: " << tally << std::endl;
}

class KillAnywhere : public ::testing::Test {
protected:
    TempDir root;
    std::unique_ptr<DovecotFixture> dovecot;
    std::unique_ptr<ModelServiceStandIn> model;
    fs::path program_path = fs::path(TW_BINARY_DIR) / "bin" / "tallywick";
    fs::path bundle = root / "ca-bundle.pem";
    std::string bus;

    void SetUp() override
    {
        if (!DovecotFixture::available())
            GTEST_SKIP() << "dovecot is not installed";
        ASSERT_TRUE(fs::exists(program_path));
        // Comes before the address is read, so that the session bus variable is in place; each
        // started program is handed that address.
        test_support::shared_secret_service_session();
        char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(address, nullptr);
        bus = address;
        dovecot = std::make_unique<DovecotFixture>();
        // Seeded once, before the server starts. Every case reads the same mails, and only the
        // program's own folders differ between cases.
        seed_mailbox(*dovecot);
        dovecot->start();
        model = std::make_unique<ModelServiceStandIn>(API_KEY);
        answer_the_scan();
        // SSL_CERT_FILE names a single file, so the authorities of both servers are joined into
        // one. The newline keeps the PEM markers on lines of their own if the first file ends
        // without one. Both servers must exist by now to supply their files.
        core::write_file_atomic(bundle, core::read_file(dovecot->ca_file()) + "\n" + core::read_file(model->ca_file()));
    }

    // Sets the immediate answers for all three models. It runs again after the case with held
    // answers, where it replaces the holding defaults.
    void answer_the_scan()
    {
        for (char const* name : { "glm-4-flash", "glm-4.5v" })
            model->set_default(name, ModelServiceStandIn::chat(SCAN_FIELDS));
        model->set_default("glm-ocr", ModelServiceStandIn::ocr(SCAN_OCR));
    }

    // Called for both starts of a case with the same ProgramHome, so the restart sees the killed
    // program's folders and settings.
    std::unique_ptr<ServedProgram> start_program(ProgramHome const& h)
    {
        auto program = std::make_unique<ServedProgram>(program_path, h.home, h.environment(bundle, bus));
        return program;
    }

    // As the page: save the settings, then start the September run.
    void start_run(ServedProgram& program, ProgramHome const& h)
    {
        // Port and API base are known only once the two servers run, which is why the settings are
        // built here for each start.
        Json settings { { "imap_host", "127.0.0.1" }, { "imap_port", dovecot->port() },
            { "glm_api_base", model->api_base() }, { "company", "岚澈" }, { "remember_settings", true },
            { "save_path", h.save.string() } };
        auto saved = program.call("save_user_settings", Json::array({ settings }));
        ASSERT_EQ(saved.body.value("success", false), true) << saved.body.dump();
        // The arguments are positional: the save folder must equal the one in the settings, and
        // the two dates take in every seeded mail.
        auto started = program.call("start_processing", Json::array({ "", h.save.string(), "2025-09-01", "2025-09-30",
                                                            dovecot->user(), dovecot->password(), API_KEY }));
        ASSERT_EQ(started.body.value("message", ""), "任务已启动") << started.body.dump() << program.output();
    }

    // Returns the last progress answer even when the four minutes run out. The caller therefore
    // has to check run_state, and a run that hangs shows up there as something other than
    // "completed".
    Json run_to_end(ServedProgram& program)
    {
        Json last;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (std::chrono::steady_clock::now() < deadline) {
            last = program.call("get_progress").body;
            std::string state = last.value("run_state", "");
            if (state == "completed" || state == "failed")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }
};

// What the test sees of a running program while it waits for a kill point.
struct Observation {
    ServedProgram* program;
    ProgramHome const* home;
    ModelServiceStandIn* model;
    std::string status;   // the last status text
    std::string run_state;
    std::set<std::string> logs;

    void poll_progress()
    {
        Json progress = program->call("get_progress").body;
        if (!progress.is_object())
            return;
        // The old value serves as the default, so an answer without the field keeps the last known
        // status. That is the status landing() reports once the program can no longer be asked.
        status = progress.value("status_text", status);
        run_state = progress.value("run_state", run_state);
        if (progress.contains("logs") && progress["logs"].is_array())
            for (auto const& entry : progress["logs"])
                if (entry.is_object())
                    logs.insert(entry.value("msg", ""));
    }
    bool logged(std::string const& text) const
    {
        for (auto const& line : logs)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Takes only files inside a subfolder whose path does not start with an underscore, so
    // processed_records.json at the top of the save folder does not pass for a filed invoice.
    std::set<std::string> filed() const
    {
        std::set<std::string> out;
        for (auto const& file : files_below(home->save))
            if (file.find('/') != std::string::npos && !file.starts_with("_"))
                out.insert(file);
        return out;
    }
    // A mail's attachment written out by the harvest, in the run's staging folder.
    bool staging_holds_a_document() const
    {
        // Hidden folders are included, so a document is found whatever the run's staging folder is
        // called.
        for (auto const& file : files_below(home->runtime_dir() / "staging", true))
            if (file.ends_with(".pdf") || file.ends_with(".zip"))
                return true;
        return false;
    }
    // Adds up all three models, since it does not matter here which of them is asked first.
    int held() const { return model->held("glm-ocr") + model->held("glm-4-flash") + model->held("glm-4.5v"); }
};

struct KillPoint {
    char const* stage;
    char const* aim; // what the kill waits for
    bool hold_model; // the stand-in holds its answer for the scan
    // Called over and over until it gives true or time runs out. The observation is not const
    // because some points have to ask the program for progress themselves.
    std::function<bool(Observation&)> reached;
};

// Matches names like 0905-滴滴-01-发票_35.50元.pdf, while single invoices join their parts with
// underscores. Looking for serial 01 is enough because the mailbox holds one pair of each kind.
bool pair_named(std::string const& file) { return file.find("-01-") != std::string::npos; }

std::vector<KillPoint> const& kill_points()
{
    static std::vector<KillPoint> const points {
        { "scan", "the progress shows the scan", false,
            [](Observation& o) {
                // Polls on every call, because this point shows in the progress alone and not on
                // disk. The status has to equal the text exactly.
                o.poll_progress();
                return o.status == "正在扫描邮件...";
            } },
        { "harvesting", "the first attachment written to the run's staging folder", false,
            [](Observation& o) { return o.staging_holds_a_document(); } },
        { "extraction", "the model service holds its answer for the scan", true,
            [](Observation& o) { return o.held() > 0; } },
        { "archiving", "the first file in a typed folder", false,
            [](Observation& o) { return !o.filed().empty(); } },
        { "pairing", "the first pair-named file", false,
            [](Observation& o) {
                for (auto const& file : o.filed())
                    if (pair_named(file))
                        return true;
                return false;
            } },
    };
    return points;
}

// Where a kill landed, from what the killed program left behind.
std::string landing(Observation const& o, ProgramHome const& h)
{
    // Meant to run after the kill, when files no longer change, so that the counts fit together.
    auto filed = o.filed();
    size_t paired = 0;
    for (auto const& file : filed)
        paired += pair_named(file) ? 1 : 0;
    size_t temporaries = 0;
    for (auto const& file : files_below(h.save, true))
        temporaries += is_temporary_sibling(fs::path(file).filename().string()) ? 1 : 0;
    size_t records = 0;
    std::string run_state = "none";
    // A kill during the scan may come before any state folder exists; the summary then says zero
    // records and run state "none". A state file without a status gives "?".
    if (auto state = h.state_dir()) {
        records = files_below(*state / "filed_documents").size();
        std::error_code ec;
        if (fs::exists(*state / "run_state.json", ec))
            run_state = core::parse_json(core::read_file(*state / "run_state.json")).value("status", "?");
    }
    return "status \"" + o.status + "\"; " + std::to_string(filed.size()) + " files filed (" + std::to_string(paired)
        + " pair-named), " + std::to_string(temporaries) + " temporary siblings in the save folder, "
        + std::to_string(records) + " filed records in the state folder, run state " + run_state + ", "
        + std::to_string(files_below(h.runtime_dir() / "staging", true).size()) + " files in the staging folders";
}

TEST_F(KillAnywhere, AKilledRunMadeAgainFilesEveryInvoiceOnceAndWritesOnlyWhereItShould)
{
    auto const expected = expected_files();
    for (auto const& point : kill_points()) {
        SCOPED_TRACE(std::string("killed during ") + point.stage);
        ProgramHome h { root / (std::string("kill-") + point.stage) };
        if (point.hold_model) {
            // The holding answers must be in place before the program starts, or the scan could be
            // answered before the test begins to look.
            for (char const* name : { "glm-4-flash", "glm-4.5v" })
                model->set_default(name, ModelServiceStandIn::hold(ModelServiceStandIn::chat(SCAN_FIELDS)));
            model->set_default("glm-ocr", ModelServiceStandIn::hold(ModelServiceStandIn::ocr(SCAN_OCR)));
        }

        // 1. The run, killed at the point.
        auto program = start_program(h);
        ASSERT_TRUE(program->serving()) << program->output();
        start_run(*program, h);
        Observation seen { program.get(), &h, model.get(), {}, {}, {} };
        bool reached = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        // There is no sleep between turns, so the kill follows closely once the point is seen.
        // Turns 0, 50, 100 and so on also ask for progress; a run that has already ended leaves
        // the loop with reached still false.
        for (int turn = 0; std::chrono::steady_clock::now() < deadline; ++turn) {
            if (point.reached(seen)) {
                reached = true;
                break;
            }
            // The progress is asked now and then too, to see a run that ended early.
            if (turn % 50 == 0) {
                seen.poll_progress();
                if (seen.run_state == "completed" || seen.run_state == "failed")
                    break;
            }
        }
        program->kill_group();
        std::string landed = landing(seen, h);
        std::cout << "[kill during " << point.stage << "] aimed at " << point.aim << (reached ? "" : " (NOT REACHED)")
                  << "; landed: " << landed << std::endl;
        RecordProperty(std::string("landed_") + point.stage, landed);
        // An EXPECT, not an ASSERT, so a missed kill point is reported and the restart is still
        // exercised.
        EXPECT_TRUE(reached) << "the run ended before " << point.aim << ": " << landed << "\n" << program->output();
        if (point.hold_model) {
            // Held answers are released only after the kill, so the first run cannot get past the
            // scan. The immediate answers must be back before the restart, or the second run would
            // wait on the scan too.
            model->release_held();
            answer_the_scan();
        }

        // 2. Started again, the run made again.
        auto again = start_program(h);
        ASSERT_TRUE(again->serving()) << again->output();
        start_run(*again, h);
        Json last = run_to_end(*again);
        EXPECT_EQ(last.value("run_state", ""), "completed") << last.dump(1) << again->output();
        // Drops the program before its folders are inspected, so the checks below do not race with
        // its writes.
        again.reset();

        // Every invoice once, under its name: no second copy, nothing missing.
        std::set<std::string> filed;
        // The program's own processed_records.json is the one file left out. Any other extra path,
        // such as a second copy under a changed name, makes the sets differ.
        for (auto const& file : files_below(h.save))
            if (file != "processed_records.json")
                filed.insert(file);
        EXPECT_EQ(filed, expected) << "filed:\n" << listing(filed) << "after a kill that landed: " << landed;
        // Whole files, nothing half-written left anywhere the program keeps things.
        for (auto const& file : filed) {
            // A PDF cut short keeps its header but loses its end marker, so both are checked. The
            // marker is looked for in the last 1024 bytes, as other bytes may follow it: a
            // 3000-byte file is searched from 1976, one of 1024 or less from the start.
            std::string bytes = core::read_file(h.save / file);
            EXPECT_TRUE(bytes.starts_with("%PDF-") && bytes.find("%%EOF", bytes.size() > 1024 ? bytes.size() - 1024 : 0)
                    != std::string::npos)
                << file << " is not a whole PDF";
        }
        // This second pass also enters hidden folders, which the comparison of names skipped, and
        // covers the settings folder with the state below it.
        for (fs::path const& folder : { h.save, h.settings_dir() })
            for (auto const& file : files_below(folder, true))
                EXPECT_FALSE(is_temporary_sibling(fs::path(file).filename().string()))
                    << "half-written file left: " << (folder / file);
        expect_only_write_places(h);
    }
}

}
}
