#include "core/failure.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace tallywick::core {

Failure::Failure(std::string type_name, std::string reason_code, std::string user_message, std::string text)
    : m_type_name(std::move(type_name))
    , m_reason_code(std::move(reason_code))
    , m_user_message(std::move(user_message))
    , m_text(std::move(text))
{
}

FailureInfo describe_exception(std::exception_ptr const& error)
{
    if (!error)
        return { "UnknownException", "", "", "" };
    try {
        std::rethrow_exception(error);
    } catch (Failure const& f) {
        return { f.type_name(), f.text(), f.reason_code(), f.user_message() };
    } catch (std::system_error const& e) {
        return { "SystemError", e.what(), "", "" };
    } catch (std::invalid_argument const& e) {
        return { "InvalidArgument", e.what(), "", "" };
    } catch (std::out_of_range const& e) {
        return { "OutOfRange", e.what(), "", "" };
    } catch (std::logic_error const& e) {
        return { "LogicError", e.what(), "", "" };
    } catch (std::runtime_error const& e) {
        return { "RuntimeError", e.what(), "", "" };
    } catch (std::bad_alloc const& e) {
        return { "BadAlloc", e.what(), "", "" };
    } catch (std::exception const& e) {
        return { "Exception", e.what(), "", "" };
    } catch (...) {
        // The one place that names every failure: what is no std::exception is unknown.
        return { "UnknownException", "", "", "" };
    }
}

static std::string fold_unsafe_runs(std::string_view text, bool upper)
{
    std::string out;
    bool pending_sep = false;
    for (unsigned char c : text) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '_') {
            if (pending_sep) {
                out.push_back('_');
                pending_sep = false;
            }
            if (upper && c >= 'a' && c <= 'z')
                c = static_cast<unsigned char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z')
                c = static_cast<unsigned char>(c - 'A' + 'a');
            out.push_back(static_cast<char>(c));
        } else {
            pending_sep = true;
        }
    }
    size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos)
        return {};
    size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

std::string safe_reason_code(std::string_view text, std::string_view fallback)
{
    std::string folded = fold_unsafe_runs(text, true);
    return folded.empty() ? std::string(fallback) : folded;
}

std::string safe_name(std::string_view name)
{
    std::string folded = fold_unsafe_runs(name.empty() ? std::string_view("callback") : name, false);
    return folded.empty() ? std::string("callback") : folded;
}

}
