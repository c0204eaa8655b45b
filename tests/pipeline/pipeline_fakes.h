/*
 * Lets a test choose, by document path, how a local probe or a remote read ends, without opening a
 * file or calling a service. The local fake holds its own script and its own list of probed paths.
 * The remote fakes made by the factory all report to one FakeModelService, which numbers the
 * calls, picks the outcome and gathers the counts a test checks afterwards. The behaviour maps and
 * the script are read without a lock, so fill them before reading starts. The record builders at
 * the end make the input from which candidates are built.
 */
#pragma once

// Stand-ins for the extractor's two sides and for link recovery, scripted per
// document path, for the preflight and pipeline tests.

#include "core/named_thread.h"
#include "pipeline/candidate_pipeline.h"
#include "pipeline/candidate_preflight.h"
#include "pipeline/document_reader.h"
#include "pipeline/extraction_pipeline.h"
#include "pipeline/remote_candidate_extractor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::pipeline::testing {

using core::Json;

// What the local probe does with a document.
enum class LocalBehaviour { Resolve, NeedsRemote, Invalid, Throw, NoImage };

// What a remote read does with a document.
enum class RemoteBehaviour { Resolve, AllEnginesFail, Quota, Auth401, Auth403, Timeout, OtherFailure, QuotaInText };

inline Json fields_for(std::string const& path)
{
    // The number is the file name without folder and extension, so "/s/a.pdf" gives "a". Documents
    // with the same stem in different folders therefore get the same InvoiceNumber.
    return Json { { "is_invoice", true }, { "InvoiceNumber", std::filesystem::path(path).stem().string() } };
}

class FakeLocalReader final : public LocalDocumentReader {
public:
    std::map<std::string, LocalBehaviour> behaviour; // by document path; default NeedsRemote

    extract::LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
        extract::ProbeContext const&) override
    {
        auto b = lookup(document.string());
        {
            // Probes may come from several threads. The path is recorded before the outcome is
            // chosen, so a document whose probe throws is still listed.
            std::lock_guard lock(m_mutex);
            probed.push_back(document.string());
        }
        switch (b) {
        case LocalBehaviour::Resolve:
            return { extract::ProbeStatus::Resolved, fields_for(document.string()), "LOCAL_STANDARD_EINVOICE_PDF_FAST_PATH",
                "local_standard_einvoice_pdf" };
        case LocalBehaviour::Invalid:
            return { extract::ProbeStatus::Invalid, std::nullopt, "LOCAL_SOURCE_TOO_SMALL", "" };
        case LocalBehaviour::Throw:
            // Leaves by exception instead of a probe status, so the caller gets no
            // LocalExtractionProbe at all for this document.
            throw core::Failure("ExtractionBoundaryError", "", "", "result boundary refused the record");
        // NoImage lands here together with NeedsRemote: the probe passes the document on, and only
        // the later pdf_to_base64_image call comes back empty.
        default:
            return { extract::ProbeStatus::NeedsRemote, std::nullopt, "LOCAL_PROBE_UNRESOLVED", "" };
        }
    }

    std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& document) override
    {
        if (lookup(document.string()) == LocalBehaviour::NoImage)
            return {};
        return { "aW1hZ2U=" };
    }

    // Returns a copy made under the lock, so the caller can go through it while other probes are
    // still adding paths.
    std::vector<std::string> probed_paths() const
    {
        std::lock_guard lock(m_mutex);
        return probed;
    }

private:
    LocalBehaviour lookup(std::string const& path) const
    {
        auto it = behaviour.find(path);
        return it == behaviour.end() ? LocalBehaviour::NeedsRemote : it->second;
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> probed;
};

// The model service's side: shared by every worker the factory makes.
struct FakeModelService {
    std::map<std::string, RemoteBehaviour> behaviour; // by document path; default Resolve
    // When set, decides per call (1-based call number) instead of the map.
    std::function<RemoteBehaviour(int call, std::string const& path)> script;
    std::chrono::microseconds max_delay { 0 }; // each read sleeps up to this, varied per call

    // The counters are atomic because workers on different threads change them, partly outside the
    // mutex.
    std::atomic<int> calls { 0 };
    std::atomic<int> running { 0 };
    std::atomic<int> max_running { 0 };
    std::atomic<int> workers_made { 0 };
    std::atomic<int> workers_closed { 0 };

    // Guards the three containers below. A test that reads them directly should do so after the
    // reads have ended, or take this mutex.
    std::mutex mutex;
    std::set<std::string> thread_names;
    std::vector<std::string> read_paths;
    std::vector<Json> contexts;

    RemoteBehaviour decide(int call, std::string const& path)
    {
        // A script, once set, replaces the map entirely, even for paths the map lists. It is
        // called outside the mutex, so with several workers it can run on more than one thread at
        // once.
        if (script)
            return script(call, path);
        auto it = behaviour.find(path);
        return it == behaviour.end() ? RemoteBehaviour::Resolve : it->second;
    }
};

class FakeRemoteReader final : public RemoteDocumentReader {
public:
    explicit FakeRemoteReader(FakeModelService& service)
        : m_service(service)
    {
    }

