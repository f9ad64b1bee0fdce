#!/usr/bin/env bash
# Writes the seed corpus of the key reader fuzz target (fuzz/corpus/pkey_der_fuzz)
# with the openssl tool: small keys and parameters in each DER form and one PEM.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/fuzz/corpus/pkey_der_fuzz"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out "$work/rsa.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -outform DER -in "$work/rsa.pem" -out "$out/rsa_pkcs8.der"
openssl rsa -pubout -outform DER -in "$work/rsa.pem" -out "$out/rsa_spki.der" 2>/dev/null
openssl rsa -traditional -outform DER -in "$work/rsa.pem" -out "$out/rsa_pkcs1.der" 2>/dev/null
cp "$work/rsa.pem" "$out/rsa.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem"
openssl ec -outform DER -in "$work/ec.pem" -out "$out/ec_sec1.der" 2>/dev/null
openssl ec -param_enc explicit -outform DER -in "$work/ec.pem" -out "$out/ec_explicit.der" 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out "$work/dsap.pem"
openssl dsaparam -outform DER -in "$work/dsap.pem" -out "$out/dsa_params.der"
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$work/dh.pem"
openssl dhparam -outform DER -in "$work/dh.pem" -out "$out/dh_params.der"
