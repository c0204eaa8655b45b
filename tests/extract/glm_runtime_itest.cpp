/*
 * Exercises GlmRuntime from the request on the wire to the parsed answer, the typed error or the
 * refusal after close. A test scripts replies per model, builds a runtime from the Fixture's
 * options and calls request, then compares what the service received with what the runtime
 * reported through its sleep and trace callbacks. The threaded tests first wait until replies are
 * held and callers are queued, and only then release or close, so that the state they check is a
 * settled one.
 */
#include "extract/glm_request_error.h"
#include "extract/glm_runtime.h"
#include "tests/support/model_service_stand_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tallywick::extract;
using tallywick::core::Json;
using tallywick::test_support::ModelServiceStandIn;
using namespace std::chrono_literals;

namespace {

constexpr char const* KEY = "test-api-key-123456";

// No reply is scripted for "caller-choice", so a test gets its scripted answer only because the
// runtime puts the profile's own model in its place.
Json chat_payload()
{
    return Json { { "model", "caller-choice" }, { "messages", Json::array({ { { "role", "user" }, { "content", "Hi" } } }) } };
}

Json first_content(Json const& body)
{
    return body.at("choices").at(0).at("message").at("content");
}

// The callbacks made by options capture this, so a Fixture must stay in place and outlive each
// runtime built from it; the tests declare it first for that. The lock covers writes from several
// calling threads, while the tests read sleeps and traces without it once the requests have
// returned.
struct Fixture {
    ModelServiceStandIn service;
    std::vector<double> sleeps;
    std::vector<Json> traces;
    std::mutex lock;

    // With record_sleeps a pause is noted in seconds and returns at once, so retries cost no
    // waiting. With false, sleep stays unset and the runtime pauses for real.
    GlmRuntime::Options options(bool record_sleeps = true)
    {
        GlmRuntime::Options o;
        o.settings = Json { { "glm_api_base", service.api_base() } };
        o.ca_file = service.ca_file();
        // A fixed 0.5 makes the jitter exact: half of the half-second spread, so a first pause is
        // 2.0 + 0.25 = 2.25.
        o.random_source = [] { return 0.5; };
        if (record_sleeps)
            o.sleep = [this](double seconds) {
                std::lock_guard guard(lock);
                sleeps.push_back(seconds);
            };
        o.diagnostic_callback = [this](Json const& trace) {
            std::lock_guard guard(lock);
            traces.push_back(trace);
        };
        return o;
    }
};

// Polls every 2 ms for up to 20 s and evaluates the condition once more at the end, so the
// condition must bear repeated calls. A failing ASSERT returns from this helper only; the calling
// test carries on.
void wait_for(std::function<bool()> const& condition)
{
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(condition());
}

}

TEST(GlmRuntime, SendsTheWireFormatAndReturnsTheParsedAnswer)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat("pong") });
    GlmRuntime runtime(KEY, f.options());
    Json answer = runtime.request("text", chat_payload(), first_content, 1, 15.0);
    EXPECT_EQ(answer, "pong");
    auto received = f.service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/paas/v4/chat/completions");
    EXPECT_EQ(received[0].authorization, std::string("Bearer ") + KEY);
    EXPECT_EQ(received[0].content_type, "application/json");
    EXPECT_EQ(received[0].model, "glm-4-flash") << "the profile's model replaces the caller's";
    EXPECT_EQ(received[0].body.at("messages").at(0).at("content"), "Hi");
    ASSERT_EQ(f.traces.size(), 1u);
    EXPECT_EQ(f.traces[0].at("outcome"), "success");
    EXPECT_EQ(f.traces[0].at("model"), "glm-4-flash");
    EXPECT_EQ(f.traces[0].at("attempt"), 1);
    EXPECT_EQ(f.traces[0].at("http_status"), 200);
    EXPECT_EQ(f.traces[0].at("current_limit"), 2);
    ASSERT_TRUE(runtime.last_trace());
    EXPECT_EQ(runtime.last_trace()->outcome, "success");
}

