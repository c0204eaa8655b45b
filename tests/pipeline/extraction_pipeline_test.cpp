/*
 * Drives the extraction pipeline over a fake local reader and a fake model service, so that
 * failures, delays and stops can be placed at chosen documents or calls. Harness wires preflight,
 * remote extractor and pipeline around one prepared-input store and records progress and trace
 * events. Documents the local reader cannot settle go to pooled workers or, when marked as not
 * parallel safe, are read on the calling thread. The tests check statuses, order, breakers, stops,
 * duplicates and retries on the outcomes; tables at the end cover stage progress and the
 * concurrency ceiling.
 */
#include "core/logging.h"
#include "tests/pipeline/pipeline_fakes.h"

#include <gtest/gtest.h>

#include <random>

using namespace tallywick::pipeline;
using namespace tallywick::pipeline::testing;
using tallywick::core::Json;

namespace {

// A preflight, the remote extractor over the fake model service, and the pipeline,
// wired as the session wires them.
struct Harness {
    // The pipeline is made last because it is given the other two by reference. An empty ceiling
    // is passed on as it is, so the pipeline then runs without a ceiling function.
    explicit Harness(int max_workers = 2, std::function<int()> ceiling = {})
    {
        // The interim link recovery warns once per link; keep the test output readable.
        tallywick::core::set_log_sink([](tallywick::core::LogLevel, std::string const&) { });
        CandidatePreflight::Dependencies deps;
        deps.reader = &reader;
        deps.side_store = side_store;
        deps.recovery_client_factory = make_unavailable_url_recovery_client_factory();
        preflight = std::make_unique<CandidatePreflight>(std::move(deps), std::set<std::string> {});
        // The date bounds given here must come out again in the document context handed to a
        // worker, which the ceiling test checks.
        remote = std::make_unique<SharedRuntimeRemoteExtractor>(SharedRuntimeRemoteExtractor::Options {
            .side_store = side_store,
            .worker_factory = fake_worker_factory(service),
            .custom_rules = "只要发票",
            .since_date = "2024-05-01",
            .before_date = "2024-06-01",
        });
        ExtractionPipeline::Options options;
        options.max_workers = max_workers;
        options.verified_ceiling = std::move(ceiling);
        // The flag is atomic because a service script may set it on a worker thread while the
        // pipeline polls it.
        options.stop_requested = [this] { return stop.load(); };
        // One mutex guards both recordings, so these callbacks may arrive on any thread.
        options.progress_callback = [this](std::int64_t completed, std::int64_t total, int percent) {
            std::lock_guard lock(mutex);
            progress.push_back({ completed, total, percent });
        };
        options.trace_sink = [this](Json const& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            // The first quota or auth outcome recorded is the breaker.
            if (calls_at_breaker < 0 && (event["status"] == "quota_exhausted" || event["status"] == "auth_failed"))
                calls_at_breaker = service.calls.load();
        };
        pipeline = std::make_unique<ExtractionPipeline>(*preflight, *remote, std::move(options));
    }

    // Only an explicit false is written to the record, so for an ordinary file the value of
    // parallel_safe is left to the candidate builder.
    DocumentCandidate file(std::string const& path, std::int64_t sequence, bool parallel_safe = true)
    {
        Json record = file_record(path);
        if (!parallel_safe)
            record["parallel_safe"] = false;
        return CandidatePipeline("").build(record, sequence);
    }

    struct Progress {
        std::int64_t completed, total;
        int percent;
    };

    // The log sink outlives the harness unless it is taken away here, and later tests would then
    // run silently too.
    ~Harness() { tallywick::core::set_log_sink({}); }

    // Reader and service come before the objects wired to them, so they are destroyed after them.
    // Moving the reader below the preflight would leave the preflight with a dangling pointer
    // during teardown.
    FakeLocalReader reader;
    FakeModelService service;
    // Initialised in place, so it is ready when the constructor body passes it on. Tests that
    // build their own preflight reuse it, because remote already reads from this store.
    std::shared_ptr<PreparedInputStore> side_store = std::make_shared<PreparedInputStore>();
    std::unique_ptr<CandidatePreflight> preflight;
    std::unique_ptr<SharedRuntimeRemoteExtractor> remote;
    std::unique_ptr<ExtractionPipeline> pipeline;
    std::atomic<bool> stop { false };
    std::mutex mutex;
    std::vector<Progress> progress;
    std::vector<Json> events;
    // Stays at -1 until a quota or auth outcome is traced, so a caller has to test for >= 0 before
    // using it.
    int calls_at_breaker { -1 }; // reads started when the breaker was recorded
};

}

