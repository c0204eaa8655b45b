#include "core/named_thread.h"

#include <pthread.h>

namespace tallywick::core {

static thread_local std::string t_thread_name = "main";

std::string const& current_thread_name()
{
    return t_thread_name;
}

static void set_os_name(std::string const& name)
{
    // Cut on a UTF-8 character boundary within the OS's 15-byte limit.
    size_t cut = name.size() < 15 ? name.size() : 15;
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    pthread_setname_np(pthread_self(), name.substr(0, cut).c_str());
}

std::jthread start_named_thread(std::string name, std::function<void(std::stop_token)> body,
    std::function<void(std::exception_ptr)> on_error)
{
    return std::jthread([name = std::move(name), body = std::move(body), on_error = std::move(on_error)](
                            std::stop_token stop) {
        t_thread_name = name;
        set_os_name(name);
        try {
            body(stop);
        } catch (...) {
            // Thread boundary: a failure leaving the body goes to on_error, never to
            // std::terminate.
            if (on_error) {
                try {
                    on_error(std::current_exception());
                } catch (...) {
                    // Thread boundary: a failing error handler has nowhere left to report.
                }
            }
        }
    });
}

std::jthread start_named_thread(std::string name, std::function<void()> body,
    std::function<void(std::exception_ptr)> on_error)
{
    return start_named_thread(
        std::move(name), [body = std::move(body)](std::stop_token) { body(); }, std::move(on_error));
}

}
