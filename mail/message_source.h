#pragma once

#include "mail/diagnostic_streams.h"
#include "mail/imap_client.h"
#include "mail/mailbox_scanner.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where harvesting reads messages from: the session's open connection, through a
// mailbox scanner whose events go to the scan diagnostics stream. Read-only, like the
// scanner; the harvester asks, the source never calls back.
namespace tallywick::mail {

class MessageSource {
public:
    // `connection` may be null (no session): then is_open() is false and every read
    // throws ImapError "IMAP connection is not open".
    // `known_sizes`: message sizes (by UID) an earlier header pass read, so the
    // download needs no size fetch of its own.
    MessageSource(ImapClient* connection, MailboxScannerSettings settings, DiagnosticStreams const& diagnostics,
        std::map<std::string, std::uint64_t> known_sizes = {});
    MessageSource(MessageSource const&) = delete;
    MessageSource& operator=(MessageSource const&) = delete;

    bool is_open() const;
    MailboxScannerSettings const& settings() const { return m_settings; }

    // EXAMINE; throws MailboxScanError "IMAP SELECT failed".
    void select_mailbox(std::string_view mailbox);
    // The batched download (MailboxScanner::iter_message_batches); the stream must not
    // outlive this source.
    MailboxScanner::BatchStream batches(std::vector<std::string> const& uids, std::string const& query);
    // One message refetched on its own; absent when the server gave nothing.
    std::map<std::string, std::string> fetch(std::string const& uid, std::string const& query);

private:
    MailboxScanner& scanner();

    ImapClient* m_connection;
    MailboxScannerSettings m_settings;
    DiagnosticStreams const& m_diagnostics;
    std::optional<MailboxScanner> m_scanner;
    std::map<std::string, std::uint64_t> m_known_sizes;
};

}
