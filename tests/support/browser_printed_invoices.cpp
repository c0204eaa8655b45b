/*
 * Builds invoice pages as HTML strings and turns them into PDFs by running headless Chromium once
 * for each page. html_invoices() supplies the pages, and print_to_pdf() writes each into the
 * target folder, starts the browser on it and waits with a time limit before going on to the next.
 * The HTML files and browser profiles are left in that folder beside the PDFs, so page names must
 * differ and the caller has to clean up the folder.
 */
#include "tests/support/browser_printed_invoices.h"

#include <fcntl.h>
#include <fstream>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. The child needs the variables to find its home
// folder and fonts.
extern char** environ;

namespace tallywick::test_support::browser_print {

namespace {

// Both variants share every amount and differ in two places: how the number block is marked up and
// in which order the parties appear in the DOM.
std::string einvoice_html(std::string const& seller, std::string const& number_block, bool seller_column_first)
{
    // A line break after each character makes the label read downwards in its narrow column, so
    // the text comes out one character per line.
    std::string purchaser_label = "<td class=v>购<br>买<br>方<br>信<br>息</td>";
    std::string purchaser_cell = "<td>名称：上海岚澈投资有限公司<br>统一社会信用代码/纳税人识别号：91310000MA1FL2XK3Q</td>";
    std::string seller_label = "<td class=v>销<br>售<br>方<br>信<br>息</td>";
    std::string seller_cell = "<td>名称：" + seller + "<br>统一社会信用代码/纳税人识别号：91330106MA2B0C1D2E</td>";
    // The seller's cells may come first in the markup and still be drawn on the right.
    std::string parties = seller_column_first
        ? "<table style='direction:rtl'><tr>" + seller_cell + seller_label + purchaser_cell + purchaser_label + "</tr></table>"
        : "<table><tr>" + purchaser_label + purchaser_cell + seller_label + seller_cell + "</tr></table>";
    // Cells set direction:ltr again because the seller-first table runs right to left: that should
    // reverse the columns, not the text inside them. The amounts agree with each other: 83.02 plus
    // 4.98 tax gives 88.00.
    return R"(<!doctype html><html><head><meta charset="utf-8"><style>
body{font-family:"Noto Serif CJK SC","Noto Sans CJK SC",serif;font-size:12px;margin:24px}
table{border-collapse:collapse;width:100%} td{border:1px solid #a33;padding:4px;direction:ltr}
td.v{width:14px;text-align:center} h2{text-align:center;color:#a33} .r{text-align:right}
</style></head><body><h2>电子发票（普通发票）</h2>)"
        + number_block + parties + R"(<table>
<tr><td>项目名称</td><td>规格型号</td><td>单位</td><td>数量</td><td>单价</td><td>金额</td><td>税率/征收率</td><td>税额</td></tr>
<tr><td>*餐饮服务*餐费</td><td></td><td>次</td><td>1</td><td>83.02</td><td>83.02</td><td>6%</td><td>4.98</td></tr>
<tr><td>合 计</td><td></td><td></td><td></td><td></td><td class=r>¥83.02</td><td></td><td class=r>¥4.98</td></tr>
<tr><td colspan=4>价税合计（大写） 捌拾捌圆整</td><td colspan=4>（小写）¥88.00</td></tr>
<tr><td>备注</td><td colspan=7></td></tr></table><p>开票人：王芳</p></body></html>)";
}

}

std::vector<HtmlInvoice> html_invoices()
{
    // Label and value in one run of text. The split form below puts them in separate spans with a
    // gap, so a reader has to pair them up itself.
    std::string labelled = "<div class=r>发票号码：25312000000123456789<br>开票日期：2025年09月05日</div>";
    std::string split = "<div class=r><span>发票号码：</span><span style='margin-left:40px'>25312000000123456789</span><br>"
                        "<span>开票日期：</span><span style='margin-left:40px'>2025年09月05日</span></div>";
    return {
        { "browser_einvoice", einvoice_html("杭州西湖食府餐饮管理有限公司", labelled, false) },
        { "browser_einvoice_seller_first", einvoice_html("杭州西湖食府餐饮管理有限公司", split, true) },
        { "browser_itinerary", R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="font-family:serif">
<h2>高德地图 打车行程单</h2><p>申请日期：2025-09-10</p><p>行程时间：2025-09-03 至 2025-09-03</p>
<p>共1笔行程，合计 <b>12.5</b> 元</p><table><tr><td>1</td><td>快车</td><td>2025-09-03 08:12</td><td>虹桥火车站</td><td>12.5</td></tr></table></body></html>)" },
        { "browser_folio", R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="font-family:serif">
<h2>杭州西湖国际酒店</h2><h3>宾客账单</h3><p>客人姓名：张伟　房号：1208</p><p>入住日期：2025-09-01　离店日期：2025-09-03</p>
<p>付款合计 1288.00</p><p>打印日期：2025-09-03</p></body></html>)" },
    };
}

std::vector<std::filesystem::path> print_to_pdf(std::vector<HtmlInvoice> const& pages, std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> out;
    for (HtmlInvoice const& page : pages) {
        auto html = folder / (page.name + ".html");
        auto pdf = folder / (page.name + ".pdf");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the browser opens it.
        std::ofstream(html) << page.html;
        // A profile of its own keeps each run apart from a browser that is already open and from
        // the pages printed before.
        std::string profile = "--user-data-dir=" + (folder / ("profile-" + page.name)).string();
        std::string target = "--print-to-pdf=" + pdf.string();
        std::string url = "file://" + html.string();
        std::vector<std::string> args { "chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-pdf-header-footer",
            "--proxy-server=127.0.0.1:9", profile, target, url };
        // Chromium refuses to start as root with its sandbox on. The option goes in at position 1
        // because position 0 is the program name.
        if (geteuid() == 0)
            args.insert(args.begin() + 1, "--no-sandbox");
        // These pointers refer to the strings in args, so args must not change from here until the
        // process has been started.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // Looks the program up in PATH and returns the error number directly instead of setting
        // errno.
        int rc = posix_spawnp(&pid, "chromium", &actions, nullptr, argv.data(), environ);
        // Released before the result is checked, so the failure path does not leak it.
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("chromium cannot be started");
        int status = 0;
        // With WNOHANG the call returns 0 as long as the child is running, so this polls every 50
        // ms; 1200 rounds make 60 seconds.
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited > 1200) { // a minute
                kill(pid, SIGKILL);
                // Collects the killed child, which would otherwise stay behind as a zombie.
                waitpid(pid, &status, 0);
                throw std::runtime_error("chromium did not finish printing");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!std::filesystem::exists(pdf))
            throw std::runtime_error("chromium printed nothing for " + page.name);
        // Paths are added in page order, so callers can match them to the pages by index.
        out.push_back(pdf);
    }
    return out;
}

}
