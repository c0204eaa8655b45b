#pragma once

#include "mail/diagnostic_streams.h"
#include "mail/imap_client.h"
#include "mail/mailbox_scanner.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where harvesting reads messages from: an open IMAP session, or a local mail folder.
// Read-only; the harvester asks, the source never calls back.
namespace tallywick::mail {

// The batched download of a source, one batch at a time as the consumer asks.
class MessageBatches {
public:
    virtual ~MessageBatches() = default;
    virtual std::optional<MessageBatch> next() = 0;
};

class MessageSource {
public:
    MessageSource() = default;
    virtual ~MessageSource() = default;
    MessageSource(MessageSource const&) = delete;
    MessageSource& operator=(MessageSource const&) = delete;

    virtual bool is_open() const = 0;
    virtual MailboxScannerSettings const& settings() const = 0;

    // Throws MailboxScanError "IMAP SELECT failed" when the mailbox cannot be read.
    virtual void select_mailbox(std::string_view mailbox) = 0;
    // The messages in batches of settings().message_batch_size at most, each under the
    // byte bounds; the stream must not outlive this source.
    virtual std::unique_ptr<MessageBatches> batches(std::vector<std::string> const& uids, std::string const& query) = 0;
    // One message read again on its own; absent when nothing came.
    virtual std::map<std::string, std::string> fetch(std::string const& uid, std::string const& query) = 0;
};

// The session's open connection, through a mailbox scanner whose events go to the
// scan diagnostics stream. Read-only, like the scanner.
class ImapMessageSource final : public MessageSource {
public:
    // `connection` may be null (no session): then is_open() is false and every read
    // throws ImapError "IMAP connection is not open".
    // `known_sizes`: message sizes (by UID) an earlier header pass read, so the
    // download needs no size fetch of its own.
    ImapMessageSource(ImapClient* connection, MailboxScannerSettings settings, DiagnosticStreams const& diagnostics,
        std::map<std::string, std::uint64_t> known_sizes = {});

    bool is_open() const override;
    MailboxScannerSettings const& settings() const override { return m_settings; }

    // EXAMINE; throws MailboxScanError "IMAP SELECT failed".
    void select_mailbox(std::string_view mailbox) override;
    // MailboxScanner::iter_message_batches.
    std::unique_ptr<MessageBatches> batches(std::vector<std::string> const& uids, std::string const& query) override;
    std::map<std::string, std::string> fetch(std::string const& uid, std::string const& query) override;

private:
    MailboxScanner& scanner();

    ImapClient* m_connection;
    MailboxScannerSettings m_settings;
    DiagnosticStreams const& m_diagnostics;
    std::optional<MailboxScanner> m_scanner;
    std::map<std::string, std::uint64_t> m_known_sizes;
};

}
