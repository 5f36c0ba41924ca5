// The TLS material the tests share, made once per test program with
// openssl in a temp dir that goes when the program ends: a CA with its
// server certificate for 127.0.0.1 and localhost and its client
// certificate, a server certificate of the same CA for another host only,
// and a second CA that signed none of them.  Each test keeps its own rows.
#ifndef SV_TESTS_SUPPORT_TEST_CERTIFICATES_H
#define SV_TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <string>

#include "support/test_broker.h"
#include "support/test_credentials.h"

namespace svtest {

struct SharedCertificates {
  std::string error;            // "" when all of it was made, else why not
  TestCertificates good;        // server certificate for IP:127.0.0.1 and DNS:localhost
  TestCertificates wrong_host;  // good's CA and client; the server's for DNS:elsewhere.example only
  std::string other_ca;         // a CA that signed none of these
};

// Made at the first call, the same ones after it.
const SharedCertificates& Certificates();

// A row of a table of connections: the broker, what the INI adds, and what
// the host must find.
struct ConnectRow {
  const char* why;
  TestBroker* broker;
  std::string ini;   // keys added to IP and Port
  bool connects;
  std::string line;  // the reason line expected once ("" none)
};

// The listeners TLS rows speak to, with Certificates(): plain text; TLS
// with good's server certificate; the same asking every client for its
// certificate; TLS with wrong_host's.
struct TlsBrokers {
  std::string Start();  // "" once all four listen, else why not

  const SharedCertificates& certs = Certificates();
  TestBroker plain, secure, client_cert, wrong_name;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_CERTIFICATES_H
