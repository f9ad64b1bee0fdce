#!/usr/bin/env bash
# Makes the test server's TLS fixtures with the openssl tool, into the folder
# given (created when missing):
#   rsa, ec, dsa      self-signed server certificates for 127.0.0.1 (SAN IP)
#   rsa-second        another certificate for the same host and name
#   expired           a certificate whose validity ended yesterday
#   bidi              one whose organisation holds a right-to-left override
#   cn-only           a self-signed certificate named by its common name
#                     (localhost) alone, without subjectAltName
#   ca, leaf          a CA and a leaf it issued; leaf-chain holds both, with
#                     the leaf's key
#   client, client-ec client certificates (RSA, EC P-256) issued by the same CA
#   *.p12             client keystores (see below)
#   dhparams.pem      2048-bit DH parameters (ffdhe2048) for the DHE suites
# Each certificate is <name>.crt with its key <name>.key (PEM, no password).
set -euo pipefail

out=${1:?usage: make-tls-fixtures.sh FOLDER}
mkdir -p "$out"
cd "$out"
umask 077

days=30
subject=/CN=127.0.0.1
san=subjectAltName=IP:127.0.0.1

self_signed() { # name, key options...
  local name=$1
  shift
  openssl req -x509 -nodes -sha256 -days "$days" -subj "$subject" -addext "$san" \
    "$@" -keyout "$name.key" -out "$name.crt" 2>/dev/null
}

self_signed rsa -newkey rsa:2048
self_signed rsa-second -newkey rsa:2048
self_signed ec -newkey ec -pkeyopt ec_paramgen_curve:P-256
openssl req -x509 -nodes -sha256 -days "$days" -utf8 -subj "$subject/O=report$(printf '\342\200\256')fdp.exe" \
  -addext "$san" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout bidi.key -out bidi.crt 2>/dev/null
openssl req -x509 -nodes -sha256 -days "$days" -subj /CN=localhost -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -keyout cn-only.key -out cn-only.crt 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param 2>/dev/null
self_signed dsa -newkey "dsa:dsa.param"
rm -f dsa.param

# notAfter one day before notBefore: expired from the start
openssl req -new -nodes -newkey rsa:2048 -subj "$subject" -keyout expired.key -out expired.csr 2>/dev/null
printf '%s\n' "$san" >expired.ext
openssl x509 -req -sha256 -in expired.csr -signkey expired.key -days -1 -extfile expired.ext \
  -out expired.crt 2>/dev/null
rm -f expired.csr expired.ext

openssl req -x509 -nodes -sha256 -days "$days" -subj "/CN=halvcmd test CA" -newkey rsa:2048 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -new -nodes -newkey rsa:2048 -subj "$subject" -keyout leaf.key -out leaf.csr 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >leaf.ext
openssl x509 -req -sha256 -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
  -extfile leaf.ext -out leaf.crt 2>/dev/null
cat leaf.crt ca.crt >leaf-chain.crt
cp leaf.key leaf-chain.key
# a client certificate of the same CA, for servers that ask for one
openssl req -new -nodes -newkey rsa:2048 -subj "/CN=halvcmd test client" -keyout client.key -out client.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >client.ext
openssl x509 -req -sha256 -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
  -extfile client.ext -out client.crt 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj "/CN=halvcmd test ec client" \
  -keyout client-ec.key -out client-ec.csr 2>/dev/null
openssl x509 -req -sha256 -in client-ec.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
  -extfile client.ext -out client-ec.crt 2>/dev/null
rm -f leaf.csr leaf.ext client.csr client-ec.csr client.ext ca.srl

# Client keystores with the empty password, in the default (PBES2 with AES
# and PBKDF2) and the -legacy (RC2 and 3DES) encodings; one with the CA
# certificate beside the client's; two with a password (default and
# -legacy encodings), two with a password beyond ASCII (the UTF-8 of
# "p\u00e9-\u9375-\U0001F511") and one with a password of symbols, one without
# the key, one with a certificate the CA did not issue.
p12() { # name, certificate, export options...
  local name=$1 cert=$2
  shift 2
  openssl pkcs12 -export -in "$cert.crt" "$@" -out "$name.p12" 2>/dev/null
}
p12 client-rsa client -inkey client.key -passout pass:
p12 client-rsa-legacy client -inkey client.key -passout pass: -legacy
p12 client-ec client-ec -inkey client-ec.key -passout pass:
p12 client-ec-legacy client-ec -inkey client-ec.key -passout pass: -legacy
# the CA's certificate exported beside the client's
p12 client-chain client -inkey client.key -certfile ca.crt -passout pass:
p12 client-password client -inkey client.key -passout pass:s3cret
p12 client-password-legacy client -inkey client.key -passout pass:s3cret -legacy
text_password=$(printf 'p\303\251-\351\215\265-\360\237\224\221')
p12 client-password-utf8 client -inkey client.key -passout "pass:$text_password"
p12 client-password-utf8-legacy client -inkey client.key -passout "pass:$text_password" -legacy
# a password of the characters that writers of JSON, URLs and HTML change
printf '%s\n' "Ks\"+ w/&<>'4" >quoted.pass
p12 client-password-quoted client -inkey client.key -passout file:quoted.pass
rm -f quoted.pass
p12 client-nokey client -nokeys -passout pass:
p12 stranger rsa -inkey rsa.key -passout pass:

# the 2048-bit group of RFC 7919: no prime search at every run
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dhparams.pem 2>/dev/null
