#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tallywick::extract {

// The stable identity of one document within a run: every later stage keys on it.
struct DocumentIdentity {
    std::string document_id;
    std::string source_message_uid;
    std::string source_filename;
    std::string source_locator; // an absolute local path or a link
    std::string source_kind;    // "attachment", "url", "email_body_receipt", "extraction", "archive"
    std::string provider_group_key;

    friend bool operator==(DocumentIdentity const&, DocumentIdentity const&) = default;
};

struct DocumentIdentityHash {
    size_t operator()(DocumentIdentity const& identity) const;
};

}

template<>
struct std::hash<tallywick::extract::DocumentIdentity> : tallywick::extract::DocumentIdentityHash {
};