TEST(ExtractionPipeline, QuotaAfterTheFirstDocumentEndsTheWaitingOnesAndKeepsLocalResults)
{
    Harness h;
    // The model service reads the first document, then answers 402 to everything.
    h.service.script = [](int call, std::string const&) {
        // The call number counts reads across documents and workers. With two workers, which
        // document gets the one successful read depends on timing, so the test looks it up by path
        // afterwards.
        return call == 1 ? RemoteBehaviour::Resolve : RemoteBehaviour::Quota;
    };
    std::vector<DocumentCandidate> candidates;
    // Documents 0 and 5 resolve locally, which leaves six for the service: one is read and five
    // end on quota. Document 5 lies among the remote ones, so the breaker must leave it alone.
    for (int i = 0; i < 8; ++i) {
        std::string path = "/s/doc_" + std::to_string(i) + ".pdf";
        if (i == 0 || i == 5)
            h.reader.behaviour[path] = LocalBehaviour::Resolve;
        candidates.push_back(h.file(path, i));
    }
    auto outcomes = h.pipeline->extract(candidates);
    ASSERT_EQ(outcomes.size(), 8u);

    EXPECT_EQ(outcomes[0].status(), OutcomeStatus::Resolved); // read locally
    EXPECT_EQ(outcomes[5].status(), OutcomeStatus::Resolved); // read locally
    // The document the service read first keeps its fields; every other one ends
    // quota_exhausted, whether its read was refused or never started.
    std::string first_read = h.service.read_paths.at(0);
    int quota = 0;
    for (int i : { 1, 2, 3, 4, 6, 7 }) {
        SCOPED_TRACE(i);
        if (outcomes[i].candidate().source_path() == first_read) {
            EXPECT_EQ(outcomes[i].status(), OutcomeStatus::Resolved);
            continue;
        }
        EXPECT_EQ(outcomes[i].status(), OutcomeStatus::QuotaExhausted);
        EXPECT_EQ(outcomes[i].reason_code(), "REMOTE_QUOTA_EXHAUSTED");
        ++quota;
    }
    EXPECT_EQ(quota, 5);
    // Only the reads already started when the breaker tripped reached the service.
    EXPECT_LE(h.service.calls.load(), 1 + 2 + 1);
    // A worker has to be closed even when its read was refused.
    EXPECT_EQ(h.service.workers_made.load(), h.service.workers_closed.load());
}

