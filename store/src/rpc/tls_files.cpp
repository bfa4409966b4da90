// tls_files.cpp: reading and checking TLS files (see tls_files.h).
#include "rpc/tls_files.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace qor::zvo::engine {
namespace {

constexpr size_t kMaxTlsFileBytes = 1 << 20;
constexpr char kOnTheList[] = "the certificate is on the revocation list";

bool ReadFile(const std::string& path, const char* what, std::string* content, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::string(what) + " file '" + path + "' cannot be read";
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  *content = out.str();
  if (content->empty() || content->size() > kMaxTlsFileBytes) {
    *why = std::string(what) + " file '" + path + "' is empty or too large";
    return false;
  }
  return true;
}

// Wipes a secret before its memory goes back.
void Wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Crl = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The passphrase from the passphrase file, through the decrypter when one is named.
bool Passphrase(const TlsPaths& paths, std::string* passphrase, std::string* why) {
  std::string content;
  if (!ReadFile(paths.key_pass, "tls key passphrase", &content, why)) return false;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (paths.decrypter.empty()) {
    *passphrase = std::move(content);
    return true;
  }
  void* library = dlopen(paths.decrypter.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *why = "tls decrypter library '" + paths.decrypter + "' cannot be loaded";
    Wipe(&content);
    return false;
  }
  using Decrypt = int (*)(const char*, size_t, char*, size_t, size_t*);
  auto decrypt = reinterpret_cast<Decrypt>(dlsym(library, "zvo_tls_decrypt"));
  bool ok = false;
  if (decrypt == nullptr) {
    *why = "tls decrypter library '" + paths.decrypter + "' has no zvo_tls_decrypt";
  } else {
    std::string out(4096, '\0');
    size_t length = 0;
    if (decrypt(content.data(), content.size(), out.data(), out.size(), &length) == 0 &&
        length <= out.size()) {
      out.resize(length);
      *passphrase = std::move(out);
      ok = true;
    } else {
      *why = "tls decrypter library '" + paths.decrypter + "' refused the passphrase file";
      Wipe(&out);
    }
  }
  Wipe(&content);
  dlclose(library);
  return ok;
}

int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* user) {
  const std::string* passphrase = static_cast<const std::string*>(user);
  if (passphrase == nullptr || static_cast<int>(passphrase->size()) > size) return -1;
  std::memcpy(buffer, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

}  // namespace

bool LoadTlsMaterial(const TlsPaths& paths, TlsMaterial* material, std::string* why) {
  if (paths.ca.empty() || paths.cert.empty() || paths.key.empty()) {
    *why = "TLS needs tls_ca_path, tls_cert_path and tls_key_path";
    return false;
  }
  TlsMaterial loaded;
  std::string key_file;
  if (!ReadFile(paths.ca, "tls_ca_path", &loaded.ca_pem, why) ||
      !ReadFile(paths.cert, "tls_cert_path", &loaded.cert_pem, why) ||
      !ReadFile(paths.key, "tls_key_path", &key_file, why)) {
    return false;
  }
  std::string passphrase;
  if (!paths.key_pass.empty() && !Passphrase(paths, &passphrase, why)) {
    Wipe(&key_file);
    return false;
  }
  Bio key_in = MemoryBio(key_file);
  Key key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, &PassphraseCallback,
                                  paths.key_pass.empty() ? nullptr : &passphrase),
          &EVP_PKEY_free);
  Wipe(&key_file);
  Wipe(&passphrase);
  ERR_clear_error();
  if (!key) {
    *why = "tls_key_path '" + paths.key + "' is not a PEM private key (or the passphrase is wrong)";
    return false;
  }
  Bio cert_in = MemoryBio(loaded.cert_pem);
  Cert cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    *why = "tls_cert_path '" + paths.cert + "' is not a PEM certificate";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *why = "the certificate of tls_cert_path does not belong to the key of tls_key_path";
    return false;
  }
  if (!paths.crl.empty()) {
    std::string crl_pem;
    if (!ReadFile(paths.crl, "tls_ca_crl_path", &crl_pem, why)) return false;
    std::string reason;
    if (CertificateRevoked(crl_pem, loaded.cert_pem, &reason)) {
      *why = reason == kOnTheList ? "the certificate of tls_cert_path '" + paths.cert +
                                        "' is on the revocation list of tls_ca_crl_path"
                                  : reason;
      return false;
    }
    loaded.crl_pem = std::move(crl_pem);
  }
  Bio key_out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    *why = "the key of tls_key_path cannot be used";
    return false;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(key_out.get(), &data);
  loaded.key_pem.assign(data, static_cast<size_t>(length));
  *material = std::move(loaded);
  return true;
}

bool CertificateRevoked(const std::string& crl_pem, const std::string& cert_pem,
                        std::string* why) {
  Bio crl_in = MemoryBio(crl_pem);
  Crl crl(PEM_read_bio_X509_CRL(crl_in.get(), nullptr, nullptr, nullptr), &X509_CRL_free);
  if (!crl) {
    *why = "tls_ca_crl_path is not a PEM revocation list";
    return true;  // an unreadable list admits nobody
  }
  Bio cert_in = MemoryBio(cert_pem);
  Cert cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    *why = "the peer's certificate cannot be read";
    return true;
  }
  X509_REVOKED* entry = nullptr;
  const bool revoked = X509_CRL_get0_by_cert(crl.get(), &entry, cert.get()) == 1;
  if (revoked) *why = kOnTheList;
  ERR_clear_error();
  return revoked;
}

bool ClientCredentials(bool tls, const TlsPaths& paths,
                       std::shared_ptr<grpc::ChannelCredentials>* credentials, std::string* why) {
  if (!tls) {
    *credentials = grpc::InsecureChannelCredentials();
    return true;
  }
  TlsMaterial material;
  if (!LoadTlsMaterial(paths, &material, why)) return false;
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = material.ca_pem;
  ssl.pem_private_key = material.key_pem;
  ssl.pem_cert_chain = material.cert_pem;
  *credentials = grpc::SslCredentials(ssl);
  return true;
}

}  // namespace qor::zvo::engine
