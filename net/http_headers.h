#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::net {

// HTTP header fields: names compared without regard to case, insertion order kept.
class HttpHeaders {
public:
    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields);

    // Replaces every field of that name (keeps the first one's place).
    void set(std::string_view name, std::string value);
    // Adds a field; a second field of the same name is joined with ", " the way
    // HTTP allows repeated fields to be combined.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    bool contains(std::string_view name) const;
    std::optional<std::string> get(std::string_view name) const;
    std::string value_or(std::string_view name, std::string fallback) const;

    std::vector<std::pair<std::string, std::string>> const& fields() const { return m_fields; }
    bool empty() const { return m_fields.empty(); }
    size_t size() const { return m_fields.size(); }

    bool operator==(HttpHeaders const&) const = default;

    static bool names_equal(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

}
