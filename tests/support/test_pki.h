#pragma once
#include <string>

// Certificates for TLS tests, made with the openssl command in a directory of
// their own: a test CA, server certificates it signs, and the faulty ones a
// client must refuse.
struct TestPki {
  struct Identity {
    std::string cert;  // PEM file
    std::string key;   // PEM file
  };
  std::string dir;
  std::string ca_cert;  // the CA a client is told to trust
  Identity good;        // localhost, 127.0.0.1, ::1
  Identity wrong_name;  // other.example only
  Identity expired;     // right names, validity ended in 2020
  Identity unknown_ca;  // right names, signed by a CA nobody trusts
  std::string error;    // why making them failed
};

// The test process's certificates, made on first use; null (see
// test_pki_error()) when the openssl command is missing or fails. The first
// call also points SSL_CERT_FILE at the test CA, for this process and the
// programs it starts, so it must come before any TLS use.
const TestPki* test_pki();
std::string test_pki_error();
