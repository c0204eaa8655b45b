/*
 * Guards one map of prepared inputs with a mutex that each method holds for its whole body, so
 * extraction threads can share the store.
 */
#include "pipeline/prepared_input_store.h"

namespace tallywick::pipeline {

void PreparedInputStore::put(std::string document_id, PreparedRemoteInput input)
{
    std::lock_guard lock(m_mutex);
    m_inputs.insert_or_assign(std::move(document_id), std::move(input));
}

std::optional<PreparedRemoteInput> PreparedInputStore::get(std::string_view document_id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_inputs.find(std::string(document_id));
    if (it == m_inputs.end())
        return std::nullopt;
    // Copied while the lock is still held, so a later put or erase cannot change the caller's
    // input.
    return it->second;
}

void PreparedInputStore::erase(std::string_view document_id)
{
    std::lock_guard lock(m_mutex);
    m_inputs.erase(std::string(document_id));
}

void PreparedInputStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_inputs.clear();
}

std::size_t PreparedInputStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_inputs.size();
}

}
