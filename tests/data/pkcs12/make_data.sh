#!/usr/bin/env bash
# Regenerates the keystores at the edge of R_PKCS12_MAX_DECODE_ROUNDS
# (30,000,000 rounds of key derivation per decode) with the openssl tool, one
# P-256 key with its certificate each, password "bound". Each derived output
# costs the file's iteration count once per digest-length block:
#   legacy (-legacy): an HMAC-SHA-1 MAC key (1 block), the certificates under
#     PBE-SHA1-RC2-40 (key 1 block, IV 1 block), the key under PBE-SHA1-3DES
#     (key 2 blocks, IV 1 block): 6 x the count;
#   modern (the tool's default): an HMAC-SHA-256 MAC key (1 block), the
#     certificates and the key under PBES2 with AES-256-CBC and PBKDF2 over
#     HMAC-SHA-256 (a 32-byte key, 1 block each): 3 x the count;
#   mixed: the modern key and MAC, the certificates under PBE-SHA1-3DES:
#     5 x the count.
# legacy_at_bound and modern_at_bound ask for exactly 30,000,000 rounds,
# legacy_over_bound and mixed_over_bound for the next count up (30,000,006
# and 30,000,005). Making them takes about a minute.
# Run from anywhere: bash tests/data/pkcs12/make_data.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem
openssl req -x509 -new -key key.pem -subj "/CN=pkcs12 work bound" -days 3650 -out cert.pem
openssl x509 -in cert.pem -outform DER -out "$here/bound_cert.der"

export_p12() {
    local name=$1
    shift
    openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:bound -out "$here/$name.p12" "$@"
}
export_p12 legacy_at_bound -legacy -iter 5000000
export_p12 legacy_over_bound -legacy -iter 5000001
export_p12 modern_at_bound -iter 10000000
export_p12 mixed_over_bound -certpbe PBE-SHA1-3DES -iter 6000001
