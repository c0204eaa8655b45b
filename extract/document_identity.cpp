/*
 * Folds the hashes of all six identity strings into one seed, in a fixed order, so equal
 * identities hash alike and swapped values normally do not.
 */
#include "extract/document_identity.h"

namespace tallywick::extract {

size_t DocumentIdentityHash::operator()(DocumentIdentity const& identity) const
{
    size_t seed = 0;
    auto mix = [&](std::string const& part) {
        seed ^= std::hash<std::string> {}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(identity.document_id);
    mix(identity.source_message_uid);
    mix(identity.source_filename);
    mix(identity.source_locator);
    mix(identity.source_kind);
    mix(identity.provider_group_key);
    return seed;
}

}
