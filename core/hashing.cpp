#include "core/hashing.h"

#include "core/failure.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <vector>

namespace tallywick::core {

static std::string to_hex(unsigned char const* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

Sha256::Sha256()
{
    auto* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        throw Failure("HashError", "", "", "SHA-256 initialisation failed");
    m_ctx = ctx;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256::update(std::string_view bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), md, &len);
    return to_hex(md, len);
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

std::string sha256_file_hex(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure("FileReadError", "", "", "cannot open file for hashing");
    Sha256 h;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = in.gcount();
        if (got > 0)
            h.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
    if (in.bad())
        throw Failure("FileReadError", "", "", "read failed while hashing");
    return h.hex_digest();
}

std::string failure_fingerprint(std::string_view type_name, std::string_view message)
{
    std::string text;
    text.reserve(type_name.size() + 1 + message.size());
    text.append(type_name).append(":").append(message);
    return sha256_hex(text).substr(0, 12);
}

std::string short_hash(std::string_view text, size_t digits)
{
    return sha256_hex(text).substr(0, digits);
}

std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw Failure("RandomError", "", "", "random source failed");
    return to_hex(buf.data(), buf.size());
}

}
