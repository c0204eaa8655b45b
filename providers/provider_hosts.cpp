/*
 * Matches a host against the platform tables, by exact name or, for object storage, by domain
 * suffix and bucket prefix.
 */
#include "providers/provider_hosts.h"

#include <algorithm>

namespace tallywick::providers::provider_hosts {

bool host_in(HostList hosts, std::string_view host)
{
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

bool is_jdcloud_invoice_bucket_host(std::string_view host)
{
    std::string_view suffix = jdcloud.object_storage_suffix;
    // An equal length would mean the bare suffix with no bucket name.
    if (host.size() <= suffix.size() || !host.ends_with(suffix))
        return false;
    return std::any_of(jdcloud.invoice_bucket_prefixes.begin(), jdcloud.invoice_bucket_prefixes.end(),
        [&](std::string_view prefix) { return host.starts_with(prefix); });
}

}
