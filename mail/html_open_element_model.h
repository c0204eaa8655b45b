#pragma once

#include "mail/html_markup_scan.h"
#include "mail/html_open_elements.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The model of the HTML parser's stack of open elements (see mail/html_open_elements.h):
// its stack operations here, its rules for start and end tags in html_tag_rules.cpp.
// Inside the HTML reader only.
namespace tallywick::mail::html_markup {

// Markup the model follows only approximately (foreign content, select, frameset,
// template) may hide nesting from
// it; past this many tags after such a point the document is read without its
// structure instead.
constexpr size_t UNCERTAIN_MARKUP_TAGS = 8000;

// The parser searches its stack of open elements for most tags and text runs, so its
// time grows with tags times open elements even when the nesting stays bounded. Each
// tag and text run is charged the stack's size (with the model's own list work); past
// this budget the document is read without its structure.
constexpr size_t STACK_WORK_BUDGET = 30'000'000;

class OpenElementModel {
public:
    explicit OpenElementModel(size_t max_depth)
        : m_max_depth(max_depth)
    {
    }

    MarkupPlan run(std::string_view html)
    {
        MarkupPlan plan;
        scan(html);
        plan.dropped = std::move(m_dropped);
        if (m_work > STACK_WORK_BUDGET) {
            plan.strip_structure = true;
        } else if (m_uncertain_from < html.size()) {
            size_t tags = size_t(std::count(html.begin() + std::ptrdiff_t(m_uncertain_from), html.end(), '<'));
            plan.strip_structure = tags > UNCERTAIN_MARKUP_TAGS;
        }
        return plan;
    }

private:
    void scan(std::string_view html)
    {
        size_t n = html.size();
        size_t pos = 0;
        while (pos < n) {
            size_t lt = html.find('<', pos);
            if (lt == std::string_view::npos || lt + 1 >= n)
                break;
            m_work += (lt > pos ? 2 : 1) * (m_stack.size() + 1);
            if (m_work > STACK_WORK_BUDGET)
                return;
            if (lt > pos)
                reconstruction_point();
            pos = lt;
            char next = html[pos + 1];
            if (next == '!') {
                pos = html.compare(pos, 4, "<!--") == 0 ? comment_end(html, pos + 4) : bogus_comment_end(html, pos + 2);
                continue;
            }
            if (next == '?') {
                pos = bogus_comment_end(html, pos + 2);
                continue;
            }
            if (next == '/') {
                if (pos + 2 < n && is_ascii_alpha(html[pos + 2])) {
                    ScannedTag tag = scan_tag(html, pos + 2);
                    if (!tag.terminated)
                        break;
                    end_tag(tag.name);
                    pos = tag.end;
                } else {
                    pos = bogus_comment_end(html, pos + 2);
                }
                continue;
            }
            if (!is_ascii_alpha(next)) {
                ++pos;
                continue;
            }
            ScannedTag tag = scan_tag(html, pos + 1);
            if (!tag.terminated)
                break;
            reconstruction_point();
            Outcome outcome = start_tag(tag);
            if (m_uncertain && m_uncertain_from == std::string_view::npos)
                m_uncertain_from = pos;
            if (outcome == Outcome::Dropped)
                m_dropped.emplace_back(pos, tag.end);
            pos = tag.end;
            if (outcome == Outcome::RawText)
                pos = tag.name == "script" ? script_end(html, pos) : raw_text_end(html, pos, tag.name);
            else if (outcome == Outcome::PlainText)
                break;
        }
    }

    enum class Outcome {
        Kept,
        Dropped,
        RawText,   // kept; the content up to its end tag is text
        PlainText, // kept; everything after it is text
    };

    struct Open {
        std::string name;
        unsigned id { 0 };
        bool foreign { false };
        bool phantom { false }; // ignored by the parser: counted, never matched, passed over
        bool barrier { false }; // may be gone from the parser: counted, never matched, stops searches
        bool in_list { false }; // a formatting element with an entry in the active list
        bool marker { false };  // put a marker into the active list
        // A reconstructed formatting element whose place is known only from below:
        // counted and passed over like a phantom, and it may be the current node.
        bool ghost { false };
        bool special { false };
        bool boundary { false };
        size_t weight { 1 };
    };

    struct ListItem {
        unsigned id { 0 };
        bool marker { false };
        bool pending { false }; // popped, waiting to be reconstructed
        std::string name;
        std::string key; // name and attributes, for the rule of three identical entries
        // For a pending entry: whether the parser may have reconstructed it since it was
        // popped, and the real entry that copy would stand above (0: the bottom).
        bool may_be_reconstructed { false };
        unsigned anchor { 0 };
    };

    size_t depth() const { return m_weight + m_pending; }

    bool foreign_possible() const
    {
        return std::any_of(m_stack.begin(), m_stack.end(), [](Open const& e) { return e.foreign && !e.barrier; });
    }

    bool real(Open const& e) const { return !e.phantom && !e.barrier; }

