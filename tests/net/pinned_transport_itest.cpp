// The pinned transport against loopback HTTP and HTTPS servers and a loopback CONNECT
// proxy. Targets carry loopback addresses as their attested addresses; only an
// injected classifier lets those count as public, as the production one never does.

#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"

#include "tests/support/connect_proxy.h"
#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::net {
namespace {

using test_support::ConnectProxy;
using test_support::LoopbackHttpServer;
using test_support::TestCertificateAuthority;
using Strings = std::vector<std::string>;

struct LoopbackIsPublic : AddressClassifier {
    bool is_public_unicast(IpAddress const& address) const override
    {
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        // The parse result is dereferenced unchecked, which holds because the literal is a valid
        // address.
        if (address == *IpAddress::parse("::1"))
            return true;
        // The net:: qualifier is needed. Without it the name would find this member function
        // first, and the call would recurse without end.
        return net::is_public_unicast(address);
    }
};

// Fills in by hand what validation would otherwise produce, so nothing is resolved or checked
// here. The url, host and port are separate arguments, and the caller has to keep them in
// agreement.
ValidatedPublicUrl target_of(std::string url, std::string host, int port, Strings addresses,
    std::optional<ProxyEndpoint> proxy = std::nullopt)
{
    ValidatedPublicUrl target;
    target.url = std::move(url);
    target.host = std::move(host);
    target.port = port;
    // This copy must come before the move on the next line. Swapped, the resolved list would be
    // taken from a moved-from vector.
    target.resolved_addresses = addresses;
    target.public_addresses = std::move(addresses);
    target.proxy_endpoint = std::move(proxy);
    return target;
}

// The length is passed explicitly because the data contains NUL bytes. Built from the pointer
// alone, the string would end at the first one, after three bytes. Anyone changing the bytes has
// to change the 45 as well.
std::string const small_gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x28\x29\x4a\xcc\x2b\x2e\xc8"
                             "\x2f\x2a\x51\xc8\x18\xe5\x8f\xf2\x47\xf9\x23\x86\x0f\x00\x9d\x4e\x75\x95\x00\x04\x00\x00",
    45);

// 132 bytes that expand to 100000 zero bytes.
std::string zero_bomb()
{
    // The pieces add up to 25 + 96 + 11 = 132 bytes, the size the undecoded /bomb case expects.
    // Both literals hold NUL bytes, so their lengths are given explicitly.
    std::string bomb("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\xf5\x4f\x6d\x0d\x0f\xa0", 25);
    bomb.append(96, '\0');
    bomb.append("\x80\x57\x03\x7d\x95\x11\xd4\xa0\x86\x01\x00", 11);
    return bomb;
}

// This machine's own IPv4 addresses, read from its interfaces (no name lookup).
Strings interface_ipv4_addresses()
{
    // Returns an empty list when the interfaces can't be read, which the fallback test handles
    // like a machine without a private address. Loopback and public addresses are included too;
    // narrowing the list is left to eligible_direct_source_addresses.
    Strings out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto* item = list; item; item = item->ifa_next) {
        // An interface can be listed with no address, so the null check has to come before the
        // family is read.
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr, text, sizeof text);
        out.emplace_back(text);
    }
    // The list is released only after the loop, since the entries point into it. The returned
    // strings are copies and stay valid.
    freeifaddrs(list);
    return out;
}

