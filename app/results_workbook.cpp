/*
 * Exports the run's filed and held entries as an xlsx file that appears under its final name only
 * once it is complete. All three sheets are written through small helpers that clean the text and
 * turn library error codes into exceptions. The workbook is built under a temporary name, closed,
 * and then renamed to the first free export name. Two scope guards cover failures: one closes the
 * library's handle, the other deletes the temporary file, and they must unwind in that order.
 */
#include "app/results_workbook.h"

#include "app/run_results.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "extract/file_placement.h"

#include <charconv>
#include <ctime>
#include <xlsxwriter.h>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view SUMMARY_SHEET = "分类汇总";
constexpr std::string_view FILED_SHEET = "成功明细";
constexpr std::string_view HELD_SHEET = "异常记录";
constexpr std::string_view NO_FILED_ROW = "暂无成功记录";

constexpr char const* SUMMARY_HEADER[] = { "发票分类", "数量", "金额合计" };
constexpr char const* FILED_HEADER[] = { "日期", "金额", "销售方", "分类", "文件路径" };
// Keys and headings are matched by position, so a change to one array needs the same change in the
// other.
constexpr char const* FILED_KEYS[] = { "date", "amount", "merchant", "category", "path" };
constexpr char const* HELD_HEADER[] = { "分组", "状态", "原因", "日期", "金额", "销售方", "文件名", "文件路径" };
// The first column is the group's label; these follow it.
constexpr char const* HELD_KEYS[] = { "status", "reason", "date", "amount", "merchant", "name", "path" };

// How many "_n" names are tried before the export gives up.
constexpr int MAX_NAME_ATTEMPTS = 1000;

// Text as a cell may hold it: valid UTF-8, no control characters other than tab and
// line breaks (XML cannot carry them), at most MAX_CELL_TEXT_BYTES.
std::string cell_text(std::string_view raw)
{
    std::string valid = core::sanitize_utf8(raw);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        // The cast matters where char is signed: bytes of multi-byte characters would be negative,
        // fall below 0x20 and be dropped, losing all Chinese text.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        if (byte == 0x7f)
            continue;
        out += c;
    }
    // The cap counts bytes, and UTF-8 never has fewer bytes than characters, so the result also
    // stays within the spreadsheet limit of 32767 characters per cell.
    if (out.size() > MAX_CELL_TEXT_BYTES) {
        size_t cut = MAX_CELL_TEXT_BYTES;
        // Steps back while the first byte to be dropped is a continuation byte. If a three-byte
        // character starts at 32766, byte 32767 is a continuation, so cut becomes 32766 and the
        // whole character goes. Indexing at cut is in range because the text is longer than the
        // cap.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// The library keeps the workbook open until it is closed; a failure before that
// closes it without keeping what was written.
class Workbook {
public:
    explicit Workbook(fs::path const& path)
    {
        lxw_workbook_options options {};
        options.constant_memory = LXW_FALSE;
        options.tmpdir = nullptr;
        options.use_zip64 = LXW_FALSE;
        m_book = workbook_new_opt(path.c_str(), &options);
        if (!m_book)
            throw WorkbookWriteError("cannot create workbook " + path.string());
    }
    // Reached with an open book only when something threw before close. The result of this close
    // is ignored, as the file is about to be deleted.
    ~Workbook()
    {
        if (m_book)
            workbook_close(m_book);
    }
    Workbook(Workbook const&) = delete;
    Workbook& operator=(Workbook const&) = delete;

    lxw_worksheet* add_sheet(std::string_view name)
    {
        lxw_worksheet* sheet = workbook_add_worksheet(m_book, std::string(name).c_str());
        if (!sheet)
            throw WorkbookWriteError("cannot add sheet");
        return sheet;
    }

    void close()
    {
        lxw_error error = workbook_close(m_book);
        // workbook_close frees the workbook even when it reports an error, so the pointer is
        // cleared before the throw; otherwise the destructor would free it twice.
        m_book = nullptr;
        if (error != LXW_NO_ERROR)
            throw WorkbookWriteError(std::string("cannot write workbook: ") + lxw_strerror(error));
    }

private:
    lxw_workbook* m_book { nullptr };
};

void check(lxw_error error, char const* what)
{
    if (error != LXW_NO_ERROR)
        throw WorkbookWriteError(std::string(what) + ": " + lxw_strerror(error));
}

// Always a string cell: a text that starts with "=" stays that text.
void put_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text)
{
    // Tested after cleaning, so a text made only of control characters also leaves the cell empty.
    std::string value = cell_text(text);
    if (value.empty())
        return; // a missing field is an empty cell
    check(worksheet_write_string(sheet, row, col, value.c_str(), nullptr), "cannot write a text cell");
}

void put_number(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, double value)
{
    check(worksheet_write_number(sheet, row, col, value, nullptr), "cannot write a number cell");
}