TEST(ExtractionPipeline, EveryCandidateEndsWithExactlyOneOutcomeOverRandomMixes)
{
    // Candidate kinds of the mix; failures are scripted per document.
    enum Kind { LocalHit, RemoteHit, RemoteNothing, RemoteFailure, Quota, Auth, Timeout, Link, ProviderLink,
        Duplicate, Retained, ProbeThrows, Serial, KindCount };
    int const rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        // The seed depends on the round alone, so a failing round can be repeated with the same
        // mix. Thread timing still varies.
        std::mt19937 rng(9000 + round);
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        // One to three workers are requested, and about a quarter of the rounds add a ceiling of
        // 1. The others pass no ceiling function.
        Harness h(1 + pick(3), pick(4) == 0 ? std::function<int()>([] { return 1; }) : std::function<int()>());
        // A maximum delay of 0, 300 or 600 microseconds varies how the reads overlap.
        h.service.max_delay = std::chrono::microseconds(pick(3) * 300);

        // Gives 0 to 24 candidates, so empty runs are covered as well.
        int count = pick(25);
        // About a third of the rounds arm a stop at the first to sixth read. The rest keep -1,
        // which leaves the script unset.
        int stop_after_calls = pick(3) == 0 ? 1 + pick(6) : -1;
        std::vector<DocumentCandidate> candidates;
        std::vector<Kind> kinds;
        for (int i = 0; i < count; ++i) {
            // KindCount only bounds the draw and is never drawn itself. RemoteHit needs no case
            // below, because a document without a scripted behaviour resolves remotely.
            Kind kind = static_cast<Kind>(pick(KindCount));
            std::string path = "/s/r" + std::to_string(round) + "_" + std::to_string(i) + ".pdf";
            Json record = file_record(path);
            switch (kind) {
            case LocalHit: h.reader.behaviour[path] = LocalBehaviour::Resolve; break;
            case RemoteNothing: h.service.behaviour[path] = RemoteBehaviour::AllEnginesFail; break;
            case RemoteFailure: h.service.behaviour[path] = RemoteBehaviour::OtherFailure; break;
            case Quota: h.service.behaviour[path] = RemoteBehaviour::Quota; break;
            case Auth: h.service.behaviour[path] = RemoteBehaviour::Auth401; break;
            case Timeout: h.service.behaviour[path] = RemoteBehaviour::Timeout; break;
            case ProbeThrows: h.reader.behaviour[path] = LocalBehaviour::Throw; break;
            case Retained: record["candidate_action"] = "retain_only"; break;
            case Serial: record["parallel_safe"] = false; break;
            case Link: record = link_record("https://x.example.com/" + std::to_string(i)); break;
            case ProviderLink: record = link_record("https://fp.example.cn/" + std::to_string(i), "baiwang"); break;
            // The copy shares the earlier candidate's record but gets a later sequence. Since
            // extraction goes by sequence, the shuffle below cannot put the copy first, and it is
            // expected to end as Duplicate whatever kind it copied.
            case Duplicate:
                if (candidates.empty())
                    kind = RemoteHit; // nothing to copy yet
                else
                    record = candidates[pick(static_cast<int>(candidates.size()))].to_legacy();
                break;
            default: break;
            }
            // Stored after the switch, because a Duplicate with nothing to copy has just been
            // turned into a RemoteHit.
            kinds.push_back(kind);
            candidates.push_back(CandidatePipeline("").build(record, i));
        }
        if (stop_after_calls > 0) {
            // The script takes a copy of the behaviours, so the scripted failures still happen in
            // rounds with a stop. This must follow the loop above, or the copy would be empty and
            // every read would resolve.
            h.service.script = [&h, stop_after_calls, base = h.service.behaviour](int call, std::string const& path) {
                if (call >= stop_after_calls)
                    h.stop = true;
                auto it = base.find(path);
                return it == base.end() ? RemoteBehaviour::Resolve : it->second;
            };
        }
        // The order of the input must not matter. kinds keeps the build order, in which index
        // equals sequence, so kinds[outcome.sequence()] still finds the right entry.
        std::shuffle(candidates.begin(), candidates.end(), rng);
        // An offset of 0, 5 or 10 stands for documents finished before this call. With offset 10,
        // four candidates and no explicit total, progress runs from 10 to 14 out of 14.
        std::int64_t offset = pick(3) * 5;

        auto outcomes = h.pipeline->extract(candidates, offset, std::nullopt);
        SCOPED_TRACE("round " + std::to_string(round));

        // One outcome per candidate, in sequence order, each candidate exactly once.
        ASSERT_EQ(outcomes.size(), candidates.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            EXPECT_EQ(outcomes[i].sequence(), static_cast<std::int64_t>(i));
        // Every outcome was recorded exactly once: one trace event per candidate.
        ASSERT_EQ(h.events.size(), candidates.size());
        // Equal sizes alone would miss one candidate traced twice while another was left out, so
        // the sequences are collected in a set as well.
        std::set<std::int64_t> traced;
        for (auto const& event : h.events)
            EXPECT_TRUE(traced.insert(event["sequence"].get<std::int64_t>()).second) << "recorded twice";
        // Progress starts at the offset, rises by one per outcome, ends at the total.
        ASSERT_EQ(h.progress.size(), candidates.size() + 1);
        for (std::size_t i = 0; i < h.progress.size(); ++i)
            EXPECT_EQ(h.progress[i].completed, offset + static_cast<std::int64_t>(i));
        EXPECT_EQ(h.progress.back().total, offset + static_cast<std::int64_t>(candidates.size()));
        EXPECT_EQ(h.progress.back().percent, 100);

        // What each kind ends as when nothing stops the run; a quota/auth breaker may
        // end any remote read that had not finished, a stop any that had not started.
        auto expected = [](Kind kind) -> std::pair<OutcomeStatus, std::string> {
            switch (kind) {
            // An empty text here means that the message is not compared, only the status.
            case LocalHit: return { OutcomeStatus::Resolved, "" };
            case RemoteHit: return { OutcomeStatus::Resolved, "" };
            case Serial: return { OutcomeStatus::Resolved, "" };
            case RemoteNothing: return { OutcomeStatus::ManualReview, "EXTRACTOR_ALL_ENGINES_FAILED" };
            case RemoteFailure: return { OutcomeStatus::Unresolved, "REMOTE_EXTRACTION_FAILED:SystemError" };
            case Quota: return { OutcomeStatus::QuotaExhausted, "REMOTE_QUOTA_EXHAUSTED:GlmRequestError" };
            case Auth: return { OutcomeStatus::AuthFailed, "REMOTE_AUTH_FAILED:GlmRequestError" };
            case Timeout: return { OutcomeStatus::Timeout, "REMOTE_TIMEOUT:GlmRequestError" };
            // Both link kinds fail in the same recovery step. The provider family alone decides
            // between Retained and Unresolved.
            case Link: return { OutcomeStatus::Retained, "URL_RECOVERY_WORKER_FAILED" };
            case ProviderLink: return { OutcomeStatus::Unresolved, "URL_RECOVERY_WORKER_FAILED" };
            case Duplicate: return { OutcomeStatus::Duplicate, "CURRENT_RUN_DUPLICATE_SKIP" };
            case Retained: return { OutcomeStatus::Retained, "P0_B_RETENTION" };
            case ProbeThrows: return { OutcomeStatus::Unresolved, "REMOTE_EXTRACTION_FAILED:ExtractionBoundaryError" };
            default: return { OutcomeStatus::Unresolved, "" };
            }
        };
        // Only these kinds may be ended by a breaker or a stop. Any other kind, including a probe
        // that throws, must reach its expected result even in rounds where one of them occurs.
        auto is_remote = [](Kind kind) {
            return kind == RemoteHit || kind == Serial || kind == RemoteNothing || kind == RemoteFailure
                || kind == Quota || kind == Auth || kind == Timeout;
        };
        std::optional<OutcomeStatus> breaker;
        for (auto const& outcome : outcomes) {
            Kind kind = kinds[outcome.sequence()];
            // A read that was itself refused carries REMOTE_QUOTA_EXHAUSTED:GlmRequestError as its
            // message, while an outcome given by the breaker carries just REMOTE_QUOTA_EXHAUSTED.
            // Comparing message and reason code tells them apart, and the refused read goes on to
            // the normal check below.
            if (is_remote(kind) && outcome.message() == outcome.reason_code()
                && (outcome.status() == OutcomeStatus::QuotaExhausted || outcome.status() == OutcomeStatus::AuthFailed)) {
                // Given by the breaker (message = reason code): all such carry one status.
                if (breaker) {
                    EXPECT_EQ(outcome.status(), *breaker);
                }
                breaker = outcome.status();
                continue;
            }
            if (is_remote(kind) && outcome.status() == OutcomeStatus::Cancelled) {
                EXPECT_GT(stop_after_calls, 0) << "cancelled without a stop";
                continue;
            }
            auto [status, message] = expected(kind);
            EXPECT_EQ(outcome.status(), status) << "kind " << kind << " seq " << outcome.sequence();
            if (!message.empty()) {
                EXPECT_EQ(outcome.message(), message) << "kind " << kind;
            }
            if (kind == LocalHit) {
                EXPECT_EQ(outcome.payload()["extraction_trace"]["engine"], "local_standard_einvoice_pdf");
            }
            if (kind == RemoteHit) {
                EXPECT_EQ(outcome.payload()["extraction_trace"]["engine"], "track_a");
            }
        }
        // Once the breaker is recorded no read is started any more; only a task
        // already handed to the pool may slip past its withdrawal.
        if (h.calls_at_breaker >= 0) {
            EXPECT_LE(h.service.calls.load() - h.calls_at_breaker, 1);
        }
        // One read per candidate is the most allowed. Local, retained and duplicate candidates
        // need none.
        EXPECT_LE(h.service.calls.load(), count);
        EXPECT_EQ(h.service.workers_made.load(), h.service.workers_closed.load());
        // Two is the cap even in rounds that ask for three workers.
        EXPECT_LE(h.service.max_running.load(), 2);
    }
}

