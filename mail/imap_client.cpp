// The client's commands: tagging, sending a command with its literals, and reading the
// tagged completion with its untagged SEARCH and FETCH data.

#include "mail/imap_client.h"
#include "mail/imap_response_tokens.h"

#include "core/ascii.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tallywick::mail {

namespace {

using namespace imap_tokens;

std::string upper(std::string_view text)
{
    return core::ascii_upper(text);
}

}

// One server response with its literals cut out. There is one more text piece than literals, and
// literals[i] belongs between text[i] and text[i + 1]. A body of five bytes, "* 1 FETCH (BODY[]
// {5}" then "hello)", becomes the texts "* 1 FETCH (BODY[] " and ")" with the literal "hello".
struct ImapClient::RawResponse {
    std::vector<std::string> text;
    std::vector<ImapValue> literals;
};


// For errors after which the position in the server's stream can't be relied on: the flag is set
// before the throw, so ensure_usable refuses later commands.
void ImapClient::fail(std::string text)
{
    m_broken = true;
    throw ImapError(std::move(text));
}

void ImapClient::ensure_usable() const
{
    if (!m_transport)
        throw ImapError("IMAP connection is not open");
    if (m_broken)
        throw ImapError("IMAP connection is broken");
}

std::string ImapClient::next_tag()
{
    char buf[16];
    // The padding is a minimum width: tags run from TW0001 to TW9999 and then grow to TW10000. The
    // buffer holds the longest 32-bit number, 10 digits, with room to spare.
    std::snprintf(buf, sizeof buf, "TW%04u", ++m_tag_counter);
    return buf;
}

// Joins lines and literals until a line ends without announcing a literal. `budget` belongs to the
// caller and shrinks across calls, so it limits the kept literals of a whole exchange, not of one
// response.
ImapClient::RawResponse ImapClient::read_response(size_t& budget, std::optional<Clock::time_point> deadline)
{
    RawResponse response;
    size_t text_bytes = 0;
    for (;;) {
        std::string line = read_line(deadline);
        // Summed over all the lines of the response, so splitting text around many literals does
        // not get past the cap.
        text_bytes += line.size();
        if (text_bytes > m_options.max_line_bytes)
            fail("IMAP response too long");
        // A literal announcement "{n}" (or the non-synchronising "{n+}") ends the line.
        size_t open = line.size() >= 3 && line.back() == '}' ? line.rfind('{') : std::string::npos;
        if (open == std::string::npos) {
            response.text.push_back(std::move(line));
            return response;
        }
        // Takes what lies between the braces: in "X {12}" the brace is at 2 and the size is 6, so
        // two characters are taken from position 3.
        std::string_view digits { line.data() + open + 1, line.size() - open - 2 };
        if (!digits.empty() && digits.back() == '+')
            digits.remove_suffix(1);
        // At most 15 digits, so stoull below can't overflow. A brace group that is not a number is
        // ordinary text and ends the response.
        bool numeric = !digits.empty() && digits.size() <= 15
            && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!numeric) {
            response.text.push_back(std::move(line));
            return response;
        }
        size_t size = std::stoull(std::string(digits));
        // IMAP numbers are unsigned 32-bit; anything larger would be read and
        // discarded for as long as the server cares to send.
        if (size > UINT32_MAX)
            fail("IMAP literal size out of range");
        line.resize(open);
        response.text.push_back(std::move(line));
        ImapValue literal;
        literal.kind = ImapValue::Kind::String;
        literal.literal_size = size;
        // A literal that does not fit is not charged, so a smaller one after it may still be kept.
        // With a budget of 100, literals of 60, 50 and 30 bytes end as kept, discarded and kept,
        // leaving 10.
        bool keep = size <= m_options.max_literal_bytes && size <= budget;
        if (keep)
            budget -= size;
        literal.oversized = !keep;
        // The bytes are read even when they are not kept; otherwise they would be taken for the
        // next response line.
        read_exact(literal.text, size, keep, deadline);
        response.literals.push_back(std::move(literal));
        // A separate limit on the count is needed because empty literals use up no budget.
        if (response.literals.size() > 100000)
            fail("IMAP response has too many literals");
    }
}

// Whatever stops an exchange half-way (even an allocation failure) leaves unread bytes
// behind: reading on would take them for the next answer.
struct ImapClient::BreakUnlessFinished {
    bool& broken;
    bool finished { false };
    // Only ever sets the flag and does not clear it, so a break recorded on a BYE stays in place
    // after a finished exchange.
    ~BreakUnlessFinished()
    {
        if (!finished)
            broken = true;
    }
};

