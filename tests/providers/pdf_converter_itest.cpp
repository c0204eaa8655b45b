// The converter's generic road against real Chromium and a loopback HTTPS platform
// ("shop.test"), reachable only through the test's resolver and classifier.
#include "providers/pdf_converter.h"

#include "core/atomic_file.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallywick::providers {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::LoopbackHttpServer;
using test_support::TempDir;

// Lets the loopback server pass for a public host, since the converter's checks would otherwise
// turn its address away. Other addresses keep the normal rule, so the tests open nothing more than
// they need.
struct LoopbackIsPublic : net::AddressClassifier {
    bool is_public_unicast(net::IpAddress const& address) const override
    {
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        // The net:: prefix is needed. Without it the name would find this member function, which
        // would call itself without end.
        return net::is_public_unicast(address);
    }
};

class PdfConverterTest : public ::testing::Test {
protected:
    PdfConverterTest()
    {
        // Proxy settings from the developer's shell or the build machine could send requests to a
        // proxy that knows nothing of shop.test.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
        m_shop = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Options { true, { "shop.test" } });
        // The handler keeps its own copy of html because it runs after this lambda's argument is
        // gone.
        auto page = [](std::string html) {
            return [html](httplib::Request const&, httplib::Response& response) {
                response.set_content(html, "text/html; charset=utf-8");
            };
        };
        m_shop->get("/invoice/1", page("<!doctype html><title>电子发票</title><h1>电子发票</h1><p>发票号码 1</p>"));
        m_shop->get("/fp/wall", page("<!doctype html><title>用户登录</title><p>请登录后查看发票</p>"));
        m_shop->get("/pdf/socket", page("<!doctype html><title>发票</title><p>发票</p>"
                                       "<script>new WebSocket('wss://shop.test/live')</script>"));
        m_shop->start();
    }

    // The URL policy and the transport each hold their own classifier, so both need the loopback
    // one. Call this only after the server has started, as it reads the server's port.
    PdfConverterOptions options()
    {
        PdfConverterOptions o;
        o.staging_dir = m_dir / "job";
        // Any other host throws, so a stray lookup fails at once and never reaches real DNS.
        auto resolve = [](std::string const& host, int) -> std::vector<std::string> {
            if (host == "shop.test")
                return { "127.0.0.1" };
            throw std::runtime_error("unknown test host");
        };
        o.policy.system_resolver = resolve;
        o.policy.public_resolver = resolve;
        o.policy.proxy = net::ProxySpecification::none();
        o.policy.allowed_host_ports = { { "shop.test", m_shop->port() } };
        o.policy.address_classifier = std::make_shared<LoopbackIsPublic>();
        // The transport needs the test server's own CA file to accept its certificate.
        o.transport.ca_file = m_shop->ca_file().string();
        o.transport.address_classifier = std::make_shared<LoopbackIsPublic>();
        return o;
    }

    std::string shop(std::string const& path) const { return m_shop->url("shop.test", path); }

    TempDir m_dir;
    std::unique_ptr<LoopbackHttpServer> m_shop;
};

TEST_F(PdfConverterTest, EachLinkGetsOneRecordInLinkOrder)
{
    PdfConverter converter(options());
    // The links stand in the text in a different order from the sorted one, so the test would
    // notice records returned in order of appearance.
    std::string text = "查看 " + shop("/invoice/1") + " 或 " + shop("/fp/wall") + " 和 " + shop("/pdf/socket");
    std::string subject = "发票/通知";
    auto records = converter.process_invoice_links(text, subject, "url_4", true);
    // This must be an ASSERT, because the lines below index three records.
    ASSERT_EQ(records.size(), 3u) << Json(records).dump(1);
    // The slash in the subject becomes an underscore, so a subject cannot add a directory level to
    // the path.
    fs::path mail_dir = m_dir / "job" / "url_4_发票_通知";

    // Sorted as text: /fp/wall, /invoice/1, /pdf/socket.
    EXPECT_EQ(records[0]["status"], "failed");
    EXPECT_EQ(records[0]["reason_code"], "URL_AUTH_WALL_DETECTED");
    EXPECT_EQ(records[0]["page_title"], "用户登录");
    // A failed link still reports the path its PDF would have had. File numbers follow the sorted
    // position, so the next link is web_invoice_2 although no first file exists.
    EXPECT_EQ(records[0]["pdf_path"], (mail_dir / "web_invoice_1.pdf").string());
    EXPECT_FALSE(fs::exists(mail_dir / "web_invoice_1.pdf"));

    EXPECT_EQ(records[1]["status"], "downloaded");
    EXPECT_EQ(records[1]["download_mode"], "page_pdf");
    EXPECT_EQ(records[1]["pdf_path"], (mail_dir / "web_invoice_2.pdf").string());
    EXPECT_EQ(core::read_file(mail_dir / "web_invoice_2.pdf").substr(0, 4), "%PDF");
    EXPECT_EQ(records[1]["resolved_url"], shop("/invoice/1"));
    EXPECT_TRUE(records[1]["timing_ms"].contains("total_ms"));

    // A page that opens a WebSocket is compromised: no PDF stays.
    EXPECT_EQ(records[2]["status"], "failed");
    EXPECT_EQ(records[2]["reason_code"], "URL_POLICY_REJECTED") << records[2];
    EXPECT_EQ(records[2]["message"], "browser WebSockets are blocked");
    EXPECT_FALSE(fs::exists(mail_dir / "web_invoice_3.pdf"));

    // The process log names the verdicts by their log-safe URL, never the subject.
    std::string log = core::read_file(m_dir / "job" / "process_log.txt");
    EXPECT_NE(log.find("[INFO] URL_AUTH_WALL_DETECTED: https://shop.test:" + std::to_string(m_shop->port()) + "/<redacted>\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("通知"), std::string::npos);
}

TEST_F(PdfConverterTest, PathModeKeepsOnlyDownloadsAndNoLinksMeansNothing)
{
    PdfConverter converter(options());
    // With false the result holds plain paths, and failed links leave no entry. The wall page
    // sorts first and uses up number 1, so the one path left ends in web_invoice_2.pdf.
    auto paths = converter.process_invoice_links("见 " + shop("/fp/wall") + " " + shop("/invoice/1"), "s", "url_1", false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].get<std::string>().ends_with("web_invoice_2.pdf")) << paths[0];
    EXPECT_TRUE(converter.process_invoice_links("nothing here", "s", "url_2", true).empty());
}

TEST_F(PdfConverterTest, ABaiwangRecordGoesToItsGroupRoadWhateverItsUrlLooksLike)
{
    PdfConverter converter(options());
    // The first test downloads this very URL as a page PDF, so only provider_family in the record
    // can cause the different outcome.
    Json info { { "provider_family", "baiwang" }, { "source_url", shop("/invoice/1") } };
    auto records = converter.process_invoice_links(shop("/invoice/1"), "s", "url_1", true, info);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "provider_recovery_failed");
    EXPECT_EQ(records[0]["reason_code"], PROVIDER_ROAD_UNAVAILABLE);
    EXPECT_EQ(records[0]["provider_family"], "baiwang");
    // No request reached the server, so the record was settled without trying the generic page
    // road.
    EXPECT_EQ(m_shop->request_count(), 0u);
    // In path mode the same failure gives an empty list, because there is no file to name.
    EXPECT_TRUE(converter.process_invoice_links(shop("/invoice/1"), "s", "url_1", false, info).empty());
}

}
}