// Shared setup for the transport tests. One certificate authority links the two halves: server()
// signs certificates with it and transport_options() makes the transport trust it. GoogleTest
// builds a new fixture object for each test, so every test gets its own authority.
class PinnedTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy settings inherited from the developer's shell could otherwise influence where
        // requests go. The variables are removed for the whole test process and are not put back
        // afterwards.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
    }

    // Routes every test server shares.
    void add_routes(LoopbackHttpServer& server, std::string name)
    {
        // The body reports three facts at once: which server answered, which Host header it
        // received and which source address the client used. The name is captured by value because
        // the handler runs long after add_routes has returned.
        server.get("/who", [name](httplib::Request const& request, httplib::Response& response) {
            response.set_header("X-Served-By", name);
            response.set_content(name + " " + request.get_header_value("Host") + " " + request.remote_addr, "text/plain");
        });
        // The optional prefix lets the same handler answer below /cookie, which the cookie test
        // needs to check path matching. The reply has both the raw target, where percent-encoding
        // can be inspected, and the decoded path. Header names become JSON keys exactly as
        // received, so tests must look them up in that spelling; if a name repeats, the last value
        // stays.
        server.get("(/cookie)?/echo.*", [](httplib::Request const& request, httplib::Response& response) {
            core::Json headers = core::Json::object();
            for (auto const& [key, value] : request.headers)
                headers[key] = value;
            response.set_content(core::Json { { "target", request.target }, { "path", request.path }, { "headers", headers } }.dump(),
                "application/json");
        });
        // A multipart request is reported through its parsed parts and the body is left empty.
        // Ordinary form fields of such a request appear among the parts as well, which is how the
        // upload test finds "kind".
        server.post("/echo", [](httplib::Request const& request, httplib::Response& response) {
            core::Json files = core::Json::object();
            for (auto const& [key, file] : request.files)
                files[key] = { { "filename", file.filename }, { "content", file.content }, { "type", file.content_type } };
            response.set_content(core::Json { { "method", request.method }, { "target", request.target },
                                                  { "type", request.get_header_value("Content-Type") },
                                                  { "body", request.files.empty() ? request.body : "" }, { "files", files } }
                                     .dump(),
                "application/json");
        });
        server.route("PUT", "/echo", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(request.method + ":" + request.body, "text/plain");
        });
        // The full content is known up front, so the response declares its Content-Length.
        // /sized/1001 thus lets a client refuse the response before reading the body, unlike the
        // /chunked route below.
        server.get("/sized/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/octet-stream");
        });
        // Sends the requested number of bytes without declaring a length, so a size limit can only
        // take effect while the body is being read.
        server.get("/chunked/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
            auto size = std::stoul(request.matches[1]);
            // The size is captured by value because the provider is called after this handler has
            // returned.
            response.set_chunked_content_provider("application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                // A piece has at most 1000 bytes. For /chunked/1001 the offsets run 0, 1000, 1001:
                // a piece of 1000, a piece of 1, then done(). The excess byte therefore arrives in
                // a chunk of its own, after the limit of 1000 has been reached exactly.
                std::string piece(std::min<size_t>(1000, size - offset), 'y');
                sink.write(piece.data(), piece.size());
                return true;
            });
        });
        server.get("/gzip", [](httplib::Request const&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            // A type cpp-httplib would not compress again on its own.
            response.set_content(small_gzip, "application/octet-stream");
        });
        server.get("/bomb", [](httplib::Request const&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(zero_bomb(), "application/octet-stream");
        });
        server.get("/cookie/set", [](httplib::Request const&, httplib::Response& response) {
            // The two cookies go out as separate header fields and differ in scope: sid applies to
            // the whole host, lang only below /cookie.
            response.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
            response.headers.emplace("Set-Cookie", "lang=zh; Path=/cookie");
            response.set_content("set", "text/plain");
        });
        server.get("/status/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("status", "text/plain");
        });
        server.get("/gbk", [](httplib::Request const&, httplib::Response& response) {
            response.set_content("\xb7\xa2\xc6\xb1", "text/plain; charset=GBK");
        });
        // No charset is declared and the lone 0xe9 byte is not valid UTF-8, so the client has to
        // choose a fallback encoding for the text.
        server.get("/latin", [](httplib::Request const&, httplib::Response& response) {
            response.set_content("caf\xe9", "text/html");
        });
    }

    // Returns a server that is already running and belongs to the caller. The routes are added
    // before start(), so a request can't arrive while they are still missing. The names go into
    // the certificate and matter only for HTTPS.
    std::unique_ptr<LoopbackHttpServer> server(bool https, std::string address, std::string name, Strings names = { "invoice.test" })
    {
        LoopbackHttpServer::Options options;
        options.https = https;
        options.bind_address = std::move(address);
        options.certificate_names = std::move(names);
        options.authority = m_authority;
        auto made = std::make_unique<LoopbackHttpServer>(std::move(options));
        add_routes(*made, std::move(name));
        made->start();
        return made;
    }

    // A second server on another loopback address with the same port as the first;
    // the pair is made again when another process holds that port there.
    std::pair<std::unique_ptr<LoopbackHttpServer>, std::unique_ptr<LoopbackHttpServer>> same_port_pair(
        std::string first_address, std::string first_name, std::string second_address, std::string second_name)
    {
        // The loop has no end condition; it is left by the return or by the rethrow. A failed
        // round destroys its first server at the end of the loop body, and the next round starts a
        // new one and takes the port from that.
        for (int attempt = 0;; ++attempt) {
            auto first = server(false, first_address, first_name);
            LoopbackHttpServer::Options options;
            options.bind_address = second_address;
            options.port = first->port();
            auto second = std::make_unique<LoopbackHttpServer>(options);
            add_routes(*second, second_name);
            try {
                second->start();
                return { std::move(first), std::move(second) };
            } catch (std::runtime_error const&) {
                // Attempts count from 0, so the error of the 21st failed round reaches the test
                // instead of the loop running forever.
                if (attempt == 20)
                    throw;
            }
        }
    }

    // Both settings are needed to reach the test servers: the CA file makes their certificates
    // verify, and the classifier lets their loopback addresses pass as attested.
    PinnedHttpTransportOptions transport_options()
    {
        PinnedHttpTransportOptions options;
        options.ca_file = m_authority->ca_file();
        options.address_classifier = std::make_shared<LoopbackIsPublic>();
        return options;
    }

    std::shared_ptr<TestCertificateAuthority> m_authority { std::make_shared<TestCertificateAuthority>() };
};

// Turns the outcome of an action into text, so a test can compare the exact reason in one
// expectation. An action that doesn't throw gives "no failure", which then shows up as a plain
// mismatch. Exceptions of other types are not caught and fail the test through GoogleTest.
std::string reason_of(std::function<void()> const& action)
{
    try {
        action();
    } catch (PublicUrlPolicyError const& error) {
        return error.reason();
    } catch (core::Failure const& error) {
        return error.text();
    }
    return "no failure";
}

TEST_F(PinnedTransportTest, ConnectsToTheAttestedAddressNotWhereTheNameResolves)
{
    // "localhost" resolves to 127.0.0.1, where a decoy listens on the same port.
    auto [pinned, decoy_server] = same_port_pair("127.0.0.2", "pinned", "127.0.0.1", "decoy");
    auto& decoy = *decoy_server;

    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    // The URL and host say "localhost" while the attested address is 127.0.0.2. A transport that
    // looked the name up again would reach the decoy.
    auto target = target_of(pinned->url("localhost", "/who"), "localhost", pinned->port(), { "127.0.0.2" });
    auto response = transport.request(session, target);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.content, "pinned localhost:" + std::to_string(pinned->port()) + " 127.0.0.1");
    // The response reports the URL the caller asked for, not one rewritten to the address; the
    // address appears only in the peer.
    EXPECT_EQ(response.url, target.url);
    EXPECT_EQ(response.peer.address, "127.0.0.2");
    EXPECT_EQ(response.peer.port, pinned->port());
    EXPECT_EQ(decoy.request_count(), 0u);
}