// 2 for the tagged completion, 1 for a continuation awaited, 0 for anything else.
int ImapClient::handle(Exchange& exchange, RawResponse& raw, bool awaiting_continuation)
{
    // read_response adds a text piece before it returns, so front() is valid here.
    std::string const& first = raw.text.front();
    if (first.rfind(exchange.tag_prefix, 0) == 0) {
        std::string_view rest { first };
        rest.remove_prefix(exchange.tag_prefix.size());
        auto space = rest.find(' ');
        // Without a space the count is npos and the whole rest is taken, so a bare "TW0001 OK" is
        // accepted.
        std::string status = upper(rest.substr(0, space));
        if (status != "OK" && status != "NO" && status != "BAD")
            fail("malformed IMAP completion");
        exchange.response.status = status;
        if (space != std::string_view::npos) {
            rest.remove_prefix(space + 1);
            if (!rest.empty() && rest.front() == '[') {
                // For "[READ-ONLY] done" the bracket closes at 10, so nine characters from
                // position 1 are taken. With no space or bracket found the code stays empty and is
                // dropped.
                size_t end = rest.find_first_of(" ]");
                std::string code { rest.substr(1, end == std::string_view::npos ? 0 : end - 1) };
                bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
                });
                if (plain)
                    exchange.response.code = upper(code);
            }
        }
        return 2;
    }
    if (first.rfind("+", 0) == 0)
        return awaiting_continuation ? 1 : 0;
    if (first.rfind("* ", 0) != 0)
        fail("unexpected IMAP response line");

    Cursor cursor { raw.text, raw.literals };
    // A pointer to the exchange's allowance, so all responses of one command draw on the same
    // limit.
    cursor.allowance = &exchange.allowance;
    cursor.pos = 2;
    std::string_view rest { first };
    rest.remove_prefix(2);
    if (starts_with_word(rest, "BYE")) {
        // Just noted here, as a tagged completion may still follow; read_completion marks the
        // connection broken once it has arrived.
        exchange.response.bye = true;
        return 0;
    }
    if (starts_with_word(rest, "SEARCH")) {
        // Position 9 is just past "* SEARCH ". "* SEARCH 4 9" leaves "4 9", and a search without
        // hits leaves an empty string that is stored as well.
        std::string remainder = first.size() > 9 ? first.substr(9) : std::string();
        // A literal has no place in a SEARCH answer; keep a token that shows it.
        for (size_t i = 1; i < raw.text.size(); ++i)
            remainder += " {literal}" + raw.text[i];
        // Compared before subtracting, since the unsigned allowance would otherwise wrap round to
        // a huge value.
        if (remainder.size() > exchange.allowance)
            fail("IMAP response too large");
        exchange.allowance -= remainder.size();
        exchange.response.search_lines.push_back(std::move(remainder));
        return 0;
    }
    // Untagged data that is not a numbered FETCH is passed over: "* FLAGS" stops at the number, "*
    // 5 EXISTS" at the word after it.
    auto number_word = cursor.atom();
    if (!number_word)
        return 0;
    auto number = parse_number(*number_word);
    if (!number)
        return 0;
    cursor.skip_spaces();
    auto kind = cursor.atom();
    if (!kind || upper(*kind) != "FETCH")
        return 0;
    FetchRecord parsed;
    parsed.sequence = *number;
    // A FETCH answer that does not parse is left out; the caller sees its
    // message as not answered and refetches it.
    bool parsed_ok = parse_fetch_attributes(cursor, parsed);
    // Has to come before the test of parsed_ok: running out of allowance is fatal, while a record
    // that merely fails to parse is skipped.
    if (cursor.exhausted)
        fail("IMAP response too large");
    if (!parsed_ok)
        return 0;
    auto it = exchange.by_sequence.find(*number);
    if (it == exchange.by_sequence.end()) {
        // Stores an index, not a pointer, because fetches may move its records when it grows.
        exchange.by_sequence.emplace(*number, exchange.response.fetches.size());
        exchange.response.fetches.push_back(std::move(parsed));
    } else {
        FetchRecord& merged = exchange.response.fetches[it->second];
        // A later value replaces an earlier one of the same name, and new names are added. "* 7
        // FETCH (UID 70)" followed by "* 7 FETCH (FLAGS (\Seen))" gives one record with both.
        for (auto& [name, value] : parsed.attributes) {
            if (auto* existing = merged.find(name))
                *existing = std::move(value);
            else
                merged.attributes.emplace_back(std::move(name), std::move(value));
        }
    }
    return 0;
}