    std::optional<Json> extract_remote_only(RemoteReadRequest const& request) override
    {
        int call = 0;
        int now = ++m_service.running;
        // Raises the high-water mark without a lock. A failed exchange reloads seen with the
        // current maximum, so the loop ends either when this thread has stored now or when another
        // thread has stored a value at least as high.
        int seen = m_service.max_running.load();
        while (now > seen && !m_service.max_running.compare_exchange_weak(seen, now)) { }
        {
            // The call number and read_paths are taken together, so read_paths[n - 1]
            // is always the document of call n, whichever thread gets there first.
            std::lock_guard lock(m_service.mutex);
            call = ++m_service.calls;
            m_service.thread_names.insert(core::current_thread_name());
            m_service.read_paths.push_back(request.document.string());
            m_service.contexts.push_back(request.document_context);
        }
        // Sleeps after the mutex is released but while the read still counts as running, so reads
        // can overlap and max_running can show it. The share comes from the last digit of call *
        // 7919: call 1 waits 9/10 of max_delay, call 2 waits 8/10, call 10 not at all. Later calls
        // can thus finish before earlier ones.
        if (m_service.max_delay.count() > 0)
            std::this_thread::sleep_for(m_service.max_delay * ((call * 7919) % 10) / 10);
        --m_service.running;
        // Both traces are set before the outcome is decided, so they are there to be asked for
        // even when the read throws or returns nothing.
        m_trace = Json { { "engine", "track_a" }, { "reason_code", nullptr } };
        m_timing = Json { { "total_ms", 1.5 } };
        switch (m_service.decide(call, request.document.string())) {
        case RemoteBehaviour::Resolve:
            return fields_for(request.document.string());
        case RemoteBehaviour::AllEnginesFail:
            // An empty optional is a normal return: the read came to an end without fields, as
            // opposed to the failures below, which throw.
            return std::nullopt;
        case RemoteBehaviour::Quota:
            throw RemoteServiceFailure::http_status(402, "GlmRequestError");
        case RemoteBehaviour::Auth401:
            throw RemoteServiceFailure::http_status(401, "GlmRequestError");
        case RemoteBehaviour::Auth403:
            throw RemoteServiceFailure::http_status(403, "GlmRequestError");
        case RemoteBehaviour::Timeout:
            throw RemoteServiceFailure::timed_out("GlmRequestError");
        case RemoteBehaviour::QuotaInText:
            // The word quota stands only in the text of a plain runtime_error. Unlike the 402 case
            // it carries no HTTP status and is not made through RemoteServiceFailure.
            throw std::runtime_error("quota exceeded on disk /var: no space left");
        case RemoteBehaviour::OtherFailure:
            // Goes on to the throw after the switch, a filesystem error that has nothing to do
            // with the service.
            break;
        }
        throw std::filesystem::filesystem_error("permission denied", std::make_error_code(std::errc::permission_denied));
    }

    Json last_extraction_trace() const override { return m_trace; }
    Json last_timing_trace() const override { return m_timing; }
    // Counts calls, not workers: closing the same reader twice adds two.
    void close() override { ++m_service.workers_closed; }

private:
    FakeModelService& m_service;
    Json m_trace = Json::object();
    Json m_timing = Json::object();
};

inline RemoteDocumentReaderFactory fake_worker_factory(FakeModelService& service)
{
    // The factory and the readers it makes hold the service by reference, so the service must
    // outlive them all.
    return [&service]() -> std::unique_ptr<RemoteDocumentReader> {
        ++service.workers_made;
        return std::make_unique<FakeRemoteReader>(service);
    };
}

// A link recovery that downloads every link to "{dir}/recovered_{email_id}.pdf".
class DownloadingRecoveryClient final : public UrlRecoveryClient {
public:
    // The counter is optional and not owned; when given, it must outlive the client.
    explicit DownloadingRecoveryClient(std::string dir, std::atomic<int>* calls = nullptr)
        : m_dir(std::move(dir))
        , m_calls(calls)
    {
    }
    std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const& job) override
    {
        if (m_calls)
            ++*m_calls;
        LinkRecoveryRecord record;
        record.status = "downloaded";
        // Only the path is made up; no file is written. With the folder "/d" and the email id
        // "100" it is "/d/recovered_100.pdf", so two links of the same email share one path.
        record.pdf_path = m_dir + "/recovered_" + job.email_id + ".pdf";
        record.resolved_url = job.text_content;
        record.download_mode = "direct";
        record.selected_fields = Json { { "invoice_number", "123" } };
        return { record };
    }

private:
    std::string m_dir;
    std::atomic<int>* m_calls;
};

// A source record of a staged file (the file need not exist: the fakes never read it).
inline Json file_record(std::string const& path, std::string const& uid = "100")
{
    return Json {
        { "filepath", path },
        { "is_url", false },
        { "email_id", uid },
        { "subject", "发票" },
        { "original_filename", std::filesystem::path(path).filename().string() },
        { "candidate_action", "main_chain" },
    };
}

inline Json link_record(std::string const& url, std::string const& family = "", std::string const& uid = "100")
{
    Json record = {
        { "filepath", url },
        { "is_url", true },
        { "email_id", uid },
        { "subject", "电子发票下载" },
        { "source_url", url },
        { "candidate_action", "main_chain" },
    };
    // Without a family both provider keys are absent rather than empty. With family "f" and url
    // "u" the group key is "f:u", so different links of one family fall into different groups.
    if (!family.empty()) {
        record["provider_family"] = family;
        record["provider_group_key"] = family + ":" + url;
    }
    return record;
}

}
