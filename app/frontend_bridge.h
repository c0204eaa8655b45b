#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tallywick::app {

inline constexpr std::string_view BRIDGE_TOKEN_HEADER = "X-Tallywick-Token";
inline constexpr std::string_view BRIDGE_LOOPBACK_HOST = "127.0.0.1";

// A call whose arguments do not fit the method: answered with 400 and this text.
class BridgeArgumentError : public core::Failure {
public:
    explicit BridgeArgumentError(std::string text)
        : core::Failure("BridgeArgumentError", "", "", std::move(text))
    {
    }
};

// One bound method: receives the JSON array of arguments, answers a JSON value.
using BridgeMethod = std::function<core::Json(core::Json const& arguments)>;

// The program's local HTTP server between the page and the application object.
// It listens on 127.0.0.1 only and serves the files of one folder (flat, a fixed set
// of types) and `POST /api/<method>` for the methods bound to it, nothing else.
// Every request must name the server itself in `Host` (defeats DNS rebinding); a
// request that carries an `Origin` must come from the page's own origin; every call
// must carry the per-launch token in `X-Tallywick-Token`.
class FrontendBridge {
public:
    // A token is generated when none is given.
    explicit FrontendBridge(std::filesystem::path static_root, std::string token = {});
    ~FrontendBridge();
    FrontendBridge(FrontendBridge const&) = delete;
    FrontendBridge& operator=(FrontendBridge const&) = delete;

    // Binds a method by its exact name; only before start(). Names beginning with
    // "_" or holding anything but letters, digits and "_" are refused.
    void bind(std::string const& name, BridgeMethod method);
    bool has_method(std::string const& name) const;

    // Listens on 127.0.0.1 at the port (0: a free one chosen by the system) and serves
    // on a background thread; returns the port. Throws core::Failure
    // ("BRIDGE_BIND_FAILED") when the port cannot be had.
    uint16_t start(uint16_t port = 0);
    // Stops serving and waits for the server thread; safe to call twice.
    void stop();

    bool is_running() const;
    uint16_t port() const { return m_port; }
    std::string const& token() const { return m_token; }
    std::string origin() const;   // "http://127.0.0.1:<port>"
    std::string page_url() const; // "<origin>/?token=<token>"

private:
    struct Server;

    std::filesystem::path m_static_root;
    std::string m_token;
    std::map<std::string, BridgeMethod, std::less<>> m_methods;
    std::unique_ptr<Server> m_server;
    std::thread m_thread;
    uint16_t m_port { 0 };
};

// Checks of one call's argument array, for the bindings.
class BridgeArguments {
public:
    BridgeArguments(std::string_view method, core::Json const& arguments);

    // Refuses a count outside [min_count, max_count].
    void expect_count(size_t min_count, size_t max_count) const;
    size_t count() const { return m_arguments.size(); }

    // The argument at the index as text; absent optional arguments give the fallback.
    std::string text(size_t index) const;
    std::string text_or(size_t index, std::string fallback) const;
    // The argument at the index as a JSON object.
    core::Json object(size_t index) const;

private:
    [[noreturn]] void refuse(size_t index, std::string_view expected) const;

    std::string m_method;
    core::Json const& m_arguments;
};

}
