// tls_files.h: the TLS material of a meta service or of its client, read from the files the
// configuration names.
//
// The private key may be encrypted; its passphrase is the content of the passphrase file. When a
// decrypter library is named, that content is first handed to the library's function
//
//   extern "C" int zvo_tls_decrypt(const char* in, size_t in_len,
//                                  char* out, size_t out_cap, size_t* out_len);
//
// which writes the plain passphrase to `out` and answers 0 (anything else: refused). The plain
// key exists only in memory, for the RPC library; it is never logged or written anywhere.
#ifndef ZVO_STORE_RPC_TLS_FILES_H
#define ZVO_STORE_RPC_TLS_FILES_H

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

namespace qor::zvo::engine {

struct TlsPaths {
  std::string ca;         // PEM CA certificate(s) that sign the peer
  std::string crl;        // PEM revocation list of that CA (optional)
  std::string cert;       // own PEM certificate
  std::string key;        // own PEM private key, possibly encrypted
  std::string key_pass;   // file holding the key's passphrase (optional)
  std::string decrypter;  // library turning the passphrase file's content into the passphrase
};

struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;  // unencrypted
  std::string crl_pem;  // empty: no revocation list
};

// Reads and checks every file: the certificate must match the key, and a revocation list, when
// given, must not list the own certificate. False with the reason in `why` (which never holds
// secret material).
bool LoadTlsMaterial(const TlsPaths& paths, TlsMaterial* material, std::string* why);

// A client's channel credentials: TLS with the certificate and key of `paths`, trusting their CA,
// when `tls`; plain otherwise. False with the reason in `why` when the files cannot be used.
bool ClientCredentials(bool tls, const TlsPaths& paths,
                       std::shared_ptr<grpc::ChannelCredentials>* credentials, std::string* why);

// True when `cert_pem` is on the revocation list `crl_pem`, or when either cannot be read (with
// the reason in `why`).
bool CertificateRevoked(const std::string& crl_pem, const std::string& cert_pem, std::string* why);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_TLS_FILES_H