// The connection goes to an IP address while the certificate names invoice.test, so success shows
// that verification uses the host name. The two refused servers each break one condition: one has
// a trusted issuer but the wrong name, the other the right name but an unknown issuer.
TEST_F(PinnedTransportTest, TlsVerifiesTheOriginalHostName)
{
    auto good = server(true, "127.0.0.2", "tls");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    auto response = transport.request(session, target_of(good->url("invoice.test", "/who"), "invoice.test", good->port(), { "127.0.0.2" }));
    EXPECT_EQ(response.content, "tls invoice.test:" + std::to_string(good->port()) + " 127.0.0.1");

    auto other_name = server(true, "127.0.0.3", "other", { "other.test" });
    auto untrusted_authority = std::make_shared<TestCertificateAuthority>();
    // Designated initializers have to follow the order in which Options declares its members, so
    // new ones can't simply be added at the end.
    LoopbackHttpServer::Options untrusted_options { .https = true, .certificate_names = { "invoice.test" },
        .authority = untrusted_authority, .bind_address = "127.0.0.4" };
    LoopbackHttpServer untrusted(untrusted_options);
    add_routes(untrusted, "untrusted");
    untrusted.start();
    for (auto* refused : { other_name.get(), &untrusted }) {
        auto target = target_of(refused->url("invoice.test", "/who"), "invoice.test", refused->port(), { refused->bind_address() });
        EXPECT_EQ(reason_of([&] { transport.request(session, target); }), "pinned transport connection failed");
        // A count of zero shows that the handshake failed before the request, with its path and
        // headers, was sent.
        EXPECT_EQ(refused->request_count(), 0u);
    }
}

TEST_F(PinnedTransportTest, GetMovesToTheNextAddressButOtherMethodsNeverRetry)
{
    auto second = server(false, "127.0.0.2", "second");
    // Nothing listens on 127.0.0.3 at that port: the first address refuses.
    auto target = target_of(second->url("invoice.test", "/echo"), "invoice.test", second->port(), { "127.0.0.3", "127.0.0.2", "127.0.0.3" });
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    EXPECT_EQ(transport.request(session, target).status_code, 200);
    EXPECT_EQ(second->request_count(), 1u);

    // Repeating a request that changes something could apply it twice, so these methods stop at
    // the first address even though the second would answer. The lowercase "put" checks that the
    // rule doesn't depend on how the method is spelled.
    for (std::string method : { "POST", "put" }) {
        PinnedRequestOptions options;
        options.method = method;
        options.body = "side effect";
        EXPECT_EQ(reason_of([&] { transport.request(session, target, options); }), "pinned transport connection failed") << method;
    }
    EXPECT_EQ(second->request_count(), 1u);

    // With no attested address there is nothing to connect to, and the name is not resolved as a
    // substitute. The failure text is the same as for a refused connection.
    auto nowhere = target_of(second->url("invoice.test", "/echo"), "invoice.test", second->port(), {});
    EXPECT_EQ(reason_of([&] { transport.request(session, nowhere); }), "pinned transport connection failed");
    auto no_proxy_address = target_of(second->url("invoice.test", "/echo"), "invoice.test", second->port(), { "127.0.0.2" },
        ProxyEndpoint { "proxy.test", 3128, {}, "http" });
    // The proxy endpoint has no addresses, while the origin's own address is listed and listening.
    // The request still fails: a configured proxy that can't be reached is not silently bypassed.
    EXPECT_EQ(reason_of([&] { transport.request(session, no_proxy_address); }), "pinned transport connection failed");
    EXPECT_EQ(second->request_count(), 1u);
}

TEST_F(PinnedTransportTest, BodiesAreBoundedByDeclaredAndStreamedLength)
{
    auto [first, same_port] = same_port_pair("127.0.0.2", "first", "127.0.0.4", "same-port");
    auto spare = server(false, "127.0.0.3", "spare");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    struct Case {
        char const* path;
        bool decode;
        char const* outcome; // "ok" or the failure text
        size_t size;
    };
    // The limit used for these cases is 1000 bytes, and it is inclusive. It covers declared
    // lengths, streamed lengths and the size after decompression: /bomb sends 132 bytes but
    // expands to 100000, so it fails when decoded and passes when taken raw.
    Case const cases[] = {
        { "/sized/1000", true, "ok", 1000 },
        { "/sized/1001", true, "response exceeds configured size limit", 0 },
        { "/chunked/1000", true, "ok", 1000 },
        { "/chunked/1001", true, "response exceeds configured size limit", 0 },
        { "/chunked/50000", true, "response exceeds configured size limit", 0 },
        { "/bomb", true, "response exceeds configured size limit", 0 },
        { "/bomb", false, "ok", 132 },
    };
    {
        // The counterpart to the failing /bomb case: the same response is accepted once the limit
        // equals its expanded size of 100000.
        PinnedRequestOptions roomy;
        roomy.max_response_bytes = 100000;
        auto target = target_of(first->url("invoice.test", "/bomb"), "invoice.test", first->port(), { "127.0.0.2" });
        EXPECT_EQ(transport.request(session, target, roomy).content, std::string(100000, '\0')) << "exactly the limit passes";
    }
    for (auto const& c : cases) {
        // Same port on both addresses is not needed: the spare only proves no retry.
        auto target = target_of(first->url("invoice.test", c.path), "invoice.test", first->port(), { "127.0.0.2" });
        PinnedRequestOptions options;
        options.max_response_bytes = 1000;
        options.decode_content = c.decode;
        std::string outcome = "ok";
        size_t size = 0;
        // Only the size error is turned into an outcome. Any other exception leaves the test and
        // fails it, so a broken connection can't be mistaken for a refused body.
        try {
            size = transport.request(session, target, options).content.size();
        } catch (PinnedResponseTooLargeError const& error) {
            outcome = error.text();
        }
        EXPECT_EQ(outcome, c.outcome) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
    }

    // Too large is final: the next attested address is not asked.
    PinnedRequestOptions options;
    options.max_response_bytes = 10;
    auto two = target_of(first->url("invoice.test", "/sized/11"), "invoice.test", first->port(), { "127.0.0.2", "127.0.0.4" });
    EXPECT_THROW(transport.request(session, two, options), PinnedResponseTooLargeError);
    // This server listens on the same port as the first, so the second attested address was
    // reachable. Zero requests therefore means the transport chose not to ask it, not that it
    // couldn't.
    EXPECT_EQ(same_port->request_count(), 0u);
    EXPECT_EQ(spare->request_count(), 0u);

    // The limit is a signed value, so zero and negative numbers have to be rejected explicitly;
    // neither is taken to mean "no limit".
    for (std::int64_t bad : { std::int64_t(0), std::int64_t(-5) }) {
        options.max_response_bytes = bad;
        EXPECT_EQ(reason_of([&] { transport.request(session, two, options); }), "max_response_bytes must be a positive integer");
    }
}

