// Password files and certificates made by the real tools, each run bounded.
#include "support/test_credentials.h"

#include "support/test_broker.h"
#include "support/test_process.h"
#include "support/test_workdir.h"

namespace svtest {
namespace {

constexpr int kToolMs = 60000;  // key generation under valgrind or on 2 cores

// Runs a tool to its end; "" or what it said.
std::string RunTool(const std::vector<std::string>& args) {
  // A tool that cannot be started and one that ends with a code other than 0 give different texts,
  // both led by the tool's name.
  TestProcess tool;
  if (!tool.Start(args)) return args[0] + ": " + tool.error;
  int code = tool.WaitExit(kToolMs);
  if (code == 0) return "";
  return args[0] + " exited with " + std::to_string(code) + ": " + tool.Err();
}

}  // namespace

// Works in three steps: a key with a request, an extension file, then the signing. *cert and *key
// are set before a tool runs, so they are filled even on failure and callers must go by the
// returned text. Files are named after base, so reusing a base in one dir overwrites the earlier
// set.
std::string MakeSigned(const std::string& dir, const std::string& base, const std::string& subject,
                       const std::vector<std::string>& names, const TestCertificates* ca,
                       std::string* cert, std::string* key) {
  *cert = dir + "/" + base + ".pem";
  *key = dir + "/" + base + ".key";
  std::string csr = dir + "/" + base + ".csr";
  std::string why = RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", *key, "-out", csr,
                             "-subj", "/CN=" + subject});
  if (!why.empty()) return why;
  // By default openssl x509 -req does not copy extensions from the request, so they are handed
  // over in a file at signing time.
  std::string ext = dir + "/" + base + ".ext";
  std::string text = ca == nullptr ? "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                                   : "basicConstraints=CA:FALSE\n";
  if (!names.empty()) {
    text += "subjectAltName=";
    for (size_t i = 0; i < names.size(); i++) text += (i > 0 ? "," : "") + names[i];
    text += "\n";
  }
  if (!WriteFile(ext, text)) return "cannot write " + ext;
  std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", csr, "-out", *cert,
                                   "-days", "2", "-sha256", "-extfile", ext};
  if (ca == nullptr) {
    sign.insert(sign.end(), {"-signkey", *key});
  } else {
    // -CAcreateserial makes the CA's serial file when there is none yet, so the first certificate
    // a new CA signs needs no preparation.
    sign.insert(sign.end(), {"-CA", ca->ca, "-CAkey", ca->ca_key, "-CAcreateserial"});
  }
  return RunTool(sign);
}

std::string MakePasswordFile(const std::string& path, const std::string& user,
                             const std::string& password) {
  // -c starts the file anew, so a second call with the same path leaves only the later user.
  return RunTool({"mosquitto_passwd", "-c", "-b", path, user, password});
}

std::string MakeCertificates(const std::string& dir, const std::string& ca_name,
                             const std::vector<std::string>& server_names,
                             const std::string& client_name, TestCertificates* out) {
  // The CA has to come first: the two calls below pass out both as the signer and as the place for
  // their results. That works because MakeSigned reads only ca and ca_key from it, which are set
  // by then.
  std::string why = MakeSigned(dir, "ca", ca_name, {}, nullptr, &out->ca, &out->ca_key);
  if (why.empty())
    why = MakeSigned(dir, "server", "server", server_names, out, &out->server_cert,
                     &out->server_key);
  if (why.empty())
    why = MakeSigned(dir, "client", client_name, {}, out, &out->client_cert, &out->client_key);
  return why;
}

std::vector<std::string> TlsListenerLines(const TestCertificates& certs, bool require_client_cert,
                                          int plain_port) {
  std::vector<std::string> lines = {"cafile " + certs.ca, "certfile " + certs.server_cert,
                                    "keyfile " + certs.server_key};
  if (require_client_cert) lines.push_back("require_certificate true");
  // Must stay last: mosquitto applies certificate options to the listener named before them, so
  // TLS lines after this one would land on the plain listener.
  if (plain_port > 0) lines.push_back("listener " + std::to_string(plain_port) + " 127.0.0.1");
  return lines;
}

bool StartTlsBroker(TestBroker* broker, const TestCertificates& certs, bool require_client_cert,
                    int* plain_port) {
  for (int attempt = 0; attempt < 5; attempt++) {
    // The port is released before the broker binds it, so another process can take it in between;
    // each attempt therefore picks a new one. *plain_port is written only on success.
    int plain = FreeLoopbackPort();
    if (plain <= 0) continue;
    BrokerOptions options;
    options.extra_lines = TlsListenerLines(certs, require_client_cert, plain);
    if (broker->Start(options)) {
      *plain_port = plain;
      return true;
    }
  }
  return false;
}

}  // namespace svtest