ImapResponse ImapClient::read_completion(Exchange& exchange, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        RawResponse raw = read_response(exchange.budget, deadline);
        if (handle(exchange, raw, false) == 2)
            break;
    }
    if (exchange.response.bye)
        m_broken = true; // the server is closing this connection
    // Empties the exchange's response, so the exchange can't be read again after this.
    return std::move(exchange.response);
}

ImapClient::Exchange ImapClient::start_exchange(size_t response_budget)
{
    Exchange exchange;
    // The space makes the match exact: "TW1000 " does not match a line that starts with "TW10000
    // ".
    exchange.tag_prefix = next_tag() + " ";
    exchange.budget = response_budget ? response_budget : SIZE_MAX;
    exchange.allowance = m_options.max_line_bytes;
    return exchange;
}

// Sends parts in order, where true marks a part to go as a literal. Text is gathered in `pending`
// until a literal forces a wait: LOGIN with a three-byte literal password sends everything up to
// "{3}" and a line end, waits for "+", then sends the three bytes and the final line end.
ImapResponse ImapClient::command(std::vector<std::pair<std::string, bool>> const& parts, size_t response_budget,
    std::optional<Clock::time_point> deadline)
{
    ensure_usable();
    // Answers come in command order, so those still due must be read before this command's tag can
    // be expected.
    drain_in_flight();
    BreakUnlessFinished guard { m_broken };
    Exchange exchange = start_exchange(response_budget);

    std::string pending = exchange.tag_prefix;
    for (auto const& [text, literal] : parts) {
        if (!literal) {
            pending += text;
            continue;
        }
        // The announced size is in bytes, not characters, and must match exactly what follows.
        pending += "{" + std::to_string(text.size()) + "}\r\n";
        send_all(pending, deadline);
        pending.clear();
        // Untagged data may arrive before the "+"; handle stores it in the exchange and the wait
        // goes on.
        for (;;) {
            size_t ignore_budget = SIZE_MAX;
            RawResponse raw = read_response(ignore_budget, deadline);
            int outcome = handle(exchange, raw, true);
            if (outcome == 2) {
                // The tagged answer ended the exchange with nothing left to read, so the
                // connection stays usable.
                guard.finished = true;
                return std::move(exchange.response); // refused before the literal was sent
            }
            if (outcome == 1)
                break;
        }
        pending += text;
    }
    pending += "\r\n";
    send_all(pending, deadline);
    ImapResponse response = read_completion(exchange, deadline);
    guard.finished = true;
    return response;
}

// Reads every answer still in flight before another command goes out; answers still
// wanted are kept for their receive, abandoned ones dropped.
void ImapClient::drain_in_flight()
{
    while (!m_in_flight.empty())
        read_front_in_flight();
}

void ImapClient::read_front_in_flight()
{
    BreakUnlessFinished guard { m_broken };
    Exchange exchange = std::move(m_in_flight.front());
    // Leaves the queue before the read, so an answer that fails half-way is not tried again, and
    // the loop in drain_in_flight moves on.
    m_in_flight.pop_front();
    bool wanted = !exchange.abandoned;
    std::string tag = exchange.tag_prefix;
    ImapResponse response = read_completion(exchange, std::nullopt);
    if (wanted)
        m_answered.emplace(std::move(tag), std::move(response));
    guard.finished = true;
}

ImapClient::PendingFetch ImapClient::send_uid_fetch(std::string_view uid_set, std::string_view items,
    size_t response_budget)
{
    // Built before the guard exists, so a refused argument throws without marking the connection
    // broken.
    std::string line = uid_fetch_line(uid_set, items);
    ensure_usable();
    BreakUnlessFinished guard { m_broken };
    Exchange exchange = start_exchange(response_budget);
    send_all(exchange.tag_prefix + line + "\r\n", std::nullopt);
    // Copied before the exchange is moved into the queue. The tag keeps its trailing space, and
    // receive and abandon compare it in that form.
    PendingFetch pending { exchange.tag_prefix };
    m_in_flight.push_back(std::move(exchange));
    guard.finished = true;
    return pending;
}