TEST(ExtractionPipeline, ReadsOnAtMostTwoNamedThreadsAndHonoursTheCeiling)
{
    // With four workers requested, the limit is the smaller of the ceiling and 2: ceiling 1 allows
    // one read at a time, and ceiling 5 still allows only two.
    for (int ceiling : { 1, 2, 5 }) {
        Harness h(4, [ceiling] { return ceiling; });
        // The reads need some duration to overlap. Instant ones could finish one by one and hide a
        // broken limit.
        h.service.max_delay = std::chrono::microseconds(2000);
        std::vector<DocumentCandidate> candidates;
        for (int i = 0; i < 10; ++i)
            candidates.push_back(h.file("/s/p" + std::to_string(i) + ".pdf", i));
        auto outcomes = h.pipeline->extract(candidates);
        SCOPED_TRACE(ceiling);
        for (auto const& outcome : outcomes)
            EXPECT_EQ(outcome.status(), OutcomeStatus::Resolved);
        EXPECT_LE(h.service.max_running.load(), std::min(ceiling, 2));
        // Searching at position 0 makes rfind a prefix test. A read on the calling thread,
        // recorded as main, would fail it.
        for (auto const& name : h.service.thread_names)
            EXPECT_EQ(name.rfind("invoice-extract", 0), 0u) << name;
        // The document context carries the run's date bounds.
        EXPECT_EQ(h.service.contexts.front()["search_since_date"], "2024-05-01");
        EXPECT_EQ(h.service.contexts.front()["search_before_date"], "2024-06-01");
    }
}