TEST_F(PinnedTransportTest, ContentDecodingAndCharsets)
{
    auto origin = server(false, "127.0.0.2", "origin");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    // Captures the server by reference, so the helper is valid only as long as origin lives. Only
    // the path varies between targets.
    auto at = [&](std::string path) { return target_of(origin->url("invoice.test", path), "invoice.test", origin->port(), { "127.0.0.2" }); };

    auto decoded = transport.request(session, at("/gzip"));
    std::string expected;
    // 64 repetitions of a 16-byte phrase give 1024 bytes, the content small_gzip expands to.
    for (int i = 0; i < 64; ++i)
        expected += "hello transport ";
    EXPECT_EQ(decoded.content, expected);
    // Both headers described the 45 compressed bytes and would be wrong for the decoded content,
    // so they are removed. The raw request below keeps them. The mixed spellings also check that
    // header lookup ignores case.
    EXPECT_FALSE(decoded.headers.contains("Content-Encoding"));
    EXPECT_FALSE(decoded.headers.contains("content-length"));

    PinnedRequestOptions raw;
    raw.decode_content = false;
    auto compressed = transport.request(session, at("/gzip"), raw);
    EXPECT_EQ(compressed.content, small_gzip);
    EXPECT_EQ(compressed.headers.get("content-encoding"), "gzip");
    EXPECT_EQ(compressed.headers.get("Content-Length"), std::to_string(small_gzip.size()));

    EXPECT_EQ(transport.request(session, at("/gbk")).text(), "\xe5\x8f\x91\xe7\xa5\xa8"); // 发票
    // Without a declared charset the byte 0xe9 is read as Latin-1 and returned by text() in UTF-8
    // as 0xc3 0xa9.
    EXPECT_EQ(transport.request(session, at("/latin")).text(), "caf\xc3\xa9");
    auto json = transport.request(session, at("/echo"));
    EXPECT_EQ(json.json()["path"], "/echo");
}

// The connection counts tell the story. Two full reads share connection 1, and the first
// headers-only request uses it too but then drops it. The second headers-only request opens
// connection 2 and drops that, so the last full read needs connection 3. That makes five requests
// over three connections.
TEST_F(PinnedTransportTest, HeadersOnlyStillSendsAGetAndDropsTheConnection)
{
    auto origin = server(false, "127.0.0.2", "origin");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    auto target = target_of(origin->url("invoice.test", "/sized/100000"), "invoice.test", origin->port(), { "127.0.0.2" });

    transport.request(session, target);
    transport.request(session, target);
    EXPECT_EQ(origin->connection_count(), 1u) << "full reads keep the connection alive";

    PinnedRequestOptions headers_only;
    headers_only.read_body = false;
    headers_only.max_response_bytes = 10; // never applied: nothing is read
    auto response = transport.request(session, target, headers_only);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.content, "");
    // The headers are passed on as received: the declared 100000 stays although the content is
    // empty. Code that needs the real size of the content can't rely on this header here.
    EXPECT_EQ(response.headers.get("Content-Length"), "100000");
    EXPECT_EQ(response.request.method, "GET");
    transport.request(session, target, headers_only);
    EXPECT_EQ(origin->connection_count(), 2u);
    transport.request(session, target);
    EXPECT_EQ(origin->connection_count(), 3u) << "a connection whose body was not read is not reused";
    EXPECT_EQ(origin->request_count(), 5u);
}