ImapResponse ImapClient::receive(PendingFetch const& pending)
{
    // Looked up before ensure_usable, so an answer already read can be had even after the
    // connection broke. It is handed out once and then erased.
    if (auto answered = m_answered.find(pending.tag); answered != m_answered.end()) {
        ImapResponse response = std::move(answered->second);
        m_answered.erase(answered);
        return response;
    }
    ensure_usable();
    auto in_flight = std::find_if(m_in_flight.begin(), m_in_flight.end(),
        [&](Exchange const& exchange) { return exchange.tag_prefix == pending.tag && !exchange.abandoned; });
    if (in_flight == m_in_flight.end())
        throw ImapError("IMAP answer is not in flight");
    // Answers come in the order their commands went out.
    while (m_in_flight.front().tag_prefix != pending.tag)
        read_front_in_flight();
    BreakUnlessFinished guard { m_broken };
    Exchange exchange = std::move(m_in_flight.front());
    m_in_flight.pop_front();
    ImapResponse response = read_completion(exchange, std::nullopt);
    guard.finished = true;
    return response;
}

// Covers both states: an answer already read is erased, one still due is marked but stays queued,
// because its bytes must be read before those behind it. An unknown tag does nothing.
void ImapClient::abandon(PendingFetch const& pending) noexcept
{
    m_answered.erase(pending.tag);
    for (auto& exchange : m_in_flight) {
        if (exchange.tag_prefix == pending.tag)
            exchange.abandoned = true;
    }
}

ImapResponse ImapClient::login(std::string_view user, std::string_view password)
{
    auto argument = [](std::string_view value) -> std::pair<std::string, bool> {
        // Checked for both forms. A line break in a quoted argument would end the command early
        // and turn the rest into a second one.
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0')
                throw ImapError("LOGIN arguments may not contain CR, LF or NUL");
        }
        bool eight_bit = std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        // imap_quote refuses bytes outside 7-bit ASCII, so such a value goes as a literal, with
        // its bytes unchanged.
        if (eight_bit)
            return { std::string(value), true };
        return { imap_quote(value), false };
    };
    auto user_part = argument(user);
    auto password_part = argument(password);
    return command({ { "LOGIN ", false }, user_part, { " ", false }, password_part });
}

// The name has to be 7-bit already, as imap_quote throws on anything else and no literal is tried
// here.
ImapResponse ImapClient::examine(std::string_view mailbox)
{
    return command({ { "EXAMINE " + imap_quote(mailbox), false } });
}

// The criteria go out unquoted, so the caller does any quoting inside them; the check only keeps
// them on one line.
ImapResponse ImapClient::uid_search(std::string_view criteria)
{
    for (char c : criteria) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("SEARCH criteria contain CR, LF or NUL");
    }
    return command({ { "UID SEARCH " + std::string(criteria), false } });
}

std::string ImapClient::uid_fetch_line(std::string_view uid_set, std::string_view items)
{
    // Allows just digits, comma, colon and star, as in "1:5,9,12:*". Without spaces the set can't
    // run into the item list that follows it.
    bool set_ok = !uid_set.empty() && std::all_of(uid_set.begin(), uid_set.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*';
    });
    if (!set_ok)
        throw ImapError("invalid UID set");
    for (char c : items) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("FETCH items contain CR, LF or NUL");
    }
    return "UID FETCH " + std::string(uid_set) + " " + std::string(items);
}

ImapResponse ImapClient::uid_fetch(std::string_view uid_set, std::string_view items, size_t response_budget)
{
    return command({ { uid_fetch_line(uid_set, items), false } }, response_budget);
}

ImapResponse ImapClient::raw_command(std::string_view line)
{
    for (char c : line) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("IMAP command contains CR, LF or NUL");
    }
    return command({ { std::string(line), false } });
}

void ImapClient::logout()
{
    if (!m_transport)
        return;
    if (m_broken) {
        // No LOGOUT is tried on a broken connection: the socket is closed first, then the caller
        // is told.
        close();
        throw ImapError("IMAP connection is broken");
    }
    auto deadline = Clock::now() + m_options.logout_timeout;
    try {
        command({ { "LOGOUT", false } }, 0, deadline);
    } catch (ImapError const&) {
        // Closed before the rethrow, so the caller has no socket left to clean up whichever way
        // the exchange failed.
        close();
        throw;
    }
    m_broken = false; // the BYE of a LOGOUT is the expected goodbye
    close();
}

}