// Each row makes one fault the model's standing reply, so a retry meets it again and the request
// count tells a transient fault (3) from a final one (1). Only the rate_limited rows lower the
// profile's limit from 2 to 1; overloaded ones are retried but leave it at 2.
TEST(GlmRuntime, ClassifiesEachFaultAndRetriesOnlyTheTransientOnes)
{
    using R = ModelServiceStandIn;
    struct Case {
        char const* name;
        char const* profile;
        R::Reply reply;
        char const* reason;
        std::optional<int> status;
        // Filled only where a 200 answer carries the fault in its body. The row with HTTP 429 and
        // "1302" expects it empty, because there the status alone classifies the fault.
        std::optional<long long> code;
        size_t attempts; // of 3 allowed
        int limit_after;
    } cases[] = {
        { "401", "text", R::error(401, "1000"), "http_error", 401, {}, 1, 2 },
        { "402", "text", R::error(402, "1113"), "http_error", 402, {}, 1, 2 },
        { "403", "text", R::error(403, "1001"), "http_error", 403, {}, 1, 2 },
        { "500", "text", R::error(500, "500"), "http_error", 500, {}, 3, 2 },
        { "404 on text", "text", R::error(404, "1211"), "http_error", 404, {}, 3, 2 },
        { "404 on ocr", "ocr", R::error(404, "1211"), "http_error", 404, {}, 1, 2 },
        { "400 on ocr", "ocr", R::error(400, "1214"), "http_error", 400, {}, 1, 2 },
        { "302", "text", R::answer(302, "{}"), "http_error", 302, {}, 1, 2 },
        { "http 429", "text", R::error(429, "1302"), "rate_limited", 429, {}, 3, 1 },
        { "code 1302", "text", R::business_code(1302), "rate_limited", 200, 1302, 3, 1 },
        { "code 429", "vision_quality", R::business_code(429), "rate_limited", 200, 429, 3, 1 },
        { "code 1305", "text", R::business_code(1305), "overloaded", 200, 1305, 3, 2 },
        { "code 1312 as text", "text", R::answer(200, R"({"error": {"code": "1312"}})"), "overloaded", 200, 1312, 3, 2 },
        { "unknown code", "text", R::business_code(1261), "business_error", 200, 1261, 1, 2 },
        { "malformed JSON", "text", R::answer(200, "{\"choices\": [ broken"), "invalid_json", 200, {}, 3, 2 },
        { "dropped connection", "text", R::drop(), "connection_error", {}, {}, 3, 2 },
        { "parser cannot read", "text", R::answer(200, R"({"choices": []})"), "parser_error", 200, {}, 3, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string model = c.profile == std::string("ocr") ? "glm-ocr" : c.profile == std::string("text") ? "glm-4-flash" : "glm-4.5v";
        f.service.set_default(model, c.reply);
        GlmRuntime runtime(KEY, f.options());
        Json payload = c.profile == std::string("ocr") ? Json { { "file", "data:image/png;base64,AAAA" } } : chat_payload();
        try {
            runtime.request(c.profile, payload, [](Json const& body) { return body.at("choices").at(0); }, 3);
            ADD_FAILURE() << "no failure";
        } catch (GlmRequestError const& error) {
            EXPECT_EQ(error.reason(), c.reason);
            EXPECT_EQ(error.http_status(), c.status);
            EXPECT_EQ(error.business_code(), c.code);
            EXPECT_EQ(error.profile(), c.profile);
            EXPECT_EQ(error.text().find(KEY), std::string::npos);
            EXPECT_EQ(error.text().find("stand-in"), std::string::npos) << "no response text in the error";
        }
        EXPECT_EQ(f.service.request_count(model), c.attempts);
        // Pauses fall between attempts and not after the last one: three attempts make two sleeps,
        // one attempt none.
        EXPECT_EQ(f.sleeps.size(), c.attempts - 1);
        EXPECT_EQ(runtime.limiter(c.profile).current_limit(), c.limit_after);
        ASSERT_EQ(f.traces.size(), c.attempts);
        EXPECT_EQ(f.traces.back().at("outcome"), c.reason);
    }
}

// The text is compared whole, so any added field would fail. business_code appears only when there
// is one: the 401 text ends at http_status, the 1261 text goes on.
TEST(GlmRuntime, ErrorTextCarriesOnlyProfileReasonStatusAndCode)
{
    Fixture f;
    // A key the service does not know: its own 401.
    GlmRuntime stranger("sk-secret-key-value", f.options());
    try {
        stranger.request("text", chat_payload(), first_content);
        FAIL();
    } catch (GlmRequestError const& error) {
        EXPECT_EQ(error.text(), "GLM request failed; profile=text; reason=http_error; http_status=401");
    }
    EXPECT_EQ(f.service.received().at(0).authorization, "Bearer sk-secret-key-value");
    for (auto const& trace : f.traces)
        EXPECT_EQ(tallywick::core::dump_json(trace).find("sk-secret"), std::string::npos);
    f.service.set_default("glm-4-flash", ModelServiceStandIn::business_code(1261));
    GlmRuntime runtime(KEY, f.options());
    try {
        runtime.request("text", chat_payload(), first_content);
        FAIL();
    } catch (GlmRequestError const& error) {
        EXPECT_EQ(error.text(), "GLM request failed; profile=text; reason=business_error; http_status=200; business_code=1261");
    }
}

// The 0.5 limits a single attempt, not the whole call: the first attempt uses it up and the second
// still gets its answer. No response arrived in time, so the trace's status is null.
TEST(GlmRuntime, SlowAnswerTimesOutAndRetriesThenSucceeds)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat("late", 3.0), ModelServiceStandIn::chat("fast") });
    GlmRuntime runtime(KEY, f.options());
    EXPECT_EQ(runtime.request("text", chat_payload(), first_content, 3, 0.5), "fast");
    ASSERT_EQ(f.traces.size(), 2u);
    EXPECT_EQ(f.traces[0].at("outcome"), "timeout");
    EXPECT_TRUE(f.traces[0].at("http_status").is_null());
    ASSERT_EQ(f.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(f.sleeps[0], 2.25);
}