    // The top entry the parser surely has as its current node, or -1.
    int current_node() const
    {
        if (std::any_of(m_stack.begin(), m_stack.end(), [](Open const& e) { return e.ghost; }))
            return -1;
        for (size_t i = m_stack.size(); i > 0; --i) {
            Open const& e = m_stack[i - 1];
            if (e.phantom)
                continue;
            if (e.barrier)
                return -1;
            return int(i - 1);
        }
        return -1;
    }

    // Reconstructed formatting elements may sit above every entry the model knows.
    bool pending_after_last_marker() const
    {
        for (size_t i = m_list.size(); i > 0; --i) {
            if (m_list[i - 1].marker)
                return false;
            if (m_list[i - 1].pending)
                return true;
        }
        return false;
    }

    bool current_is(std::initializer_list<std::string_view> names) const
    {
        int top = current_node();
        return top >= 0 && !pending_after_last_marker() && one_of(m_stack[size_t(top)].name, names);
    }

    // Nearest real entry named one of `targets`, passing over phantoms; a barrier or
    // an entry for which `stops` holds ends the search. -1 when none.
    template<typename Stops>
    int find(std::initializer_list<std::string_view> targets, Stops stops) const
    {
        for (size_t i = m_stack.size(); i > 0; --i) {
            Open const& e = m_stack[i - 1];
            if (e.phantom)
                continue;
            if (e.barrier)
                return -1;
            if (one_of(e.name, targets))
                return int(i - 1);
            if (stops(e))
                return -1;
        }
        return -1;
    }

    int find_in_scope(std::initializer_list<std::string_view> targets, std::initializer_list<std::string_view> extra = {}) const
    {
        return find(targets, [&](Open const& e) { return e.boundary || (extra.size() > 0 && one_of(e.name, extra)); });
    }

    int find_in_table_scope(std::initializer_list<std::string_view> targets) const
    {
        return find(targets, [](Open const& e) { return one_of(e.name, { "html", "table", "template" }); });
    }

    bool in_select() const
    {
        for (size_t i = m_stack.size(); i > 0; --i) {
            Open const& e = m_stack[i - 1];
            if (e.phantom || e.name == "option" || e.name == "optgroup")
                continue;
            return !e.barrier && e.name == "select";
        }
        return false;
    }

    bool has_table_context() const
    {
        return std::any_of(m_stack.begin(), m_stack.end(),
            [this](Open const& e) { return real(e) && !e.foreign && (e.name == "table" || e.name == "template"); });
    }

    Open* by_id(unsigned id)
    {
        for (Open& e : m_stack) {
            if (e.id == id)
                return &e;
        }
        return nullptr;
    }

    void pop_top()
    {
        m_work += m_list.size();
        Open top = std::move(m_stack.back());
        m_stack.pop_back();
        m_weight -= top.weight;
        for (ListItem& item : m_list) {
            if (item.marker)
                continue;
            if (item.pending) {
                // A copy reconstructed above a real entry went with it.
                if (item.may_be_reconstructed && item.anchor == top.id && real(top) && !top.ghost)
                    item.may_be_reconstructed = false;
            } else if (top.in_list && item.id == top.id) {
                item.pending = true;
                item.may_be_reconstructed = false;
                ++m_pending;
            }
        }
    }

    // Text and start tags are where the parser reconstructs formatting elements.
    void reconstruction_point()
    {
        unsigned anchor = 0;
        for (size_t i = m_stack.size(); i > 0; --i) {
            Open const& e = m_stack[i - 1];
            if (real(e) && !e.ghost) {
                anchor = e.id;
                break;
            }
        }
        for (size_t i = m_list.size(); i > 0 && !m_list[i - 1].marker; --i) {
            ListItem& item = m_list[i - 1];
            m_work += 1;
            if (item.pending && !item.may_be_reconstructed) {
                item.may_be_reconstructed = true;
                item.anchor = anchor;
            }
        }
    }

    void pop_above(size_t index)
    {
        while (m_stack.size() > index + 1)
            pop_top();
    }

    // Pops down to and including `index`; the formatting elements passed stay in the
    // active list. `drop_item` also takes the target out of the list.
    void pop_to(size_t index, bool drop_item = false)
    {
        pop_above(index);
        if (drop_item && m_stack.back().in_list) {
            unsigned id = m_stack.back().id;
            m_stack.back().in_list = false;
            m_list.erase(std::find_if(m_list.begin(), m_list.end(),
                [id](ListItem const& item) { return item.id == id && !item.marker; }));
        }
        pop_top();
    }

    // Clears the active list back to and including its last marker.
    void clear_to_last_marker()
    {
        while (!m_list.empty()) {
            ListItem item = std::move(m_list.back());
            m_list.pop_back();
            if (item.marker)
                return;
            if (item.pending)
                --m_pending;
            else if (Open* open = by_id(item.id))
                open->in_list = false;
        }
    }

