#!/usr/bin/env bash
# Regenerates the certificates of the text-dump tests with the openssl tool
# (an independent oracle): a P-256 CA and one leaf per extension printer,
# each leaf holding that extension beside the key identifiers openssl adds
# itself, and a request with a SAN and basic constraints. The dumps next to
# them (*.txt) are the toolkit's text output for these files; after regenerating, rewrite them with
#   HALV_CERT_GOLDEN_WRITE=1 build/<tree>/tests/toolkit_cert_tests --gtest_filter='CertPrintGolden*'
# and compare every field against `openssl x509 -text` before committing.
# Run from anywhere: bash tests/data/cert_print/make_data.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key
openssl req -x509 -new -key ca.key -subj "/C=DE/O=Halv Print/CN=Print CA" -days 3650 -sha256 -out ca.pem
openssl req -new -key leaf.key -subj "/C=DE/O=Halv Print/OU=Ops/CN=leaf.example.test" -out leaf.csr

cat > ext.cnf <<'CNF'
[ski]
subjectKeyIdentifier = hash
[ku]
keyUsage = critical, digitalSignature, keyEncipherment, keyCertSign
[pkup]
2.5.29.16 = DER:3022800f32303234303130313030303030305a810f32303235303130313030303030305a
[san]
subjectAltName = DNS:www.example.test, email:ops@example.test, URI:https://example.test/, IP:192.0.2.7, IP:2001:db8::1, dirName:dir_sect, RID:1.2.3.4, otherName:1.2.3.4;UTF8:other
[dir_sect]
C = DE
O = Halv Print
CN = dir.example.test
[bc]
basicConstraints = critical, CA:TRUE, pathlen:0
[crlnum]
2.5.29.20 = DER:02020100
[reason]
2.5.29.21 = DER:0a0101
[hold]
2.5.29.23 = DER:06072a8648ce380203
[invdate]
2.5.29.24 = DER:180f32303234303230323030303030305a
[cdp]
crlDistributionPoints = cdp1, cdp2
[cdp1]
fullname = URI:http://crl.example.test/ca.crl
reasons = keyCompromise, CACompromise
CRLissuer = dirName:dir_sect
[cdp2]
relativename = rdn_sect
[rdn_sect]
CN = partition 7
[policies]
certificatePolicies = 1.2.3.4, @pol_sect
[pol_sect]
policyIdentifier = 1.3.6.1.4.1.99999.1
CPS.1 = "http://cps.example.test/"
userNotice.1 = @notice_sect
[notice_sect]
explicitText = "Test notice"
organization = "Halv Print"
noticeNumbers = 1, 2
[aki]
authorityKeyIdentifier = keyid:always, issuer:always
[eku]
extendedKeyUsage = serverAuth, clientAuth, OCSPSigning, 1.2.3.4
[nstype]
nsCertType = client, server
[nscomment]
nsComment = "a comment"
[aia]
authorityInfoAccess = caIssuers;URI:http://ca.example.test/ca.crt, OCSP;URI:http://ocsp.example.test/, caIssuers;dirName:dir_sect
[ocspcrl]
1.3.6.1.5.5.7.48.1.3 = DER:303aa020161e687474703a2f2f63726c2e6578616d706c652e746573742f63612e63726ca103020105a211180f32303234303130313030303030305a
[ocspresp]
1.3.6.1.5.5.7.48.1.4 = DER:300b06092b0601050507300101
[nocheck]
noCheck = ignored
[other]
1.2.3.4 = critical, DER:0500
CNF

serial=16
for sec in ski ku pkup san bc crlnum reason hold invdate cdp policies aki eku nstype nscomment aia ocspcrl ocspresp \
    nocheck other; do
    openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial $serial -days 3650 -sha256 \
        -extfile ext.cnf -extensions "$sec" -out "$here/ext_$sec.pem" 2>/dev/null
    serial=$((serial + 1))
done

openssl req -new -key leaf.key -subj "/C=DE/O=Halv Print/CN=req.example.test" -sha256 \
    -addext "subjectAltName=DNS:req.example.test,IP:192.0.2.9" -addext "basicConstraints=CA:FALSE" \
    -out "$here/request.pem"