// std::stoi throws on "unreadable", and an exception out of the parser counts as parser_error and
// is retried. What request returns is the parser's own value, 42, not the body.
TEST(GlmRuntime, ParserFailureAsksAgainAndReturnsTheSecondAnswer)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::chat("unreadable"), ModelServiceStandIn::chat("42") });
    GlmRuntime runtime(KEY, f.options());
    Json value = runtime.request("text", chat_payload(), [](Json const& body) {
        std::string content = first_content(body).get<std::string>();
        return Json(std::stoi(content));
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(f.traces.at(0).at("outcome"), "parser_error");
}

// The first call meets code 1302, drops the limit to 1 and succeeds on its retry, which is success
// one. Six more calls make seven and the limit is still 1; the last call is the eighth and brings
// back 2.
TEST(GlmRuntime, ConcurrencyLimitLowersTheProfileAndEightSuccessesRestoreIt)
{
    Fixture f;
    f.service.script("glm-4-flash", { ModelServiceStandIn::business_code(1302) });
    f.service.set_default("glm-4-flash", ModelServiceStandIn::chat("ok"));
    GlmRuntime runtime(KEY, f.options());
    EXPECT_EQ(runtime.request("text", chat_payload(), first_content), "ok");
    ASSERT_EQ(f.sleeps.size(), 1u);
    EXPECT_GE(f.sleeps[0], 2.0);
    EXPECT_LE(f.sleeps[0], 2.5);
    EXPECT_EQ(f.traces.at(0).at("current_limit"), 1);
    EXPECT_EQ(f.traces.at(1).at("current_limit"), 1) << "before its own success counts";
    EXPECT_EQ(runtime.limiter("text").current_limit(), 1);
    EXPECT_EQ(runtime.limiter("ocr").current_limit(), 2) << "profiles are independent";
    for (int i = 0; i < 6; ++i)
        runtime.request("text", chat_payload(), first_content);
    EXPECT_EQ(runtime.limiter("text").current_limit(), 1);
    runtime.request("text", chat_payload(), first_content);
    EXPECT_EQ(runtime.limiter("text").current_limit(), 2);
}

// Held replies keep two requests open while the other two callers queue in the limiter. That state
// cannot change before release_held, so the checks in between are stable. The queued pair is sent
// afterwards, and max_in_flight shows that the total never went above two.
TEST(GlmRuntime, AtMostTheCeilingRunsAtOnceAcrossThreads)
{
    Fixture f;
    f.service.set_default("glm-4-flash", ModelServiceStandIn::hold(ModelServiceStandIn::chat("ok")));
    GlmRuntime runtime(KEY, f.options());
    std::vector<std::jthread> callers;
    std::atomic<int> done { 0 };
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            runtime.request("text", chat_payload(), first_content);
            ++done;
        });
    f.service.wait_until_held("glm-4-flash", 2);
    wait_for([&] { return runtime.limiter("text").waiting_count() == 2; });
    EXPECT_EQ(f.service.held("glm-4-flash"), 2);
    f.service.release_held();
    callers.clear();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(f.service.max_in_flight("glm-4-flash"), 2);
}

