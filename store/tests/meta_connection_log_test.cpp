// meta_connection_log_test.cpp: how the meta service tells what went wrong with a connection
// before its first call: gRPC's handshake failure lines read for people. (The lines naming
// real clients are shown by the e2e suite, test_meta_tls.py.)
#include <gtest/gtest.h>

#include <string>

#include "rpc/connection_log.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::HandshakeFailure;

TEST(ConnectionLog, HandshakeFailureLinesBecomeReasonsForPeople) {
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"Handshake failed with fatal error SSL_ERROR_SSL: error:0A000086:SSL routines::"
       "certificate verify failed.",
       "certificate verify failed (its certificate is not signed by this service's CA, or it is "
       "expired or not yet valid)"},
      {"Handshake failed with fatal error SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong "
       "version number.",
       "wrong version number (it does not speak TLS: a client without tls_enable?)"},
      {"Handshake failed with fatal error SSL_ERROR_SSL: error:0A0000C7:SSL routines::peer did "
       "not return a certificate.",
       "peer did not return a certificate (it showed no client certificate)"},
      // A reason the table does not know is passed on as the TLS library words it.
      {"Handshake failed with fatal error SSL_ERROR_SSL: error:0A000102:SSL routines::"
       "unsupported something.",
       "unsupported something"},
      {"Handshake failed with fatal error SSL_ERROR_SYSCALL: Connection reset",
       "Connection reset"},
      // Control bytes never reach the log; an empty reason is said to be unknown.
      {"Handshake failed: \x1b[31mred\n", "?[31mred?"},
      {"Handshake failed.", "unknown reason"},
      // Other lines of gRPC are not handshake failures.
      {"Connection refused", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HandshakeFailure(c.line), c.reason) << c.line;
}

}  // namespace
}  // namespace zvo_test
