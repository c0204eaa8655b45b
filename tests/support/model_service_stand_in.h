#pragma once

#include "core/json.h"
#include "tests/support/loopback_http_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallywick::test_support {

// A loopback HTTPS stand-in of the GLM model service: the layout-parsing and the
// chat-completions endpoints with their paths, bearer key, JSON bodies and models,
// answering from a script per model with the faults the real service shows (business
// codes, HTTP errors, slow answers, dropped connections, broken JSON).
class ModelServiceStandIn {
public:
    // One scripted answer.
    struct Reply {
        enum class Kind { Answer, Drop, Hold };
        Kind kind { Kind::Answer };
        int status { 200 };
        std::string body;         // sent as application/json
        double delay_seconds { 0 }; // before answering (slow answers, time-outs)
        std::vector<std::pair<std::string, std::string>> headers; // extra response headers
    };

    static Reply answer(int status, std::string body, double delay_seconds = 0);
    static Reply chat(std::string const& content, double delay_seconds = 0);
    static Reply ocr(std::string const& md_results);
    // HTTP `status` with the service's error body {"error": {"code": "<code>", ...}}.
    static Reply error(int status, std::string const& code);
    // HTTP 200 with a top-level business code.
    static Reply business_code(long long code);
    // Headers and half a body, then the connection is cut.
    static Reply drop();
    // A body that does not match its declared gzip encoding: no answer can be read.
    static Reply bad_encoding();
    // Waits until release_held() (to see how many requests run at once).
    static Reply hold(Reply then);

    struct Received {
        std::string path;
        std::string model;
        std::string authorization;
        std::string content_type;
        core::Json body;
    };

    explicit ModelServiceStandIn(std::string api_key = "test-api-key-123456");
    ~ModelServiceStandIn();

    // Answers for requests naming `model` ("glm-ocr", "glm-4-flash", "glm-4.5v"), in
    // order; when none is left, the default reply of that model.
    void script(std::string const& model, std::vector<Reply> replies);
    void set_default(std::string const& model, Reply reply);

    void release_held();
    // How many requests are held right now / at most at once, for one model.
    int held(std::string const& model) const;
    int max_in_flight(std::string const& model) const;
    void wait_until_held(std::string const& model, int count) const;

    std::vector<Received> received() const;
    std::vector<Received> received(std::string const& model) const;
    size_t request_count(std::string const& model) const { return received(model).size(); }

    // "https://127.0.0.1:<port>": the value of `glm_api_base`.
    std::string api_base() const;
    std::filesystem::path ca_file() const { return m_server.ca_file(); }
    std::shared_ptr<TestCertificateAuthority> authority() const { return m_server.authority(); }

private:
    void handle(std::string const& path, httplib::Request const& request, httplib::Response& response);
    Reply next_reply(std::string const& model);

    std::string m_api_key;
    LoopbackHttpServer m_server;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::map<std::string, Reply> m_defaults;
    std::map<std::string, int> m_in_flight;
    std::map<std::string, int> m_max_in_flight;
    std::map<std::string, int> m_held;
    std::vector<Received> m_received;
    bool m_released { false };
    bool m_stopping { false };
};

}
