#!/usr/bin/env bash
# Regenerates the ASN.1 test data with the openssl command-line tool (an
# independent oracle): a certificate, a streamed (BER, indefinite-length) CMS
# message with openssl's own DER conversion of it, a DER SET OF in openssl's
# sorted order, and the DER of every object identifier of the OID table.
# It also writes the seed corpora of the fuzz targets ber_reader_fuzz and
# asn1_program_fuzz (fuzz/corpus/<target>/).
# Run from anywhere: bash tests/data/asn1/make_data.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem \
    -subj "/C=DE/O=Halvora Test/CN=asn1 test" -days 3650 \
    -addext "subjectAltName=DNS:example.test" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
openssl x509 -in cert.pem -outform DER -out "$here/cert.der"

# 10000 bytes of content so that the streamed form splits it into several
# constructed OCTET STRING pieces
python3 -c "import sys; sys.stdout.buffer.write(bytes(i * 7 % 251 for i in range(10000)))" > content.bin
openssl cms -sign -stream -binary -in content.bin -signer cert.pem -inkey key.pem -outform DER \
    -out "$here/cms_ber.der" -nodetach
openssl cms -cmsout -inform DER -in "$here/cms_ber.der" -outform DER -out "$here/cms_der.der"

cat > set.cnf <<'CNF'
asn1=IMPLICIT:0,SET:attrs
[attrs]
a1=SEQUENCE:attr1
a2=SEQUENCE:attr2
a3=SEQUENCE:attr3
[attr1]
type=OID:2.5.4.3
vals=SET:vals1
[vals1]
v=UTF8:a longer common name value
[attr2]
type=OID:2.5.4.6
vals=SET:vals2
[vals2]
v=PRINTABLESTRING:DE
[attr3]
type=OID:1.2.840.113549.1.9.1
vals=SET:vals3
[vals3]
v=IA5STRING:x@y.z
CNF
openssl asn1parse -genconf set.cnf -out "$here/attr_set.der" -noout

# object identifiers: "number dotted key" lines -> "number hex-DER key"
out="$here/oid_der.txt"
: > "$out"
while read -r number dotted name; do
    [ -z "$number" ] && continue
    openssl asn1parse -genstr "OBJECT:$dotted" -out oid.der -noout
    echo "$number $(xxd -p oid.der | tr -d '\n') $name" >> "$out"
done < <(python3 "$here/../../../source/common/oid/oid_list.py" --dotted)
echo "wrote $(wc -l < "$out") object identifiers"

# seed corpora
top="$here/../../.."
ber="$top/fuzz/corpus/ber_reader_fuzz"
prog="$top/fuzz/corpus/asn1_program_fuzz"
rm -rf "$ber" "$prog"
mkdir -p "$ber" "$prog"
openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.pem -out rsa.pem.crt -subj "/CN=rsa seed" -days 30 2>/dev/null
openssl x509 -in rsa.pem.crt -outform DER -out rsa.der
# a version 1 certificate: no extensions, no [0] version
openssl req -new -key rsa.pem -subj "/CN=v1 seed" -out v1.csr
openssl x509 -req -in v1.csr -key rsa.pem -days 30 -outform DER -out v1.der 2>/dev/null
for f in cert.der attr_set.der; do cp "$here/$f" "$prog/"; done
cp rsa.der v1.der "$prog/"
cp v1.der "$here/cert_v1.der"
cp "$here/cert.der" "$here/cms_ber.der" "$here/attr_set.der" rsa.der "$ber/"
printf '\x30\x80\x02\x01\x05\x24\x80\x04\x02\xaa\xbb\x04\x01\xcc\x00\x00\x00\x00' > "$ber/indefinite.ber"
printf '\x9f\x81\x48\x01\xff\x7f\x81\x80\x00\x03\x02\x01\x01' > "$ber/high_tags.ber"
printf '\x04\x84\x00\x00\x00\x02\xaa\xbb\x02\x01\x05\x05\x00' > "$ber/long_lengths.ber"
echo "wrote $(ls "$ber" | wc -l) + $(ls "$prog" | wc -l) seed inputs"
