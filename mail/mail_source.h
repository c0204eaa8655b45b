#pragma once

#include "mail/source_record.h"

#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallywick::mail {

struct HarvestOptions;

// A first day or exclusive end day: a calendar date, a date-time (its date part) or
// a "YYYY-MM-DD" text.
using DateBound = std::variant<date::year_month_day, date::local_seconds, std::string>;

// What a run's scan and candidate stages read mail through: an IMAP session
// (EmailFetcher) or a local mail folder (LocalMailFolder). Used by one thread.
class MailSource {
public:
    virtual ~MailSource() = default;

    // Identifiers (all digits) of the messages whose Shanghai day lies in
    // [since, before), in the source's order. Throws core::InvalidArgument for a bad
    // bound, MailboxScanError when the messages cannot be listed.
    virtual std::vector<std::string> fetch_emails_by_date(DateBound const& since,
        std::optional<DateBound> const& before = {}, std::string_view mailbox = "INBOX")
        = 0;
    // The source records of the given messages, in order; throws
    // UnresolvedMailboxInputError at the end when a message could not be read.
    virtual std::vector<SourceRecord> extract_attachments(std::vector<std::string> const& uids,
        HarvestOptions const& options, std::string_view mailbox = "INBOX")
        = 0;
    // Ends the session; never throws.
    virtual void disconnect() noexcept = 0;
};

}
