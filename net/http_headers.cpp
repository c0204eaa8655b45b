/*
 * Keeps header fields in a vector and finds them by linear search, folding only ASCII letters so
 * the locale has no influence. set() and add() both look for the name first, so a name takes up at
 * most one field. Lookups ignore case, but the defaulted equality compares spelling and order too.
 */
#include "net/http_headers.h"

#include <algorithm>

namespace tallywick::net {

bool HttpHeaders::names_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Going through set() means that a name listed twice ends with its last value, at the place of the
// first.
HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    for (auto const& [name, value] : fields)
        set(name, value);
}

void HttpHeaders::set(std::string_view name, std::string value)
{
    auto it = std::find_if(m_fields.begin(), m_fields.end(), [&](auto const& f) { return names_equal(f.first, name); });
    if (it == m_fields.end()) {
        m_fields.emplace_back(std::string(name), std::move(value));
        return;
    }
    // Only the value changes: after setting Accept and then ACCEPT, the field is still spelled
    // Accept.
    it->second = std::move(value);
    auto index = it - m_fields.begin();
    m_fields.erase(std::remove_if(m_fields.begin() + index + 1, m_fields.end(),
                       [&](auto const& f) { return names_equal(f.first, name); }),
        m_fields.end());
}

void HttpHeaders::add(std::string_view name, std::string_view value)
{
    auto it = std::find_if(m_fields.begin(), m_fields.end(), [&](auto const& f) { return names_equal(f.first, name); });
    if (it == m_fields.end()) {
        m_fields.emplace_back(std::string(name), std::string(value));
        return;
    }
    // Adding a and then b under one name gives the single value "a, b".
    it->second += ", ";
    it->second += value;
}

void HttpHeaders::remove(std::string_view name)
{
    m_fields.erase(std::remove_if(m_fields.begin(), m_fields.end(), [&](auto const& f) { return names_equal(f.first, name); }),
        m_fields.end());
}

bool HttpHeaders::contains(std::string_view name) const
{
    return std::any_of(m_fields.begin(), m_fields.end(), [&](auto const& f) { return names_equal(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const
{
    for (auto const& [key, value] : m_fields) {
        if (names_equal(key, name))
            return value;
    }
    return std::nullopt;
}

std::string HttpHeaders::value_or(std::string_view name, std::string fallback) const
{
    auto value = get(name);
    // The fallback stands in only for a missing field; a field with an empty value returns that
    // empty value.
    return value ? *value : std::move(fallback);
}

}
