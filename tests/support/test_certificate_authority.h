#pragma once

#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tallywick::test_support {

// A certificate authority made at run time with OpenSSL (P-256 keys), for loopback
// HTTPS servers that clients verify as they would a real one.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(TestCertificateAuthority const&) = delete;
    TestCertificateAuthority& operator=(TestCertificateAuthority const&) = delete;

    // PEM file of the authority's certificate: the only trust anchor a client needs.
    std::filesystem::path const& ca_file() const { return m_ca_file; }

    struct ServerCertificate {
        std::filesystem::path certificate_file;
        std::filesystem::path key_file;
    };
    // A server certificate for the names (DNS names, or IPv4/IPv6 addresses as IP
    // entries), valid for a day.
    ServerCertificate issue(std::vector<std::string> const& names);

private:
    TempDir m_dir;
    std::filesystem::path m_ca_file;
    void* m_key { nullptr };  // EVP_PKEY
    void* m_cert { nullptr }; // X509
    int m_issued { 0 };
};

}