TEST(ExtractionPipeline, FailureMappingUsesTypedFailuresOnly)
{
    struct Case {
        RemoteBehaviour behaviour;
        OutcomeStatus status;
        std::string message;
    };
    // Failed reads append the type of the failure to their category, and both 401 and 403 count as
    // failed authentication. The last row has no type, because there the read ended without a
    // result and the document goes to manual review.
    Case cases[] = {
        { RemoteBehaviour::Quota, OutcomeStatus::QuotaExhausted, "REMOTE_QUOTA_EXHAUSTED:GlmRequestError" },
        { RemoteBehaviour::Auth401, OutcomeStatus::AuthFailed, "REMOTE_AUTH_FAILED:GlmRequestError" },
        { RemoteBehaviour::Auth403, OutcomeStatus::AuthFailed, "REMOTE_AUTH_FAILED:GlmRequestError" },
        { RemoteBehaviour::Timeout, OutcomeStatus::Timeout, "REMOTE_TIMEOUT:GlmRequestError" },
        // An access-denied file and a "quota" in some text are ordinary failures.
        { RemoteBehaviour::OtherFailure, OutcomeStatus::Unresolved, "REMOTE_EXTRACTION_FAILED:SystemError" },
        { RemoteBehaviour::QuotaInText, OutcomeStatus::Unresolved, "REMOTE_EXTRACTION_FAILED:RuntimeError" },
        { RemoteBehaviour::AllEnginesFail, OutcomeStatus::ManualReview, "EXTRACTOR_ALL_ENGINES_FAILED" },
    };
    for (auto const& c : cases) {
        // A new harness for each row keeps a tripped breaker, and the earlier registration of
        // one.pdf, from affecting the next row.
        Harness h;
        h.service.behaviour["/s/one.pdf"] = c.behaviour;
        auto outcome = h.pipeline->resolve_one(h.file("/s/one.pdf", 0));
        SCOPED_TRACE(c.message);
        EXPECT_EQ(outcome.status(), c.status);
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_EQ(outcome.artifact_path(), "/s/one.pdf");
        // resolve_one makes a worker for the single document and must close it even when the read
        // fails.
        EXPECT_EQ(h.service.workers_closed.load(), 1);
    }
}

TEST(ExtractionPipeline, SerialCandidateRunsAloneAndItsBreakerReachesTheNextSegment)
{
    Harness h;
    h.service.behaviour["/s/serial.pdf"] = RemoteBehaviour::Auth401;
    // The serial candidate splits the run into three segments: a, then serial.pdf, then b and c.
    // Its refusal falls between the outer two, so a is already read and the last segment has not
    // started.
    std::vector<DocumentCandidate> candidates = {
        h.file("/s/a.pdf", 0),
        h.file("/s/serial.pdf", 1, false),
        h.file("/s/b.pdf", 2),
        h.file("/s/c.pdf", 3),
    };
    auto outcomes = h.pipeline->extract(candidates);
    EXPECT_EQ(outcomes[0].status(), OutcomeStatus::Resolved);
    EXPECT_EQ(outcomes[1].status(), OutcomeStatus::AuthFailed);
    // The message without a failure type shows that b and c were given the breaker's status and
    // were not refused themselves.
    for (int i : { 2, 3 }) {
        EXPECT_EQ(outcomes[i].status(), OutcomeStatus::AuthFailed);
        EXPECT_EQ(outcomes[i].reason_code(), "REMOTE_AUTH_FAILED");
        EXPECT_EQ(outcomes[i].message(), "REMOTE_AUTH_FAILED");
    }
    EXPECT_EQ(h.service.calls.load(), 2); // a.pdf and serial.pdf; b and c never ran
    // The serial candidate ran on the calling thread.
    EXPECT_TRUE(h.service.thread_names.contains("main"));
}