// Two of the three callers hold the slots and the third queues, so one close meets both kinds: it
// must fail the queued caller at once and wait for the running ones.
TEST(GlmRuntime, CloseFailsQueuedCallersLetsRunningAttemptsFinishAndRefusesLaterRequests)
{
    Fixture f;
    f.service.set_default("glm-4-flash", ModelServiceStandIn::hold(ModelServiceStandIn::chat("ok")));
    GlmRuntime runtime(KEY, f.options());
    std::atomic<int> answered { 0 }, refused { 0 };
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            try {
                runtime.request("text", chat_payload(), first_content);
                ++answered;
            } catch (GlmRuntimeClosedError const&) {
                ++refused;
            }
        });
    f.service.wait_until_held("glm-4-flash", 2);
    wait_for([&] { return runtime.limiter("text").waiting_count() == 1; });
    std::atomic<bool> closed { false };
    // close blocks until the held attempts end, and the test's own thread is the one that releases
    // them, so close has to run on another thread.
    std::jthread closer([&] {
        runtime.close();
        closed = true;
    });
    // The queued caller's refusal proves that closing has begun. The 50 ms after it give close the
    // time to return too early, which the next check would notice.
    wait_for([&] { return refused == 1; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed) << "close waits for attempts holding a slot";
    EXPECT_TRUE(runtime.is_closing_or_closed());
    size_t before = f.service.received().size();
    EXPECT_THROW(runtime.request("text", chat_payload(), first_content), GlmRuntimeClosedError);
    f.service.release_held();
    closer.join();
    callers.clear();
    EXPECT_TRUE(closed);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(runtime.active_requests(), 0);
    EXPECT_THROW(runtime.request("text", chat_payload(), first_content), GlmRuntimeClosedError);
    EXPECT_EQ(f.service.received().size(), before) << "nothing sent after close began";
    runtime.close(); // idempotent
}

// Once the first trace exists the caller is at its pause, 2.25 s long with the fixed random value.
// A recorded sleep would return at once and let the retries run, hence the real one. The shortest
// possible pause is 2 s, so finishing sooner means close cut it short.
TEST(GlmRuntime, CloseDuringBackOffEndsTheRequestAtItsNextAttempt)
{
    Fixture f;
    f.service.set_default("glm-4-flash", ModelServiceStandIn::error(500, "500"));
    GlmRuntime runtime(KEY, f.options(false)); // the real back-off sleep
    std::atomic<bool> refused { false };
    std::jthread caller([&] {
        try {
            runtime.request("text", chat_payload(), first_content);
        } catch (GlmRuntimeClosedError const&) {
            refused = true;
        }
    });
    wait_for([&] { return f.service.request_count("glm-4-flash") == 1 && runtime.last_trace().has_value(); });
    auto started = std::chrono::steady_clock::now();
    runtime.close();
    caller.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the pause ends when closing starts";
}

