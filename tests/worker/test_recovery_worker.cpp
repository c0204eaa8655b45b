// A recovery worker for tests only: the product's job runner with the seams that let
// it reach the tests' loopback invoice platforms. The seams come from the file named
// by --seams (never from the job file):
//   {"hosts": {"shop.test": 41234, ...}, "ca_file": "/tmp/.../ca.pem",
//    "hang_with_browser": false}
// Loopback counts as public only for the named hosts' resolution. With
// hang_with_browser it starts a headless Chromium and then waits forever, to show
// that the caller kills the whole tree at the deadline.
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/json.h"
#include "net/address_classifier.h"
#include "net/chromium_browser.h"
#include "net/ip_address.h"
#include "pipeline/url_recovery_job.h"

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tallywick;

namespace {

struct LoopbackIsPublic : net::AddressClassifier {
    bool is_public_unicast(net::IpAddress const& address) const override
    {
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        return net::is_public_unicast(address);
    }
};

}

int main(int argc, char** argv)
{
    std::string seams_path;
    std::string job_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--seams" && i + 1 < argc)
            seams_path = argv[++i];
        else if (arg == "--url-recovery-worker" && i + 1 < argc)
            job_path = argv[++i];
    }
    if (seams_path.empty() || job_path.empty()) {
        std::fprintf(stderr, "usage: test_recovery_worker --seams FILE --url-recovery-worker JOB\n");
        return 2;
    }
    try {
        auto seams = core::parse_json(core::read_file(seams_path));
        auto hosts = core::json_value(seams, "hosts");
        if (core::json_bool(seams, "hang_with_browser")) {
            auto found = net::chromium_candidates({});
            if (found.empty())
                return 3;
            auto job = core::parse_json(core::read_file(job_path));
            net::ChromiumBrowser browser(net::ChromiumBrowserOptions { found.front(), core::json_string(job, "staging_dir") });
            std::fprintf(stderr, "browser %d started; hanging\n", static_cast<int>(browser.pid()));
            while (true)
                ::pause();
        }
        providers::PdfConverterOptions options;
        auto resolve = [hosts](std::string const& host, int) -> std::vector<std::string> {
            if (hosts.is_object() && hosts.contains(host))
                return { "127.0.0.1" };
            throw std::runtime_error("unknown test host");
        };
        options.policy.system_resolver = resolve;
        options.policy.public_resolver = resolve;
        options.policy.proxy = net::ProxySpecification::none();
        if (hosts.is_object()) {
            for (auto const& [host, port] : hosts.items())
                options.policy.allowed_host_ports.push_back({ host, port.get<int>() });
        }
        options.policy.address_classifier = std::make_shared<LoopbackIsPublic>();
        options.transport.ca_file = core::json_string(seams, "ca_file");
        options.transport.address_classifier = std::make_shared<LoopbackIsPublic>();
        return pipeline::run_url_recovery_job(job_path, std::move(options));
    } catch (...) {
        auto info = core::describe_exception(std::current_exception());
        std::fprintf(stderr, "URL recovery worker failed: %s (%s)\n", info.type_name.c_str(), info.message.c_str());
        return 1;
    }
}