TEST(ExtractionPipeline, StopDuringTheSerialPhaseCancelsEveryLaterCandidate)
{
    Harness h;
    std::vector<DocumentCandidate> candidates;
    for (int i = 0; i < 6; ++i)
        candidates.push_back(h.file("/s/s" + std::to_string(i) + ".pdf", i));
    // The stop comes while the third candidate is probed.
    struct StoppingReader final : LocalDocumentReader {
        Harness* h;
        tallywick::extract::LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
            tallywick::extract::ProbeContext const& context) override
        {
            // Raises the flag first and then lets the ordinary probe finish, so the stop arrives
            // in the middle of the local phase and not through a failed probe.
            if (document == "/s/s2.pdf")
                h->stop = true;
            return h->reader.probe_local_only(document, context);
        }
        std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& d) override
        {
            return h->reader.pdf_to_base64_image(d);
        }
    } stopping;
    // The pointer has no initialiser, so it must be set before the first probe uses it.
    stopping.h = &h;
    CandidatePreflight::Dependencies deps;
    deps.reader = &stopping;
    deps.side_store = h.side_store;
    deps.recovery_client_factory = make_unavailable_url_recovery_client_factory();
    CandidatePreflight preflight(std::move(deps), {});
    // Only the stop function is set, so this pipeline writes nothing to the harness's progress and
    // events.
    ExtractionPipeline pipeline(preflight, *h.remote, { .stop_requested = [&] { return h.stop.load(); } });

    auto outcomes = pipeline.extract(candidates);
    // Documents 0 and 1 were probed before the stop, yet they must end as Cancelled too, since
    // their remote reads had not started.
    for (auto const& outcome : outcomes) {
        EXPECT_EQ(outcome.status(), OutcomeStatus::Cancelled);
        EXPECT_EQ(outcome.reason_code(), "STOP_REQUESTED");
    }
    EXPECT_EQ(h.service.calls.load(), 0);
}

TEST(ExtractionPipeline, EmptyListAndOrderAndCoercion)
{
    Harness h;
    // An empty list still makes one progress report, with the given offset and total: 3 of 7.
    EXPECT_TRUE(h.pipeline->extract({}, 3, 7).empty());
    ASSERT_EQ(h.progress.size(), 1u);
    EXPECT_EQ(h.progress[0].completed, 3);
    EXPECT_EQ(h.progress[0].total, 7);

    // Passed in as 9, 4, 6 and returned as 4, 6, 9. The sequence sets the order, not the place in
    // the list, and gaps are allowed.
    auto outcomes = h.pipeline->extract({ h.file("/s/z.pdf", 9), h.file("/s/y.pdf", 4), h.file("/s/x.pdf", 6) });
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].sequence(), 4);
    EXPECT_EQ(outcomes[1].sequence(), 6);
    EXPECT_EQ(outcomes[2].sequence(), 9);

    // A remote extractor answering for another document.
    struct WrongRemote final : RemoteCandidateExtractor {
        DocumentCandidate other;
        explicit WrongRemote(DocumentCandidate o)
            : other(std::move(o))
        {
        }
        RemoteResult extract(DocumentCandidate const&) override
        {
            // Answers with the candidate of sequence 77 whatever it is asked, so the pipeline has
            // to compare the answer with the candidate it sent.
            return ExtractionOutcome::resolved(other, Json::object());
        }
    } wrong(h.file("/s/other.pdf", 77));
    ExtractionPipeline mismatched(*h.preflight, wrong, {});
    auto outcome = mismatched.extract({ h.file("/s/w.pdf", 1) });
    // The foreign answer is replaced, not passed on, and the outcome stays with sequence 1, the
    // candidate that was asked about. Otherwise that document would end without an outcome of its
    // own.
    EXPECT_EQ(outcome[0].status(), OutcomeStatus::Unresolved);
    EXPECT_EQ(outcome[0].reason_code(), "OUTCOME_IDENTITY_MISMATCH");
    EXPECT_EQ(outcome[0].sequence(), 1);
}

