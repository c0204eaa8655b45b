// Compiles a pattern once and runs it over byte strings, returning matches as byte offsets plus a
// view of the subject. Searching and full matching both go through match_at, which creates its own
// match data per call, so a compiled pattern holds no per-match state. find_all repeats the search
// from the end of the previous match, and replacing and splitting are built on its list. Each
// match shares ownership of the compiled code, so looking up a group by name works even after the
// Regex is gone. The code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include "core/failure.h"
#include "core/unicode.h"

#include <pcre2.h>

namespace tallywick::core {

namespace {

constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000;

// Sole owner of the PCRE2 code. The shared pointers see it as void const, yet the deleter stored
// by make_shared still runs this destructor when the last Regex or RegexMatch lets go.
struct Compiled {
    pcre2_code* code { nullptr };
    ~Compiled() { pcre2_code_free(code); }
};

pcre2_code const* code_of(std::shared_ptr<void const> const& p)
{
    return static_cast<Compiled const*>(p.get())->code;
}

}

std::string_view RegexMatch::group(size_t index) const
{
    // A group that took part but matched nothing also gives an empty view; only matched() tells
    // the two apart.
    if (!matched(index))
        return {};
    auto [b, e] = m_spans[index];
    return m_subject.substr(b, e - b);
}

bool RegexMatch::matched(size_t index) const
{
    return index < m_spans.size() && m_spans[index].first != std::string_view::npos;
}

size_t RegexMatch::start(size_t index) const
{
    return matched(index) ? m_spans[index].first : std::string_view::npos;
}

size_t RegexMatch::end(size_t index) const
{
    return matched(index) ? m_spans[index].second : std::string_view::npos;
}

std::string_view RegexMatch::named(std::string_view name) const
{
    // PCRE2 wants a null-terminated name, which a string_view does not promise, so the name is
    // copied. An unknown name gives a negative number and an empty result.
    std::string key(name);
    int n = pcre2_substring_number_from_name(code_of(m_code), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    if (n < 0)
        return {};
    return group(static_cast<size_t>(n));
}

Regex::Regex(std::string_view pattern, unsigned flags)
    : m_pattern(pattern)
{
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & CaseInsensitive)
        options |= PCRE2_CASELESS;
    if (flags & DotAll)
        options |= PCRE2_DOTALL;
    if (flags & Multiline)
        options |= PCRE2_MULTILINE;
    if (flags & Extended)
        options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_pattern.data()), m_pattern.size(), options,
        &error, &error_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error, buffer, sizeof buffer);
        throw Failure("RegexError", "REGEX_INVALID", "",
            "invalid pattern at " + std::to_string(error_offset) + ": " + reinterpret_cast<char*>(buffer));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // falls back to the interpreter when JIT is unavailable
    auto compiled = std::make_shared<Compiled>();
    compiled->code = code;
    m_code = compiled;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, size_t offset, bool anchored_full) const
{
    if (offset > subject.size())
        return std::nullopt;
    pcre2_code const* code = code_of(m_code);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx, MATCH_LIMIT);
    pcre2_set_depth_limit(ctx, DEPTH_LIMIT);
    uint32_t options = anchored_full ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options, data, ctx);
    std::optional<RegexMatch> result;
    // Negative codes cover a plain miss as well as an exceeded limit, so callers get nullopt for
    // both.
    if (rc > 0) {
        RegexMatch m;
        m.m_subject = subject;
        m.m_code = m_code;
        uint32_t count = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        for (uint32_t i = 0; i <= count; ++i) {
            // rc is one more than the highest group that was set. For (a)|(b) on "a", rc is 2 and
            // group 2 lies beyond it; on "b", rc is 3 and group 1 is marked PCRE2_UNSET. Both are
            // stored as npos, so group_count() stays the same for each match of a pattern.
            if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
                m.m_spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
            else
                m.m_spans.emplace_back(std::string_view::npos, std::string_view::npos);
        }
        result = std::move(m);
    }
    pcre2_match_context_free(ctx);
    pcre2_match_data_free(data);
    return result;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start_offset) const
{
    return match_at(subject, start_offset, false);
}

bool Regex::full_match(std::string_view subject) const
{
    return match_at(subject, 0, true).has_value();
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const
{
    std::vector<RegexMatch> out;
    size_t offset = 0;
    while (offset <= subject.size()) {
        // The whole subject is passed with an offset rather than a cut-off tail, so lookbehinds
        // and anchors still see the earlier text and the offsets need no adjusting.
        auto m = search(subject, offset);
        if (!m)
            break;
        // Read the offsets before the match is moved into the list.
        size_t b = m->start(), e = m->end();
        out.push_back(std::move(*m));
        if (e == b) {
            // Empty match: step over one whole character.
            if (e >= subject.size())
                break;
            // Searching again at the same offset would find the same empty match forever. For x*
            // on "axb" the matches are 0-0, 1-2, 2-2 and 3-3.
            size_t next = e + 1;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
                ++next;
            offset = next;
        } else {
            offset = e;
        }
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::function<std::string(RegexMatch const&)> const& replacement) const
{
    std::string out;
    size_t last = 0;
    for (auto const& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out.append(replacement(m));
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view literal) const
{
    std::string lit(literal);
    return replace_all(subject, [&](RegexMatch const&) { return lit; });
}

std::vector<std::string> Regex::split(std::string_view subject) const
{
    std::vector<std::string> out;
    size_t last = 0;
    for (auto const& m : find_all(subject)) {
        // Empty matches do not split, so no text is cut between single characters.
        if (m.end() == m.start())
            continue;
        out.emplace_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    // The tail is added even when empty: splitting "a,b," at commas gives "a", "b" and "", and an
    // empty subject gives one empty piece.
    out.emplace_back(subject.substr(last));
    return out;
}

}