TEST_F(PinnedTransportTest, RequestIsPreparedFromSessionAndCallerParts)
{
    auto origin = server(false, "127.0.0.2", "origin");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    // These session headers are the defaults that the request options below override, keep or
    // suppress.
    session.headers().set("User-Agent", "TallywickTest/1");
    session.headers().set("Accept", "text/html");
    session.headers().set("Authorization", "Bearer secret");
    auto target = target_of(origin->url("invoice.test", "/echo?a=1"), "invoice.test", origin->port(), { "127.0.0.2" });

    PinnedRequestOptions options;
    // Replaces the session's Accept although the case differs. The server sees a single field that
    // still has the session's spelling, which is why the echo is looked up as "Accept".
    options.headers.set("accept", "application/json");
    // A Host header from the caller is ignored; the value sent comes from the target. Otherwise a
    // caller could address a different site on the validated server.
    options.headers.set("Host", "evil.example");
    // Parameters are appended to the query already in the URL, joined with "&". Values are
    // form-encoded: the space becomes "+", the "&" becomes %26 and the Chinese characters become
    // their UTF-8 bytes in percent form.
    options.params = { { "q", "发票 no&1" } };
    options.suppress_auth = true;
    auto response = transport.request(session, target, options);
    auto echoed = response.json();
    EXPECT_EQ(echoed["target"], "/echo?a=1&q=%E5%8F%91%E7%A5%A8+no%261");
    EXPECT_EQ(echoed["headers"]["User-Agent"], "TallywickTest/1");
    EXPECT_EQ(echoed["headers"]["Accept"], "application/json");
    EXPECT_EQ(echoed["headers"]["Host"], "invoice.test:" + std::to_string(origin->port()));
    EXPECT_FALSE(echoed["headers"].contains("Authorization"));
    // The recorded request shows what was really sent, including the added parameters, but still
    // with the host name instead of the address.
    EXPECT_EQ(response.request.url, target.url + "&q=%E5%8F%91%E7%A5%A8+no%261");
    EXPECT_FALSE(response.request.headers.contains("Authorization"));

    // A line break or NUL in a field would end the header line early and let the rest
    // pass for fields (or a request) of its own: refused before anything is sent.
    size_t sent = origin->request_count();
    std::pair<std::string, std::string> const injected_fields[] = {
        { "X-Token", "a\r\nX-Injected: 1" }, { "X-Token", "a\nb" }, { "X-Token", "a\rb" },
        { "X-Bad\r\nX-Injected", "1" }, { "X-Token", std::string("a\0b", 3) },
    };
    // Each field is tried once as a request option and once as a session default, since both end
    // up in the header block. set() itself accepts the value; the refusal comes from request(). A
    // separate session is used so that the bad field doesn't spoil the later requests.
    for (auto const& [name, value] : injected_fields) {
        PinnedRequestOptions injected;
        injected.headers.set(name, value);
        EXPECT_THROW(transport.request(session, target, injected), core::InvalidArgument) << name;
        HttpSession tainted;
        tainted.headers().set(name, value);
        EXPECT_THROW(transport.request(tainted, target), core::InvalidArgument) << name;
    }
    EXPECT_EQ(origin->request_count(), sent);

    auto raw_path = target_of(origin->url("invoice.test", "/echo/a b/\xe5\x8f\x91?x=\"1\"|2"), "invoice.test", origin->port(), { "127.0.0.2" });
    // Characters not allowed in a URL are escaped, while the delimiters "/", "?" and "=" stay as
    // they are. In a path the space becomes %20, not "+" as in the parameters above.
    EXPECT_EQ(transport.request(session, raw_path).json()["target"], "/echo/a%20b/%E5%8F%91?x=%221%22%7C2");

    auto post = target_of(origin->url("invoice.test", "/echo"), "invoice.test", origin->port(), { "127.0.0.2" });
    struct Case {
        PinnedRequestOptions options;
        char const* type;
        char const* body;
    };
    // The lowercase "post" must arrive at the server as "POST". The JSON body is compact and keeps
    // non-ASCII text as UTF-8, and the content type is set without the caller naming one.
    PinnedRequestOptions json_body { .method = "post", .json = core::Json { { "invoice", "发票" } } };
    PinnedRequestOptions form_body { .method = "POST", .data_fields = { { "a", "1 2" }, { "b", "&" } } };
    // When both are given, the raw body wins and the form fields are not sent. The caller's
    // Content-Type is kept as well.
    PinnedRequestOptions raw_wins { .method = "POST", .headers = { { "Content-Type", "text/plain" } }, .body = "raw", .data_fields = { { "a", "1" } } };
    for (auto const& c : { Case { json_body, "application/json", R"({"invoice":"发票"})" },
             Case { form_body, "application/x-www-form-urlencoded", "a=1+2&b=%26" }, Case { raw_wins, "text/plain", "raw" } }) {
        auto echoed_post = transport.request(session, post, c.options).json();
        EXPECT_EQ(echoed_post["method"], "POST");
        EXPECT_EQ(echoed_post["type"], c.type);
        EXPECT_EQ(echoed_post["body"], c.body);
    }

    // Once a file is present the request is sent as multipart, and the plain fields travel as
    // parts next to the file. The file entry lists field name, file name, content and content
    // type, in that order.
    PinnedRequestOptions upload { .method = "POST", .data_fields = { { "kind", "pdf" } },
        .files = { { "file", "发票.pdf", "%PDF-1.7 body", "application/pdf" } } };
    auto uploaded = transport.request(session, post, upload).json();
    EXPECT_EQ(uploaded["files"]["file"]["filename"], "发票.pdf");
    EXPECT_EQ(uploaded["files"]["file"]["content"], "%PDF-1.7 body");
    EXPECT_EQ(uploaded["files"]["file"]["type"], "application/pdf");
    EXPECT_EQ(uploaded["files"]["kind"]["content"], "pdf");

    PinnedRequestOptions put { .method = "PUT", .body = "data" };
    EXPECT_EQ(transport.request(session, post, put).content, "PUT:data");
    // The route would produce 5000 bytes, but a HEAD response has no body. The transport must not
    // wait for one, whatever length the headers declare.
    PinnedRequestOptions head { .method = "HEAD" };
    auto headed = transport.request(session, target_of(origin->url("invoice.test", "/sized/5000"), "invoice.test", origin->port(), { "127.0.0.2" }), head);
    EXPECT_EQ(headed.status_code, 200);
    EXPECT_EQ(headed.content, "");

    // An error status is an ordinary result, not an exception: the caller gets the status and the
    // body and has to check the status itself.
    for (int status : { 404, 500 }) {
        auto failed = transport.request(session, target_of(origin->url("invoice.test", "/status/" + std::to_string(status)), "invoice.test", origin->port(), { "127.0.0.2" }));
        EXPECT_EQ(failed.status_code, status);
        EXPECT_EQ(failed.content, "status");
    }
}

TEST_F(PinnedTransportTest, CookiesBelongToTheHostNameNotTheAddress)
{
    auto origin = server(false, "127.0.0.2", "origin");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    auto at = [&](std::string path) { return target_of(origin->url("invoice.test", path), "invoice.test", origin->port(), { "127.0.0.2" }); };
    auto set = transport.request(session, at("/cookie/set"));
    EXPECT_EQ(set.set_cookie_headers, (Strings { "sid=abc123; Path=/; HttpOnly", "lang=zh; Path=/cookie" }));
    // A fatal assertion, because the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(session.cookies().cookies().size(), 2u);
    EXPECT_EQ(session.cookies().cookies()[0].domain, "invoice.test");

    EXPECT_EQ(transport.request(session, at("/echo")).json()["headers"]["Cookie"], "sid=abc123");
    // Both cookies match this path, and the one with the longer path goes first: lang with /cookie
    // before sid with /.
    EXPECT_EQ(transport.request(session, at("/cookie/echo")).json()["headers"]["Cookie"], "lang=zh; sid=abc123");
    // Same address and port as before, only the name differs. That is enough to keep the cookies
    // back.
    auto elsewhere = target_of(origin->url("other.test", "/echo"), "other.test", origin->port(), { "127.0.0.2" });
    EXPECT_FALSE(transport.request(session, elsewhere).json()["headers"].contains("Cookie"));
}

