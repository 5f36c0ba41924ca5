// Three openssl runs a certificate, on 2 cores or beside sanitizers: each
// program pays for them once.
#include "support/test_certificates.h"

#include "support/test_workdir.h"

namespace svtest {
namespace {

// Each step runs only while certs.error is still empty, so the first failure is the one reported
// and later fields stay empty. The certificates are just paths into temp's directory, so temp has
// to live as long as certs does.
struct Made {
  Made() {
    if (!temp.ok()) {
      certs.error = "cannot create temp dir";
      return;
    }
    const std::string& dir = temp.dir;
    certs.error = MakeCertificates(dir, "Good CA", {"IP:127.0.0.1", "DNS:localhost"}, "client", &certs.good);
    if (!certs.error.empty()) return;
    // The copy keeps good's CA and client; the next call replaces the server pair alone, so a
    // client trusting good's CA accepts the chain and only the host name is wrong.
    certs.wrong_host = certs.good;
    certs.error = MakeSigned(dir, "wrong-host", "wrong-host", {"DNS:elsewhere.example"}, &certs.good,
                             &certs.wrong_host.server_cert, &certs.wrong_host.server_key);
    if (!certs.error.empty()) return;
    std::string other_key;
    certs.error = MakeSigned(dir, "other-ca", "Other CA", {}, nullptr, &certs.other_ca, &other_key);
  }

  ScopedTempDir temp{"svcerts"};
  SharedCertificates certs;
};

}  // namespace

const SharedCertificates& Certificates() {
  static const Made made;  // removed with its dir at exit
  return made.certs;
}

std::string TlsBrokers::Start() {
  // Comes first because failed certificates leave empty or unusable paths, which would show up as
  // a less clear broker error.
  if (!certs.error.empty()) return certs.error;
  BrokerOptions tls, tls_client_cert, tls_elsewhere;
  tls.extra_lines = TlsListenerLines(certs.good, false);
  tls_client_cert.extra_lines = TlsListenerLines(certs.good, true);
  tls_elsewhere.extra_lines = TlsListenerLines(certs.wrong_host, false);
  if (!plain.Start()) return "plain: " + plain.error;
  if (!secure.Start(tls)) return "secure: " + secure.error;
  if (!client_cert.Start(tls_client_cert)) return "client_cert: " + client_cert.error;
  if (!wrong_name.Start(tls_elsewhere)) return "wrong_name: " + wrong_name.error;
  return "";
}

}  // namespace svtest