// The exact sum, rounded once, as the nearest double (from_chars ignores the locale).
double money_number(core::Decimal const& sum)
{
    // Half-even rounding sends ties to the even digit: 2.345 becomes 2.34 and 2.355 becomes 2.36.
    // Rounding happens in decimal, before the conversion to double could shift a tie.
    std::string text = sum.rounded(2, core::Rounding::HalfEven).to_string();
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Demanding that the whole text is consumed stops a partly parsed sum from being written as a
    // smaller, plausible amount.
    if (error != std::errc() || end != text.data() + text.size())
        throw WorkbookWriteError("money sum out of range: " + text);
    return value;
}

template<size_t N>
void put_header(lxw_worksheet* sheet, char const* const (&header)[N])
{
    for (size_t col = 0; col < N; ++col)
        put_text(sheet, 0, static_cast<lxw_col_t>(col), header[col]);
}

void write_summary(lxw_worksheet* sheet, Json const& filed)
{
    put_header(sheet, SUMMARY_HEADER);
    auto totals = category_totals(filed);
    // Without filed entries the sheet still gets one row, with a notice and numeric zeros, so its
    // two number columns keep their type.
    if (totals.empty()) {
        put_text(sheet, 1, 0, NO_FILED_ROW);
        put_number(sheet, 1, 1, 0);
        put_number(sheet, 1, 2, 0.0);
        return;
    }
    lxw_row_t row = 1;
    for (auto const& total : totals) {
        put_text(sheet, row, 0, total.category);
        put_number(sheet, row, 1, static_cast<double>(total.count));
        put_number(sheet, row, 2, money_number(total.total));
        ++row;
    }
}

void write_filed(lxw_worksheet* sheet, Json const& filed)
{
    put_header(sheet, FILED_HEADER);
    if (!filed.is_array())
        return;
    lxw_row_t row = 1;
    for (auto const& entry : filed) {
        // Skipped entries do not advance `row`, so the sheet has no blank lines in the middle.
        if (!entry.is_object())
            continue;
        for (size_t col = 0; col < std::size(FILED_KEYS); ++col)
            put_text(sheet, row, static_cast<lxw_col_t>(col), entry_text(entry, FILED_KEYS[col]));
        ++row;
    }
}

void write_held(lxw_worksheet* sheet, Json const& groups)
{
    put_header(sheet, HELD_HEADER);
    if (!groups.is_array())
        return;
    // The row counter runs on across groups, and each row repeats its group's label, so the sheet
    // can be filtered or sorted as one table. A group without an item array adds nothing.
    lxw_row_t row = 1;
    for (auto const& group : groups) {
        std::string label = core::json_string(group, "label");
        Json const* items = core::json_member(group, "items");
        if (!items || !items->is_array())
            continue;
        for (auto const& entry : *items) {
            put_text(sheet, row, 0, label);
            // Column 0 holds the label, so key i goes to column i + 1: seven keys fill columns 1
            // to 7 under the eight headings.
            for (size_t col = 0; col < std::size(HELD_KEYS); ++col)
                put_text(sheet, row, static_cast<lxw_col_t>(col + 1), entry_text(entry, HELD_KEYS[col]));
            ++row;
        }
    }
}

struct RemovedUnlessKept {
    fs::path path;
    ~RemovedUnlessKept()
    {
        // An empty path means the file was handed over. Removal errors are swallowed because this
        // may run while another exception is unwinding.
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

}

std::string results_workbook_stem(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char buffer[32];
    size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
    // The stamp has a resolution of one second, so two exports within the same second share a stem
    // and rely on the numbered names.
    return "结果明细_" + std::string(buffer, length);
}

fs::path write_results_workbook(fs::path const& folder, std::string const& stem, Json const& filed_entries,
    Json const& grouped_errors)
{
    fs::create_directories(folder);
    // A hidden sibling in the same folder, so the final rename stays on one file system.
    RemovedUnlessKept temporary { folder / ("." + stem + "." + core::random_hex(6) + ".xlsx.tmp") };
    {
        Workbook book(temporary.path);
        write_summary(book.add_sheet(SUMMARY_SHEET), filed_entries);
        write_filed(book.add_sheet(FILED_SHEET), filed_entries);
        write_held(book.add_sheet(HELD_SHEET), grouped_errors);
        book.close();
    }
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS; ++attempt) {
        // Attempt 1 uses the plain name, attempt 2 gives stem_2.xlsx, and the last try is
        // stem_1000.xlsx. Testing and taking a name are one rename, so no separate existence check
        // can go stale.
        std::string name = attempt == 1 ? stem + ".xlsx" : stem + "_" + std::to_string(attempt) + ".xlsx";
        fs::path target = folder / name;
        if (extract::rename_without_replacing(temporary.path, target)) {
            temporary.path.clear();
            return target;
        }
    }
    throw WorkbookWriteError("every export name for " + stem + " is taken");
}

}