TEST(ExtractionPipeline, LinkReadRemotelyThatNeedsAPersonIsRetainedWithoutProviderFamily)
{
    Harness h;
    CandidatePreflight::Dependencies deps;
    deps.reader = &h.reader;
    deps.side_store = h.side_store;
    // Unlike the harness's own recovery client, this one yields a file, so the link goes on to a
    // remote read.
    deps.recovery_client_factory = [] { return std::make_unique<DownloadingRecoveryClient>("/staging/u"); };
    CandidatePreflight preflight(std::move(deps), {});
    ExtractionPipeline pipeline(preflight, *h.remote, {});
    // Behaviours are keyed by the path of the recovered file, as that is what the worker reads.
    // Only files 0 and 1 are scripted to fail, so the nuonuo link further down resolves.
    h.service.behaviour["/staging/u/recovered_url_0.pdf"] = RemoteBehaviour::AllEnginesFail;
    h.service.behaviour["/staging/u/recovered_url_1.pdf"] = RemoteBehaviour::AllEnginesFail;

    auto generic = pipeline.resolve_one(CandidatePipeline("").build(link_record("https://x.example.com/a"), 0));
    EXPECT_EQ(generic.status(), OutcomeStatus::Retained);
    EXPECT_EQ(generic.reason_code(), "EXTRACTOR_ALL_ENGINES_FAILED");
    // The artifact is the recovered file and not the link, so the download can still be found
    // after the link is retained.
    EXPECT_EQ(generic.artifact_path(), "/staging/u/recovered_url_0.pdf");
    auto provider = pipeline.resolve_one(CandidatePipeline("").build(link_record("https://fp.example.cn/b", "baiwang"), 1));
    EXPECT_EQ(provider.status(), OutcomeStatus::Unresolved);

    // A resolved link marks its provider group done for later links of the group.
    auto first = CandidatePipeline("").build(link_record("https://fp.example.cn/c", "nuonuo"), 2);
    // The sibling has a different URL, so only the copied group key can make it a duplicate. first
    // has to be resolved before it, or the group would not be marked done yet.
    Json sibling_record = link_record("https://fp.example.cn/d", "nuonuo");
    sibling_record["provider_group_key"] = first.identity().provider_group_key;
    EXPECT_EQ(pipeline.resolve_one(first).status(), OutcomeStatus::Resolved);
    auto sibling = pipeline.resolve_one(CandidatePipeline("").build(sibling_record, 3));
    EXPECT_EQ(sibling.status(), OutcomeStatus::Duplicate);
    EXPECT_EQ(sibling.reason_code(), "PROVIDER_GROUP_ALREADY_PROCESSED");
}

TEST(ExtractionPipeline, RetryReleasesAndResolvesAgainButRefusesWhatThisRunDidNotRegister)
{
    Harness h;
    h.service.script = [](int call, std::string const&) {
        // Call 1 is the first attempt and call 2 the retry, so the retry resolves only if the
        // document is really read again.
        return call == 1 ? RemoteBehaviour::Timeout : RemoteBehaviour::Resolve;
    };
    auto failed = h.file("/s/slow.pdf", 0);
    EXPECT_EQ(h.pipeline->resolve_one(failed).status(), OutcomeStatus::Timeout);
    // The first attempt registered the document in this run. The retry has to release that
    // registration first, or the document would be turned away as a duplicate, as happens to
    // sequence 1 below.
    auto retried = h.pipeline->retry_current_run_failures({ failed });
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].status(), OutcomeStatus::Resolved);

    auto duplicate = h.file("/s/slow.pdf", 1); // same document: a duplicate, never registered
    EXPECT_EQ(h.pipeline->resolve_one(duplicate).status(), OutcomeStatus::Duplicate);
    // Taken before the refused retry, so the comparison after it shows that the refusal comes
    // before any read.
    int calls = h.service.calls.load();
    auto unknown = h.file("/s/never.pdf", 2);
    EXPECT_THROW(h.pipeline->retry_current_run_failures({ unknown }), ExtractionPipelineError);
    EXPECT_EQ(h.service.calls.load(), calls);

    struct NoRelease final : CandidateLocalParser {
        // Overrides preflight alone, so releasing is left to the base class, and the retry ends in
        // the error checked below.
        PreflightResult preflight(DocumentCandidate const&) override { return std::monostate {}; }
    } no_release;
    ExtractionPipeline plain(no_release, *h.remote, {});
    try {
        plain.retry_current_run_failures({ failed });
        FAIL() << "retry without release accepted";
    } catch (ExtractionPipelineError const& error) {
        EXPECT_STREQ(error.what(), "local parser does not support explicit current-run retries");
    }
}

