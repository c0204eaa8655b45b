/*
 * Builds a self-signed root in memory, writes its certificate as PEM, and uses its key to sign
 * server certificates on request. Both kinds share the same helpers: make a key, fill in a
 * certificate, add extensions, sign, write. The root's key and certificate live as long as the
 * object, and m_issued numbers what it signs. The files sit in m_dir, so returned paths stop
 * working when the authority is destroyed.
 */
#include "tests/support/test_certificate_authority.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tallywick::test_support {

namespace {

[[noreturn]] void fail(char const* what)
{
    throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* new_key()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("key generation failed");
    return key;
}

// The context supplies both certificates because some values are computed: "hash" needs the
// subject's public key already set, and "keyid:always" reads the issuer's subject key identifier.
// X509_add_ext stores a copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, char const* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
        fail("extension could not be made");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate owned by the caller, who still has to set the issuer, add
// extensions and sign.
X509* new_certificate(EVP_PKEY* key, std::string const& common_name, long serial)
{
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// Writes the certificate if one is given, otherwise the private key, unencrypted. The file is
// closed before a failed write is reported.
void write_pem(std::filesystem::path const& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        fail("file could not be written");
    bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!ok)
        fail("PEM could not be written");
}

bool is_ip_text(std::string const& text)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}

TestCertificateAuthority::TestCertificateAuthority()
{
    auto* key = new_key();
    auto* cert = new_certificate(key, "Tallywick Test CA", 1);
    // Issuer equal to subject makes this a root.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the issuer and every extension.
    if (X509_sign(cert, key, EVP_sha256()) == 0)
        fail("CA could not be signed");
    m_key = key;
    m_cert = cert;
    m_ca_file = m_dir / "ca.pem";
    write_pem(m_ca_file, cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    X509_free(static_cast<X509*>(m_cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

TestCertificateAuthority::ServerCertificate TestCertificateAuthority::issue(std::vector<std::string> const& names)
{
    if (names.empty())
        fail("a server certificate needs a name");
    auto* ca_cert = static_cast<X509*>(m_cert);
    auto* ca_key = static_cast<EVP_PKEY*>(m_key);
    EVP_PKEY* key = new_key();
    // The first certificate issued gets serial 101 and files named server-1; the root has serial
    // 1, so serials under this issuer don't repeat.
    X509* cert = new_certificate(key, names.front(), 100 + ++m_issued);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    std::string alt_names;
    for (auto const& name : names) {
        if (!alt_names.empty())
            alt_names += ",";
        alt_names += (is_ip_text(name) ? "IP:" : "DNS:") + name;
    }
    add_extension(cert, ca_cert, NID_subject_alt_name, alt_names.c_str());
    add_extension(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
    // The result is kept rather than acted on here, so the key and certificate are freed before
    // fail() throws.
    bool signed_ok = X509_sign(cert, ca_key, EVP_sha256()) != 0;
    ServerCertificate out;
    std::string stem = "server-" + std::to_string(m_issued);
    out.certificate_file = m_dir / (stem + ".pem");
    out.key_file = m_dir / (stem + ".key");
    if (signed_ok) {
        write_pem(out.certificate_file, cert, nullptr);
        write_pem(out.key_file, nullptr, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!signed_ok)
        fail("server certificate could not be signed");
    return out;
}

}
