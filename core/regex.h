#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::core {

// One match: byte offsets into the subject; groups that did not take part are empty
// and report matched(i) == false.
class RegexMatch {
public:
    std::string_view group(size_t index = 0) const;
    std::string_view named(std::string_view name) const;
    bool matched(size_t index) const;
    size_t start(size_t index = 0) const;
    size_t end(size_t index = 0) const;
    size_t group_count() const { return m_spans.size(); }

private:
    friend class Regex;
    std::string_view m_subject;
    std::vector<std::pair<size_t, size_t>> m_spans; // npos start = did not match
    std::shared_ptr<void const> m_code;
};

// PCRE2 in UTF + UCP mode (Unicode classes for \d, \w, \s), JIT-compiled, with a
// match limit so hostile input cannot make a pattern run away. Invalid UTF-8 in a
// subject never raises (PCRE2 matches around it).
class Regex {
public:
    enum Flags : unsigned {
        None = 0,
        CaseInsensitive = 1,
        DotAll = 2,
        Multiline = 4,
        Extended = 8,
    };

    // Throws core::Failure ("REGEX_INVALID") for a bad pattern: patterns are ours.
    explicit Regex(std::string_view pattern, unsigned flags = None);

    std::optional<RegexMatch> search(std::string_view subject, size_t start_offset = 0) const;
    // The whole subject must match.
    bool full_match(std::string_view subject) const;
    bool contains(std::string_view subject) const { return search(subject).has_value(); }
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // A match points into its subject: a temporary string would leave it dangling.
    std::optional<RegexMatch> search(std::string&&, size_t = 0) const = delete;
    std::vector<RegexMatch> find_all(std::string&&) const = delete;
    std::optional<RegexMatch> search(char const* subject, size_t start_offset = 0) const
    {
        return search(std::string_view(subject), start_offset);
    }
    std::vector<RegexMatch> find_all(char const* subject) const { return find_all(std::string_view(subject)); }
    std::string replace_all(std::string_view subject, std::function<std::string(RegexMatch const&)> const& replacement) const;
    std::string replace_all(std::string_view subject, std::string_view literal) const;
    // Splits around matches (like Python's re.split without groups).
    std::vector<std::string> split(std::string_view subject) const;

    std::string const& pattern() const { return m_pattern; }

private:
    std::optional<RegexMatch> match_at(std::string_view subject, size_t offset, bool anchored_full) const;

    std::string m_pattern;
    std::shared_ptr<void const> m_code;
};

}
