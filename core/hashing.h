#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallywick::core {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's contents, read in 1 MiB chunks; throws core::Failure on I/O errors.
std::string sha256_file_hex(std::filesystem::path const& path);

// First 12 hexadecimal digits of the SHA-256 of "{type_name}:{message}".
std::string failure_fingerprint(std::string_view type_name, std::string_view message);

// First `digits` hexadecimal digits of the SHA-256 of the text.
std::string short_hash(std::string_view text, size_t digits = 12);

// Incremental SHA-256 for streamed content.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;
    void update(std::string_view bytes);
    std::string hex_digest();

private:
    void* m_ctx { nullptr };
};

// Cryptographically random bytes as lower-case hex (2 * bytes digits).
std::string random_hex(size_t bytes);

}