TEST(GlmRuntime, ArgumentChecksRefuseBeforeAnythingIsSent)
{
    Fixture f;
    GlmRuntime runtime(KEY, f.options());
    // Gives an empty string when nothing is thrown, which equals none of the expected messages, so
    // an argument that slips through fails the comparison.
    auto text_of = [&](auto call) -> std::string {
        try {
            call();
        } catch (tallywick::core::Failure const& failure) {
            return failure.text();
        }
        return "";
    };
    EXPECT_EQ(text_of([&] { runtime.request("nope", chat_payload(), first_content); }), "unknown GLM profile: nope");
    EXPECT_EQ(text_of([&] { runtime.request("text", chat_payload(), {}); }), "parser must be callable");
    EXPECT_EQ(text_of([&] { runtime.request("text", chat_payload(), first_content, 0); }), "attempts must be a positive integer");
    for (double timeout : { 0.0, 601.0 })
        EXPECT_EQ(text_of([&] { runtime.request("text", chat_payload(), first_content, 1, timeout); }),
            "timeout_seconds is outside the safe range");
    EXPECT_TRUE(f.service.received().empty());
    GlmRuntime::Options bad = f.options();
    bad.max_attempts = 0;
    EXPECT_EQ(text_of([&] { GlmRuntime(KEY, bad); }), "max_attempts must be positive");
}

// The rows fit a base of 2 to the power attempt - 1, held between 2 and 8 seconds, plus half a
// second times the random value held between 0 and 1. Attempt 1 gives 1, raised to 2. Attempt 9
// gives 256, cut to 8, and 0.5 * 0.2 makes it 8.1. A random value of 7.0 counts as 1, and -1.0 as
// 0.
TEST(GlmRuntime, RetryDelayIsBoundedWithJitter)
{
    struct Case {
        int attempt;
        double random;
        double expected;
    } cases[] = { { 1, 0.0, 2.0 }, { 1, 0.999, 2.4995 }, { 2, 0.5, 2.25 }, { 3, 0.0, 4.0 }, { 4, 1.0, 8.5 },
        { 9, 0.2, 8.1 }, { 2, 7.0, 2.5 }, { 2, -1.0, 2.0 } };
    for (auto const& c : cases) {
        GlmRuntime::Options options;
        options.profiles = DEFAULT_PROFILES;
        options.session = std::make_shared<GlmHttpClient>();
        options.random_source = [r = c.random] { return r; };
        GlmRuntime runtime(KEY, options);
        EXPECT_NEAR(runtime.retry_delay(c.attempt), c.expected, 1e-9) << c.attempt << " " << c.random;
    }
    // A random source that throws costs only the jitter: attempt 3 keeps its bare base of 4.0.
    GlmRuntime::Options failing;
    failing.random_source = []() -> double { throw std::runtime_error("no entropy"); };
    EXPECT_EQ(GlmRuntime(KEY, failing).retry_delay(3), 4.0);
}

// Two attempts are allowed so that the request count can tell a retried fault from a final one,
// which would stop at 1.
TEST(GlmRuntime, UnreadableTransferIsATransportErrorWithoutStatus)
{
    Fixture f;
    f.service.set_default("glm-4-flash", ModelServiceStandIn::bad_encoding());
    GlmRuntime runtime(KEY, f.options());
    try {
        runtime.request("text", chat_payload(), first_content, 2);
        FAIL();
    } catch (GlmRequestError const& error) {
        EXPECT_EQ(error.reason(), "transport_error");
        EXPECT_FALSE(error.http_status());
    }
    EXPECT_EQ(f.service.request_count("glm-4-flash"), 2u) << "retried";
}

// The Authorization header travels only after the TLS handshake, so a certificate that fails
// verification stops the request before the key leaves. The failure is reported under the same
// reason as a dropped connection.
TEST(GlmRuntime, UntrustedServiceCertificateIsRefused)
{
    Fixture f;
    GlmRuntime::Options options = f.options();
    options.ca_file.reset(); // the system store does not know the test authority
    GlmRuntime runtime(KEY, options);
    try {
        runtime.request("text", chat_payload(), first_content, 1);
        FAIL();
    } catch (GlmRequestError const& error) {
        EXPECT_EQ(error.reason(), "connection_error");
    }
    EXPECT_TRUE(f.service.received().empty()) << "nothing, the key least of all, reached an unverified peer";
}
