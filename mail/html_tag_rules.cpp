// The open-element model's rules for start and end tags, after the parser's tree
// construction: what each tag pushes and what it surely pops.

#include "mail/html_open_element_model.h"

namespace tallywick::mail::html_markup {

// Picks the rules by context: foreign content first, then an open select, then html_start_tag()
// for the rest. Each context decides for itself whether the tag is pushed, counted as a phantom or
// dropped.
OpenElementModel::Outcome OpenElementModel::start_tag(ScannedTag const& tag)
{
    std::string const& name = tag.name;
    bool foreign = foreign_possible();
    if (foreign) {
        bool presentation = name == "font"
            && std::any_of(tag.attributes.begin(), tag.attributes.end(), [](auto const& a) {
                   return a.first == "color" || a.first == "face" || a.first == "size";
               });
        if (breaks_out_of_foreign(name, presentation)) {
            if (!html_tag_fits(name))
                return Outcome::Dropped; // the parser never sees it, so stays where it is
            // Whatever foreign element the parser leaves can no longer be matched.
            for (Open& e : m_stack) {
                // As barriers these entries keep their weight, so depth() does not fall, but
                // find() stops at them and foreign_possible() no longer sees them. Later tags
                // follow the HTML rules and cannot close anything underneath.
                if (e.foreign)
                    e.barrier = true;
            }
            foreign = false;
        }
    }
    if (foreign) {
        // Self-closing and void elements may or may not stay open here: a
        // self-closing one is counted but passed over, a void one counted unless
        // self-closing. No raw text, no implied closes.
        if (is_void_element(name) && tag.self_closing)
            return Outcome::Kept;
        if (!fits(1))
            return Outcome::Dropped;
        push(name, true, tag.self_closing);
        return Outcome::Kept;
    }
    // Kept without a push, so they add nothing to depth(); end_tag() likewise pops nothing for
    // them.
    if (one_of(name, { "html", "head", "body" }))
        return Outcome::Kept;

    if (in_select()) {
        // in_select() skips options by name alone, while find() stops at any barrier, so this can
        // be -1 and is checked before each pop.
        int select = find({ "select" }, [](Open const& e) { return e.name != "option" && e.name != "optgroup"; });
        bool table_part = one_of(name, { "caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th" });
        bool table_below = select >= 0
            && std::any_of(m_stack.begin(), m_stack.begin() + select,
                [this](Open const& e) { return real(e) && !e.foreign && e.name == "table"; });
        if (name == "select") {
            if (select >= 0)
                pop_to(size_t(select));
            return Outcome::Kept;
        }
        // These end the select and are then handled as if it had never been open. With table, tr,
        // td, select on the stack, a tr start tag pops the select here, and table_part_start()
        // then closes the cell and the row.
        if (select >= 0 && (one_of(name, { "input", "keygen", "textarea" }) || (table_part && table_below))) {
            pop_to(size_t(select));
            return html_start_tag(tag);
        }
        if (name == "option" || name == "optgroup" || name == "script")
            return html_start_tag(tag);
        if (is_void_element(name))
            return Outcome::Kept;
        if (!fits(1))
            return Outcome::Dropped;
        // A barrier makes in_select() false, so what follows takes the ordinary rules, yet no
        // search can get past it to close the select. Other tags become phantoms, which
        // in_select() looks through.
        if (name == "template") {
            m_uncertain = true;
            push_barrier(name);
        }
        else
            push(name, false, true);
        return Outcome::Kept;
    }
    return html_start_tag(tag);
}

OpenElementModel::Outcome OpenElementModel::html_start_tag(ScannedTag const& tag)
{
    std::string const& name = tag.name;
    bool is_void = is_void_element(name) || name == "image";
    if (is_void)
        return Outcome::Kept;
    // Tested before any implied close: a dropped tag never reaches the parser, so it must leave
    // the stack as it was.
    if (!html_tag_fits(name))
        return Outcome::Dropped;
    bool raw = is_raw_text_element(name);
    if (one_of(name, { "svg", "math", "select", "frameset", "template", "isindex" }))
        m_uncertain = true;

    if (is_table_part(name)) {
        if (!has_table_context()) {
            push(name, false, true); // outside tables the parser ignores them
            return Outcome::Kept;
        }
        table_part_start(name);
        // scan() has already marked the entries that were pending before this tag. This call marks
        // those the implied closes have just popped, anchored on what is now the top real entry.
        reconstruction_point();
        push(name, false, false);
        return Outcome::Kept;
    }
    if (closes_p(name)) {
        // A div between two items does not stop the search, so li, div, li closes the first li. A
        // ul does, so an item of a nested list leaves the outer one open.
        if (name == "li" || name == "dd" || name == "dt") {
            bool is_li = name == "li";
            int open = find(is_li ? std::initializer_list<std::string_view> { "li" }
                                  : std::initializer_list<std::string_view> { "dd", "dt" },
                [](Open const& e) { return e.special && !one_of(e.name, { "address", "div", "p" }); });
            if (open >= 0)
                pop_to(size_t(open));
        }
        close_p_in_button_scope();
        // current_is() fails when a ghost or a pending formatting element may be on top; the old
        // heading then stays counted.
        if (is_heading(name) && current_is({ "h1", "h2", "h3", "h4", "h5", "h6" }))
            pop_top();
    }
    if (name == "option" && current_is({ "option" }))
        pop_top();
    if (name == "optgroup" && current_is({ "option" }))
        pop_top();
    if (name == "a") {
        // An open anchor closes unless a special element stands above it.
        int item = last_list_item("a");
        // The ids must agree, since the nearest open anchor may have lost its list entry. For a,
        // b, a the first anchor leaves both stack and list, while b turns pending: depth() goes
        // from 2 to 1, then back to 2 with the new anchor.
        if (item >= 0 && !m_list[size_t(item)].pending) {
            int open = find({ "a" }, [](Open const& e) { return e.special; });
            if (open >= 0 && m_stack[size_t(open)].id == m_list[size_t(item)].id)
                pop_to(size_t(open), true);
        }
    }
    // The parser reconstructs formatting elements after the implied closes, below
    // the element it then inserts.
    reconstruction_point();
    bool svg_or_math = name == "svg" || name == "math";
    // An svg or math entry is pushed as foreign, which sends the next start tags through the
    // foreign branch of start_tag().
    push(name, svg_or_math, false, is_formatting_element(name) ? formatting_key(tag) : std::string());
    if (raw)
        return Outcome::RawText;
    if (name == "plaintext")
        return Outcome::PlainText;
    return Outcome::Kept;
}

// The implied closes of a table part's start tag inside a table.
void OpenElementModel::table_part_start(std::string const& name)
{
    // No entry stops this search, but it still gives -1 at a barrier or an empty stack; the
    // callers below then close nothing more.
    auto nearest = [this] {
        return find({ "td", "th", "tr", "tbody", "thead", "tfoot", "table", "caption", "colgroup", "template", "html" },
            [](Open const&) { return false; });
    };
    if (name == "caption" || name == "colgroup")
        return;
    int at = nearest();
    // Closing the old cell first keeps a row from deepening: table (3), tr and td make 5, the next
    // td start tag brings that to 4, and its push back to 5.
    if (at >= 0 && one_of(m_stack[size_t(at)].name, { "td", "th" })) {
        close_cell(size_t(at));
        at = nearest();
    }
    if (at < 0)
        return;
    std::string const& found = m_stack[size_t(at)].name;
    bool cell = name == "td" || name == "th";
    if (found == "tr" && !cell) {
        pop_to(size_t(at));
        at = nearest();
        if (at < 0)
            return;
    }
    std::string const& context = m_stack[size_t(at)].name;
    if (one_of(context, { "tbody", "thead", "tfoot" }) && !cell && name != "tr") {
        pop_to(size_t(at));
        at = nearest();
        if (at < 0)
            return;
    }
    // Whatever is still open above the row, section or table goes too, while the context entry
    // itself stays.
    if (one_of(m_stack[size_t(at)].name, { "tr", "tbody", "thead", "tfoot", "table" }))
        pop_above(size_t(at));
}

// The name is compared before the stop test, so a special element can close itself but not be
// closed across: with span, div open, a span end tag does nothing.
void OpenElementModel::any_other_end_tag(std::string const& name)
{
    int open = find({ name }, [](Open const& e) { return e.special; });
    if (open >= 0)
        pop_to(size_t(open));
}

void OpenElementModel::end_tag(std::string const& name)
{
    if (one_of(name, { "html", "head", "body", "br" }))
        return;
    // Formatting end tags pop nothing here, which leaves their elements counted.
    if (foreign_possible()) {
        if (!is_formatting_element(name))
            any_other_end_tag(name);
        return;
    }
    if (in_select()) {
        int select = find({ "select" }, [](Open const& e) { return e.name != "option" && e.name != "optgroup"; });
        if (name == "select") {
            if (select >= 0)
                pop_to(size_t(select));
        } else if (name == "option" || name == "optgroup") {
            if (current_is({ name }))
                pop_top();
        }
        return;
    }
    if (is_formatting_element(name)) {
        int item = last_list_item(name);
        if (item < 0) {
            any_other_end_tag(name);
            return;
        }
        // Already popped from the stack; the entry stays in the list and goes on counting in
        // depth().
        if (m_list[size_t(item)].pending)
            return;
        int open = find({ name }, [](Open const& e) { return e.special; });
        if (open >= 0 && m_stack[size_t(open)].id == m_list[size_t(item)].id)
            pop_to(size_t(open), true);
        return;
    }
    if (name == "p") {
        close_p_in_button_scope();
        return;
    }
    if (name == "li") {
        int open = find_in_scope({ "li" }, { "ol", "ul" });
        if (open >= 0)
            pop_to(size_t(open));
        return;
    }
    if (is_heading(name)) {
        int open = find_in_scope({ "h1", "h2", "h3", "h4", "h5", "h6" });
        if (open >= 0)
            pop_to(size_t(open));
        return;
    }
    if (name == "form") {
        int open = find_in_scope({ "form" });
        if (open >= 0) {
            // The parser takes the form out of the stack, not what stands above it.
            Open form = m_stack[size_t(open)];
            // Only this entry is erased, so pop_to() would be wrong here: it would also take the
            // entries above and turn their formatting elements pending.
            m_stack.erase(m_stack.begin() + open);
            m_weight -= form.weight;
            // What stood above the form stays, so copies anchored on it move down.
            unsigned below = 0;
            for (int i = open - 1; i >= 0; --i) {
                if (real(m_stack[size_t(i)]) && !m_stack[size_t(i)].ghost) {
                    below = m_stack[size_t(i)].id;
                    break;
                }
            }
            // An anchor left on the erased id would match no entry again, so pop_top() could not
            // reset the mark when the copy's real support goes. Zero means the bottom of the
            // stack.
            for (ListItem& item : m_list) {
                if (item.pending && item.anchor == form.id)
                    item.anchor = below;
            }
        }
        return;
    }
    if (one_of(name, { "td", "th", "tr", "tbody", "thead", "tfoot", "table", "caption" })) {
        int open = find_in_table_scope({ name });
        if (open < 0)
            return;
        // Looked up before the pop, while the entries still exist. A cell or caption put a marker
        // into the active list, and closing it, directly or through its row or table, must clear
        // back to that marker.
        bool cell_inside = false;
        for (size_t i = size_t(open); i < m_stack.size(); ++i)
            cell_inside = cell_inside || (real(m_stack[i]) && one_of(m_stack[i].name, { "td", "th", "caption" }));
        pop_to(size_t(open));
        if (cell_inside)
            clear_to_last_marker();
        return;
    }
    if (name == "template") {
        int open = find({ "template" }, [](Open const&) { return false; });
        if (open >= 0) {
            bool marked = m_stack[size_t(open)].marker;
            pop_to(size_t(open));
            if (marked)
                clear_to_last_marker();
        }
        return;
    }
    if (one_of(name, { "applet", "marquee", "object" })) {
        int open = find_in_scope({ name });
        // Without a match the list is left alone, because its last marker would belong to some
        // other element.
        if (open >= 0) {
            pop_to(size_t(open));
            clear_to_last_marker();
        }
        return;
    }
    if (one_of(name, { "address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
            "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu",
            "nav", "ol", "pre", "section", "summary", "ul", "dd", "dt" })) {
        // A scope boundary in between ends the search, so a div end tag inside a table cell cannot
        // close a div around the table.
        int open = find_in_scope({ name });
        if (open >= 0)
            pop_to(size_t(open));
        return;
    }
    any_other_end_tag(name);
}

}