TEST_F(PinnedTransportTest, Ipv6AddressesAreBracketedAndTheHostHeaderKeepsTheName)
{
    LoopbackHttpServer v6(LoopbackHttpServer::Options { .https = true, .certificate_names = { "invoice.test" }, .authority = m_authority, .bind_address = "::1" });
    add_routes(v6, "v6");
    v6.start();
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    auto target = target_of(v6.url("invoice.test", "/who"), "invoice.test", v6.port(), { "::1" });
    auto plan = transport.build_plan(target);
    // An IPv6 address needs brackets in a URL, or its colons would run into the port. In the
    // target and in the reported peer the address is written without them.
    EXPECT_EQ(plan.transport_url, "https://[::1]:" + std::to_string(v6.port()) + "/who");
    auto response = transport.request(session, target);
    EXPECT_EQ(response.content, "v6 invoice.test:" + std::to_string(v6.port()) + " ::1");
    EXPECT_EQ(response.peer.address, "::1");
}

// The two schemes take different ways through the proxy. HTTPS opens a CONNECT tunnel, and the
// proxy sees only the address and port. Plain HTTP sends an absolute URL built with the attested
// address, while the Host header keeps the name. In both cases the proxy is never asked to resolve
// the host name.
TEST_F(PinnedTransportTest, ThroughTheProxyTheTunnelNamesTheAttestedAddress)
{
    auto origin = server(true, "127.0.0.2", "tunnelled");
    auto plain = server(false, "127.0.0.3", "forwarded");
    ConnectProxy proxy;
    ProxyEndpoint endpoint { "127.0.0.1", proxy.port(), { "127.0.0.1" }, "http" };
    PinnedHttpTransport transport(transport_options());
    HttpSession session;

    auto https_target = target_of(origin->url("invoice.test", "/who"), "invoice.test", origin->port(), { "127.0.0.2" }, endpoint);
    auto response = transport.request(session, https_target);
    EXPECT_EQ(response.content, "tunnelled invoice.test:" + std::to_string(origin->port()) + " 127.0.0.1");
    // The peer is the other end of the transport's own connection. That is the proxy, not the
    // origin behind it.
    EXPECT_EQ(response.peer.address, "127.0.0.1");
    EXPECT_EQ(response.peer.port, proxy.port());

    auto http_target = target_of(plain->url("invoice.test", "/who?x=1"), "invoice.test", plain->port(), { "127.0.0.3" }, endpoint);
    auto forwarded = transport.request(session, http_target);
    EXPECT_EQ(forwarded.content, "forwarded invoice.test:" + std::to_string(plain->port()) + " 127.0.0.1");

    // The exact list also proves that the proxy received nothing beyond these two requests, and in
    // this order.
    EXPECT_EQ(proxy.request_lines(),
        (Strings { "CONNECT 127.0.0.2:" + std::to_string(origin->port()) + " HTTP/1.1",
            "GET http://127.0.0.3:" + std::to_string(plain->port()) + "/who?x=1 HTTP/1.1" }));
    EXPECT_EQ(proxy.forwarded_host_headers(), Strings { "invoice.test:" + std::to_string(plain->port()) });

    auto plan = transport.build_plan(https_target);
    EXPECT_EQ(plan.proxy_url, "http://127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(plan.proxy_connect_authority, "127.0.0.2:" + std::to_string(origin->port()));
}

TEST_F(PinnedTransportTest, HttpsProxyIsVerifiedAgainstItsConfiguredName)
{
    auto origin = server(true, "127.0.0.2", "tunnelled");
    // The same authority signs this certificate, so its issuer is trusted and only the name can
    // make verification fail.
    auto proxy_certificate = m_authority->issue({ "proxy.test" });
    ConnectProxy proxy(ConnectProxy::Tls { proxy_certificate.certificate_file, proxy_certificate.key_file });
    PinnedHttpTransport transport(transport_options());
    HttpSession session;

    // Named as its certificate says: the tunnel comes up and still names the attested address.
    ProxyEndpoint named { "proxy.test", proxy.port(), { "127.0.0.1" }, "https" };
    auto target = target_of(origin->url("invoice.test", "/who"), "invoice.test", origin->port(), { "127.0.0.2" }, named);
    auto response = transport.request(session, target);
    // Two checks had to succeed for this answer: the proxy's certificate against proxy.test, then
    // the origin's certificate inside the tunnel against invoice.test.
    EXPECT_EQ(response.content, "tunnelled invoice.test:" + std::to_string(origin->port()) + " 127.0.0.1");
    EXPECT_EQ(response.peer.address, "127.0.0.1");
    EXPECT_EQ(proxy.request_lines(), Strings { "CONNECT 127.0.0.2:" + std::to_string(origin->port()) + " HTTP/1.1" });

    // Configured under another name, the proxy's certificate does not match: no tunnel.
    ProxyEndpoint misnamed { "other-proxy.test", proxy.port(), { "127.0.0.1" }, "https" };
    auto refused = target_of(origin->url("invoice.test", "/who"), "invoice.test", origin->port(), { "127.0.0.2" }, misnamed);
    EXPECT_EQ(reason_of([&] { transport.request(session, refused); }), "pinned transport connection failed");
    // Still only the CONNECT from the first request: the misnamed proxy was dropped before it
    // learned the destination, and the origin wasn't contacted directly either.
    EXPECT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(origin->request_count(), 1u);
}

TEST_F(PinnedTransportTest, DirectFallbackFromPrivateSourceOnlyWhenAllowed)
{
    auto origin = server(false, "127.0.0.2", "origin");
    // A proxy port nobody listens on: bind one, then close it.
    int dead_port;
    {
        ConnectProxy closed;
        dead_port = closed.port();
    }
    ProxyEndpoint dead { "127.0.0.1", dead_port, { "127.0.0.1" }, "http" };
    auto target = target_of(origin->url("invoice.test", "/who"), "invoice.test", origin->port(), { "127.0.0.2" }, dead);

    auto local = eligible_direct_source_addresses(interface_ipv4_addresses());
    // The unsuitable addresses come first on purpose. If the transport took the list as given it
    // would bind to one of them, and the origin would not report the expected private source
    // address.
    Strings offered = { "198.18.0.9", "127.0.0.1", "169.254.1.1" };
    offered.insert(offered.end(), local.begin(), local.end());
    auto options = transport_options();
    // Records calls to the callback, so the test can show that source addresses aren't even
    // requested while the fallback is not permitted. The callback captures this and the offered
    // list by reference; both are declared before the transport and so outlive it.
    std::vector<int> asked;
    options.source_addresses = [&] {
        asked.push_back(1);
        return offered;
    };
    PinnedHttpTransport transport(options);
    HttpSession session;

    EXPECT_EQ(reason_of([&] { transport.request(session, target); }), "pinned transport connection failed");
    // The option alone is not enough. A POST is not sent a second way after a failure, just as it
    // isn't retried on another address.
    PinnedRequestOptions post { .method = "POST", .body = "x", .allow_direct_source_fallback = true };
    EXPECT_EQ(reason_of([&] { transport.request(session, target, post); }), "pinned transport connection failed");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(origin->request_count(), 0u);

    PinnedRequestOptions allowed { .allow_direct_source_fallback = true };
    // Without a private address the fallback has nothing to bind to and the original failure
    // stands. That is checked before the rest is skipped.
    if (local.empty()) {
        EXPECT_EQ(reason_of([&] { transport.request(session, target, allowed); }), "pinned transport connection failed");
        GTEST_SKIP() << "this machine has no private IPv4 address to fall back from";
    }
    auto response = transport.request(session, target, allowed);
    // The origin reports the client address it saw, so this shows the direct connection was bound
    // to the first eligible address.
    EXPECT_EQ(response.content, "origin invoice.test:" + std::to_string(origin->port()) + " " + local.front());
    EXPECT_EQ(response.peer.address, "127.0.0.2");
}

// Tests stop servers that never saw a request (decoys, a pair made again when its port
// is taken); stopping must not depend on the serving loop having started yet.
TEST(LoopbackHttpServerTest, StopsRightAfterStart)
{
    // Runs on its own thread so the test can give up waiting. The launch policy must be explicit:
    // a deferred task would start only at get(), and the timed wait could never report it ready.
    auto cycles = std::async(std::launch::async, [] {
        for (bool https : { false, true }) {
            for (int i = 0; i < 20; ++i) {
                LoopbackHttpServer server(LoopbackHttpServer::Options { .https = https });
                server.start();
                server.stop();
            }
        }
    });
    // Returning from here with a stuck task would hang, since the destructor of a future made by
    // std::async waits for its thread. Ending the process skips that destructor.
    if (cycles.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "a server stopped right after start() never ended";
        std::_Exit(1); // the stuck thread cannot be joined
    }
    // Passes on any exception thrown while the servers were started or stopped.
    cycles.get();
}

TEST(EligibleSourceAddressesTest, PrivateIpv4InGroupOrder)
{
    EXPECT_EQ(eligible_direct_source_addresses({ "10.0.0.9", "8.8.8.8", "192.168.9.1", "172.16.0.1", "10.0.0.10", "127.0.0.1",
                  "198.18.0.1", "198.19.255.1", "169.254.3.3", "0.0.0.0", "192.168.10.1", "::1", "fd00::1", "10.0.0.9",
                  "100.64.0.1", "not an address", "192.0.2.2" }),
        (Strings { "192.168.10.1", "192.168.9.1", "10.0.0.10", "10.0.0.9", "172.16.0.1", "192.0.2.2" }));
}

// Only plans are built here, so no server is needed and nothing is connected.
TEST_F(PinnedTransportTest, PlansCarryTheNameWhereTheServerExpectsIt)
{
    PinnedHttpTransport transport(transport_options());
    struct Case {
        char const* url;
        char const* host;
        int port;
        char const* transport_url;
        char const* host_header;
    };
    // The transport URL omits a port that is the scheme's default, while the Host header follows
    // the original spelling: ":443" disappears from the first and stays in the second. In the last
    // row the host is stored without brackets, but the header needs them.
    Case const cases[] = {
        { "https://invoice.test/a?b=1", "invoice.test", 443, "https://127.0.0.2/a?b=1", "invoice.test" },
        { "https://invoice.test:443/a", "invoice.test", 443, "https://127.0.0.2/a", "invoice.test:443" },
        { "http://invoice.test:8080/", "invoice.test", 8080, "http://127.0.0.2:8080/", "invoice.test:8080" },
        { "http://[::1]/x", "::1", 80, "http://127.0.0.2/x", "[::1]" },
    };
    for (auto const& c : cases) {
        auto plan = transport.build_plan(target_of(c.url, c.host, c.port, { "127.0.0.2" }));
        EXPECT_EQ(plan.original_url, c.url);
        EXPECT_EQ(plan.transport_url, c.transport_url);
        EXPECT_EQ(plan.selected_ip, "127.0.0.2");
        EXPECT_EQ(plan.host_header, c.host_header);
        // Both names stay the original host although the URL now holds an address. They are what
        // TLS needs to request and check the right certificate.
        EXPECT_EQ(plan.server_hostname, c.host);
        EXPECT_EQ(plan.assert_hostname, c.host);
        EXPECT_FALSE(plan.proxy_url);
    }

    auto target = target_of("https://invoice.test/", "invoice.test", 443, { "127.0.0.2", "::1" });
    // The requested address is compared by value, not as text, so the long form selects the listed
    // "::1". The plan then carries the short form.
    EXPECT_EQ(transport.build_plan(target, "0:0:0:0:0:0:0:1").selected_ip, "::1");
    for (char const* unattested : { "127.0.0.3", "10.0.0.1", "garbage" })
        EXPECT_EQ(reason_of([&] { transport.build_plan(target, std::string(unattested)); }), "selected transport address is not publicly attested");
    // The production classifier refuses loopback even when it is listed.
    PinnedHttpTransport production;
    EXPECT_EQ(reason_of([&] { production.build_plan(target); }), "selected transport address is not publicly attested");
}

TEST_F(PinnedTransportTest, ResponsePeerIsCheckedAgainstTheValidatedUrl)
{
    auto origin = server(false, "127.0.0.2", "origin");
    PinnedHttpTransport transport(transport_options());
    HttpSession session;
    auto target = target_of(origin->url("invoice.test", "/who"), "invoice.test", origin->port(), { "127.0.0.2" });
    auto response = transport.request(session, target);

    PublicUrlPolicyOptions seamed;
    // Set explicitly so that the policy expects a direct connection.
    seamed.proxy = ProxySpecification::none();
    seamed.address_classifier = std::make_shared<LoopbackIsPublic>();
    EXPECT_EQ(PublicUrlPolicy(seamed).verify_response_peer(response, target), "127.0.0.2");

    // The production classifier never accepts a loopback peer.
    PublicUrlPolicyOptions production;
    production.proxy = ProxySpecification::none();
    EXPECT_EQ(reason_of([&] { PublicUrlPolicy(production).verify_response_peer(response, target); }),
        "direct connected peer is not globally routable");
    // A peer that is not the proxy the URL was validated for is refused.
    auto through_proxy = target;
    through_proxy.proxy_endpoint = ProxyEndpoint { "127.0.0.1", 3128, { "127.0.0.1" }, "http" };
    EXPECT_EQ(reason_of([&] { PublicUrlPolicy(seamed).verify_response_peer(response, through_proxy); }),
        "connected peer is not the configured proxy endpoint");
}

}
}

