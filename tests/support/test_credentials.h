// Logins and TLS material for a secured test broker, made at test time with
// the broker's own password tool and openssl: a password file, and a CA
// with the server and client certificates it signs.  Nothing is kept in the
// tree; everything lives in a directory of the test's.
#ifndef SV_TESTS_SUPPORT_TEST_CREDENTIALS_H
#define SV_TESTS_SUPPORT_TEST_CREDENTIALS_H

#include <string>
#include <vector>

namespace svtest {

// Writes a mosquitto password file at path holding user with password
// (mosquitto_passwd -c -b).  Returns "" or why it failed.
std::string MakePasswordFile(const std::string& path, const std::string& user,
                             const std::string& password);

// A CA and two certificates it signs, all PEM files in dir.
struct TestCertificates {
  std::string ca, ca_key;  // the CA certificate and its key
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};

// A P-256 key and a certificate for subject, base.pem and base.key in dir,
// signed by ca's CA (a self-signed CA when ca is null), with the subject
// alternative names when there are any.  Returns "" or why it failed.
std::string MakeSigned(const std::string& dir, const std::string& base, const std::string& subject,
                       const std::vector<std::string>& names, const TestCertificates* ca,
                       std::string* cert, std::string* key);

// Makes a fresh CA (named ca_name, so two calls give two unrelated CAs), a
// server certificate for the subject alternative names server_names (such
// as "IP:127.0.0.1", "DNS:localhost") and a client certificate for
// client_name.  Keys are unencrypted.  Returns "" or why it failed.
std::string MakeCertificates(const std::string& dir, const std::string& ca_name,
                             const std::vector<std::string>& server_names,
                             const std::string& client_name, TestCertificates* out);

// Config lines that make the test broker's listener speak TLS with these
// certificates; require_client_cert asks every client for one.  A
// plain_port above 0 adds a second, plain-text listener there, for
// observers and agents that need no TLS.
std::vector<std::string> TlsListenerLines(const TestCertificates& certs,
                                          bool require_client_cert, int plain_port = 0);

struct TestBroker;

// Starts broker with its listener speaking TLS with certs and a plain-text
// one on a free port, written to *plain_port.  A plain port taken between
// the choice and the start is chosen again, a few times.
bool StartTlsBroker(TestBroker* broker, const TestCertificates& certs, bool require_client_cert,
                    int* plain_port);

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_CREDENTIALS_H
