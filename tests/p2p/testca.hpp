#pragma once
// Throw-away certificates for TLS tests (secure WebSocket, HTTPS): a CA and leaf certificates signed by
// it, with the names and validity a case needs (an expired one included), written as PEM
// files into a temporary directory that lives as long as the object.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace p2ptest {

class TestCa {
 public:
  // A fresh CA named `name`; its files go into a new temporary directory.
  explicit TestCa(std::string name = "Test CA") {
    char tmpl[] = "/tmp/nd-testca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    key_ = NewKey();
    ca_ = NewCert(name, {}, key_, nullptr, nullptr, -3600, 2 * 86400, true);
    ca_path_ = dir_ + "/ca.pem";
    WriteCert(ca_, ca_path_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa() {
    X509_free(ca_);
    EVP_PKEY_free(key_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& CaPath() const { return ca_path_; }

  struct Leaf {
    std::string cert, key;  // PEM file paths
  };
  // A server certificate for `sans` ("DNS:name", "IP:1.2.3.4"), valid from `from_s` to
  // `to_s` seconds around now.
  Leaf Issue(const std::string& file, const std::vector<std::string>& sans, long from_s = -3600,
             long to_s = 86400) {
    EVP_PKEY* k = NewKey();
    X509* c = NewCert("leaf", sans, k, ca_, key_, from_s, to_s, false);
    Leaf l{dir_ + "/" + file + ".crt", dir_ + "/" + file + ".key"};
    WriteCert(c, l.cert);
    FILE* f = std::fopen(l.key.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(c);
    EVP_PKEY_free(k);
    return l;
  }

 private:
  static EVP_PKEY* NewKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EVP_EC_gen");
    return k;
  }
  static void Ext(X509* c, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!e) throw std::runtime_error("extension " + value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  static X509* NewCert(const std::string& cn, const std::vector<std::string>& sans, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* issuer_key, long from_s, long to_s, bool is_ca) {
    static long serial = 1;
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), from_s);
    X509_gmtime_adj(X509_getm_notAfter(c), to_s);
    X509_set_pubkey(c, key);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : n);
    if (is_ca) {
      Ext(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
      Ext(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      Ext(c, issuer, NID_subject_key_identifier, "hash");
    } else {
      Ext(c, issuer, NID_basic_constraints, "CA:FALSE");
      Ext(c, issuer, NID_ext_key_usage, "serverAuth");
      std::string san;
      for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
      if (!san.empty()) Ext(c, issuer, NID_subject_alt_name, san);
    }
    if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
    return c;
  }
  static void WriteCert(X509* c, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("open " + path);
    PEM_write_X509(f, c);
    std::fclose(f);
  }

  std::string dir_, ca_path_;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
};

}  // namespace p2ptest