    void close_cell(size_t index)
    {
        pop_to(index);
        clear_to_last_marker();
    }

    void push(std::string name, bool foreign, bool phantom, std::string key = {})
    {
        Open e;
        e.id = ++m_next_id;
        e.name = std::move(name);
        e.foreign = foreign;
        e.phantom = phantom;
        e.special = is_special_element(e.name);
        e.boundary = is_scope_boundary(e.name);
        e.weight = (!foreign && !phantom) ? weight_of(e.name) : 1;
        if (!foreign && !phantom && is_formatting_element(e.name)) {
            // At most three identical entries after the last marker: the earliest goes.
            int same = 0;
            size_t earliest = 0;
            for (size_t i = m_list.size(); i > 0 && !m_list[i - 1].marker; --i) {
                if (m_list[i - 1].key == key) {
                    ++same;
                    earliest = i - 1;
                }
            }
            if (same >= 3) {
                ListItem gone = m_list[earliest];
                m_list.erase(m_list.begin() + std::ptrdiff_t(earliest));
                if (gone.pending && !gone.may_be_reconstructed) {
                    --m_pending;
                } else if (gone.pending) {
                    // The parser may hold a reconstructed copy, which leaves the list but
                    // not the stack: it stays counted, at the lowest place it can have.
                    --m_pending;
                    size_t place = 0;
                    for (size_t i = 0; i < m_stack.size(); ++i) {
                        if (m_stack[i].id == gone.anchor)
                            place = i + 1;
                    }
                    Open copy;
                    copy.id = ++m_next_id;
                    copy.name = gone.name;
                    copy.phantom = true;
                    copy.ghost = true;
                    m_weight += copy.weight;
                    m_stack.insert(m_stack.begin() + std::ptrdiff_t(place), std::move(copy));
                } else if (Open* open = by_id(gone.id)) {
                    open->in_list = false;
                }
            }
            m_list.push_back(ListItem { e.id, false, false, e.name, std::move(key) });
            e.in_list = true;
        }
        if (!foreign && !phantom
            && one_of(e.name, { "applet", "marquee", "object", "template", "td", "th", "caption" })) {
            m_list.push_back(ListItem { e.id, true, false, e.name, {} });
            e.marker = true;
        }
        m_weight += e.weight;
        m_stack.push_back(std::move(e));
    }

    void push_barrier(std::string name)
    {
        Open e;
        e.id = ++m_next_id;
        e.name = std::move(name);
        e.barrier = true;
        e.special = true;
        e.boundary = true;
        m_weight += e.weight;
        m_stack.push_back(std::move(e));
    }

    static std::string formatting_key(ScannedTag const& tag)
    {
        std::vector<std::pair<std::string, std::string>> attributes = tag.attributes;
        std::sort(attributes.begin(), attributes.end());
        std::string key = tag.name;
        for (auto const& [name, value] : attributes) {
            key += '\0';
            key += name;
            key += '\0';
            key += value;
        }
        return key;
    }

    bool fits(size_t extra) const { return depth() + extra <= m_max_depth; }

    void close_p_in_button_scope()
    {
        int p = find_in_scope({ "p" }, { "button" });
        if (p >= 0)
            pop_to(size_t(p));
    }

    Outcome start_tag(ScannedTag const& tag);

    static size_t weight_of(std::string_view name)
    {
        if (name == "table")
            return 3; // with its implied tbody and tr
        if (name == "isindex")
            return 3; // expands into a form with a label
        return 1;
    }

    // Whether an HTML start tag may be kept. Raw text elements close at their own end
    // tag and anchors close each other: both are kept a little beyond the bound so
    // that no text and no link is lost.
    bool html_tag_fits(std::string_view name) const
    {
        if (is_void_element(name) || name == "image")
            return true;
        if (is_raw_text_element(name) || name == "plaintext" || (name == "a" && depth() < m_max_depth + 32))
            return true;
        return fits(weight_of(name));
    }

    Outcome html_start_tag(ScannedTag const& tag);

    // The implied closes of a table part's start tag inside a table.
    void table_part_start(std::string const& name);

    // The list entry the parser's formatting rules would pick: the last one named so
    // after the last marker.
    int last_list_item(std::string_view name) const
    {
        for (size_t i = m_list.size(); i > 0 && !m_list[i - 1].marker; --i) {
            if (m_list[i - 1].name == name)
                return int(i - 1);
        }
        return -1;
    }

    void any_other_end_tag(std::string const& name);

    void end_tag(std::string const& name);

    size_t m_max_depth;
    size_t m_work { 0 };
    bool m_uncertain { false };
    size_t m_uncertain_from { std::string_view::npos };
    std::vector<Open> m_stack;
    std::vector<ListItem> m_list;
    size_t m_weight { 0 };
    size_t m_pending { 0 };
    unsigned m_next_id { 0 };
    std::vector<std::pair<size_t, size_t>> m_dropped;
};

}
