/*
 * Builds a throwaway set of certificates once per process: it writes a shell script of openssl
 * commands into a fresh temporary directory and runs it there. made() keeps the result in a
 * function-local static, records the directory and registers its removal at exit. test_pki hands
 * out the result only when no error was recorded. A successful build also points SSL_CERT_FILE at
 * the test CA for this process.
 */
#include "support/test_pki.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

// One shell script, so a failure names its step in the log.
const char* const kScript = R"(set -e
cat > ca.cnf <<'END'
[ca]
default_ca = test
[test]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
END
: > index.txt
echo 01 > serial
mk_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.crt" -subj "/CN=$1" -days 3650 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
mk_cert() {  # name, signing CA, subjectAltName, not before, not after
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.csr" -subj "/CN=$1" -addext "subjectAltName=$3"
  openssl ca -batch -notext -config ca.cnf -cert "$2.crt" -keyfile "$2.key" -in "$1.csr" \
    -out "$1.crt" -startdate "$4" -enddate "$5"
}
NAMES="DNS:localhost,IP:127.0.0.1,IP:::1"
mk_ca test-ca
mk_ca rogue-ca
mk_cert good test-ca "$NAMES" 20200101000000Z 20991231000000Z
mk_cert wrong-name test-ca "DNS:other.example" 20200101000000Z 20991231000000Z
mk_cert expired test-ca "$NAMES" 20200101000000Z 20200201000000Z
mk_cert unknown-ca rogue-ca "$NAMES" 20200101000000Z 20991231000000Z
)";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Never null: on failure the returned TestPki has error set, and dir too once the directory
// exists, so made() can still remove it. The object is never freed and lives as long as the
// process.
TestPki* make() {
  auto* pki = new TestPki();
  char tmpl[] = "/tmp/sp-pki-XXXXXX";
  if (!mkdtemp(tmpl)) {
    pki->error = "no temporary directory";
    return pki;
  }
  pki->dir = tmpl;
  std::ofstream(pki->dir + "/make.sh") << kScript;
  // The script runs with the new directory as its working directory; all its output goes to
  // make.log, which becomes the error text on failure.
  const std::string cmd = "cd '" + pki->dir + "' && sh make.sh > make.log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    pki->error = "openssl failed: " + slurp(pki->dir + "/make.log");
    return pki;
  }
  auto id = [&](const char* name) {
    return TestPki::Identity{pki->dir + "/" + name + ".crt", pki->dir + "/" + name + ".key"};
  };
  pki->ca_cert = pki->dir + "/test-ca.crt";
  pki->good = id("good");
  pki->wrong_name = id("wrong-name");
  pki->expired = id("expired");
  pki->unknown_ca = id("unknown-ca");
  // Overwrites any inherited value. Servers started later pick it up because spawn copies environ.
  setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  return pki;
}

std::string made_dir;

// Runs at exit; when mkdtemp failed, made_dir is empty and nothing is removed.
void remove_dir() {
  if (!made_dir.empty()) std::system(("rm -rf '" + made_dir + "'").c_str());
}

const TestPki* made() {
  // A function-local static is initialized once, even under concurrent first calls, so the openssl
  // script runs at most once per process.
  static const TestPki* const pki = [] {
    TestPki* p = make();
    made_dir = p->dir;
    atexit(remove_dir);
    return p;
  }();
  return pki;
}

}  // namespace

// The first call of either function triggers creation.
const TestPki* test_pki() { return made()->error.empty() ? made() : nullptr; }

std::string test_pki_error() { return made()->error; }