namespace tallywick::net {
namespace {

TEST_F(PinnedTransportTest, OneTransportServesManyThreads)
{
    auto first = server(false, "127.0.0.2", "first");
    auto second = server(true, "127.0.0.3", "second");
    PinnedHttpTransport transport(transport_options());
    std::vector<std::thread> threads;
    std::atomic<int> good { 0 };
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop goes on changing t. What is
        // captured by reference outlives the threads, since they are joined below.
        threads.emplace_back([&, t] {
            HttpSession session; // a session belongs to one caller
            auto& origin = t % 2 ? *second : *first;
            // Each thread asks for its own size, from 1000 to 1005 bytes. A response handed to the
            // wrong thread on the same server would have the wrong length and not be counted.
            auto target = target_of(origin.url("invoice.test", "/sized/" + std::to_string(1000 + t)), "invoice.test", origin.port(),
                { origin.bind_address() });
            for (int i = 0; i < 10; ++i) {
                if (transport.request(session, target).content.size() == static_cast<size_t>(1000 + t))
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 60);
    // Sixty requests without reuse would take 60 connections. The bound of 12 allows two per
    // thread, leaving some room for how the threads happen to overlap.
    EXPECT_LE(first->connection_count() + second->connection_count(), 6u * 2) << "connections are pooled and reused";
}

TEST(CookieJarTest, StoresAndMatchesByRfc6265Rules)
{
    CookieJar jar;
    jar.store_from_response("https://www.invoice.test/app/login", {
        "host=1",
        "parent=2; Domain=.invoice.test; Path=/",
        "foreign=3; Domain=other.test",
        "tld=4; Domain=test",
        "secure=5; Secure; Path=/",
        "gone=6; Max-Age=0",
        "old=7; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
        "later=8; Expires=Wed, 21 Oct 2099 07:28:00 GMT; Path=/app/deep",
        "=nameless",
        "novalue",
    });
    Strings names;
    for (auto const& cookie : jar.cookies())
        names.push_back(cookie.name);
    EXPECT_EQ(names, (Strings { "host", "parent", "secure", "later" }));
    // The cookie named no path, so it gets the directory of the request path: /app/login gives
    // /app.
    EXPECT_EQ(jar.cookies()[0].path, "/app");

    struct Case {
        char const* url;
        char const* header;
    };
    // Cookies with longer paths go first, and equal paths keep the order of storing. Plain HTTP
    // loses the Secure cookie, and a sibling host gets only the cookie that named a Domain.
    // Matching stops at whole segments and labels: /app does not cover /application, and
    // invoice.test does not cover evilinvoice.test.
    Case const cases[] = {
        { "https://www.invoice.test/app/x", "host=1; parent=2; secure=5" },
        { "https://www.invoice.test/app/deep/y", "later=8; host=1; parent=2; secure=5" },
        { "http://www.invoice.test/app/x", "host=1; parent=2" },
        { "https://api.invoice.test/app/x", "parent=2" },
        { "https://www.invoice.test/application", "parent=2; secure=5" },
        { "https://other.test/", "" },
        { "https://evilinvoice.test/", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(jar.cookie_header_for(c.url), c.header) << c.url;

    // A cookie with the same name, domain and path replaces the stored one, and Max-Age=0 deletes
    // it. The deletion works although Domain is written without the leading dot this time, so the
    // dot is not part of the identity.
    jar.store_from_response("https://www.invoice.test/app/login", { "host=changed", "parent=gone; Domain=invoice.test; Path=/; Max-Age=0" });
    EXPECT_EQ(jar.cookie_header_for("http://www.invoice.test/app/"), "host=changed");

    CookieJar by_address;
    by_address.store_from_response("http://127.0.0.1/", { "a=1; Domain=0.0.1" });
    EXPECT_TRUE(by_address.cookies().empty());

    // "Never expires" spellings lie beyond what the clock type holds; they must not
    // wrap into the past and lose the session.
    CookieJar lasting;
    lasting.store_from_response("https://www.invoice.test/", {
        "year9999=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT",
        "huge=2; Max-Age=9223372036854775807",
        "centuries=3; Max-Age=99999999999",
        "ancient=4; Expires=Mon, 01 Jan 1601 00:00:00 GMT",
    });
    // The date in 1601 has to remain in the past. In a 64-bit nanosecond clock, which reaches back
    // only to 1677, an unchecked conversion would wrap it round to about 2185 and keep the cookie
    // alive.
    EXPECT_EQ(lasting.cookie_header_for("https://www.invoice.test/"), "year9999=1; huge=2; centuries=3");
}

}
}