TEST(ExtractionPipeline, FailingCallbacksAndAMissingPreparedInputNeverEscape)
{
    Harness h;
    ExtractionPipeline::Options options;
    // All three functions throw. Progress and trace are mere reports, so losing one must not cost
    // an outcome, and a run whose ceiling cannot be determined must still finish.
    options.progress_callback = [](std::int64_t, std::int64_t, int) { throw std::runtime_error("ui gone"); };
    options.trace_sink = [](Json const&) { throw std::runtime_error("trace gone"); };
    options.verified_ceiling = [] () -> int { throw std::runtime_error("no ceiling"); };
    // A preflight that sends everything remote without preparing anything.
    struct Unprepared final : CandidateLocalParser {
        // A monostate holds no outcome, so the candidate goes on to the remote side, where the
        // store has no input for it.
        PreflightResult preflight(DocumentCandidate const&) override { return std::monostate {}; }
    } unprepared;
    ExtractionPipeline pipeline(unprepared, *h.remote, std::move(options));
    // The second candidate shows that the run goes on after the callbacks have thrown for the
    // first.
    auto outcomes = pipeline.extract({ h.file("/s/m1.pdf", 0), h.file("/s/m2.pdf", 1) });
    ASSERT_EQ(outcomes.size(), 2u);
    for (auto const& outcome : outcomes) {
        EXPECT_EQ(outcome.status(), OutcomeStatus::Unresolved);
        EXPECT_EQ(outcome.message(), "REMOTE_EXTRACTION_FAILED:MissingPreparedInput");
    }
}

TEST(ExtractionProgress, StageMappingTable)
{
    struct Case {
        std::int64_t completed, total;
        int percent, progress;
    };
    // Stage progress maps 0 to 100 percent onto 45 to 90 and drops the fraction: 33 percent gives
    // 45 + 14.85, so 59, and 50 percent gives 45 + 22.5, so 67. A total of 0 counts as finished
    // and yields 100 percent, with no division by zero.
    Case cases[] = { { 0, 0, 100, 90 }, { 0, 10, 0, 45 }, { 1, 3, 33, 59 }, { 5, 10, 50, 67 }, { 10, 10, 100, 90 } };
    for (auto const& c : cases) {
        EXPECT_EQ(progress_percent(c.completed, c.total), c.percent);
        auto stage = extraction_stage_progress(c.completed, c.total, c.percent);
        EXPECT_EQ(stage.progress, c.progress);
        EXPECT_EQ(stage.status_text,
            "正在解析发票 (" + std::to_string(c.completed) + "/" + std::to_string(c.total) + ")...");
    }
    // More completed than expected, 12 of 10, is capped at 100 and does not become 120.
    EXPECT_EQ(progress_percent(12, 10), 100);
    int reported = -1;
    // The adapter turns a three-number progress report into a stage value and a text: 2 of 4 at 50
    // percent arrives as 67.
    make_stage_progress_callback([&](int progress, std::string const&) { reported = progress; })(2, 4, 50);
    EXPECT_EQ(reported, 67);
}

TEST(SharedRuntimeRemoteExtractor, CeilingIsTheLargestProfileLimitWithinOneToTwo)
{
    struct Case {
        std::vector<int> limits;
        int ceiling;
    };
    // The largest limit is taken and then held between 1 and 2: { 1, 3 } gives 3, cut to 2, while
    // { 0 } and the empty list are raised to 1, so that one read can still run.
    Case cases[] = { { {}, 1 }, { { 1 }, 1 }, { { 1, 3 }, 2 }, { { 0 }, 1 }, { { 2, 1 }, 2 } };
    FakeModelService service;
    for (auto const& c : cases) {
        SharedRuntimeRemoteExtractor remote({
            .side_store = std::make_shared<PreparedInputStore>(),
            .worker_factory = fake_worker_factory(service),
            .profile_concurrency = [limits = c.limits] { return limits; },
        });
        EXPECT_EQ(remote.verified_ceiling(), c.ceiling);
    }
}
