#!/bin/sh
# Makes a CA, two leaf certificates and CRLs with the openssl tool's ca
# command into the folder given as the only argument:
#   ca.pem ca.key        the CA (RSA 2048)
#   leaf1.pem leaf2.pem  leaf1 is revoked in crl_mixed.pem, leaf2 nowhere
#   other_ca.pem         a CA with another name and key
#   crl_empty.pem        v2, cRLNumber and authorityKeyIdentifier, no entries
#   crl_mixed.pem        v2, leaf1 and two more entries: keyCompromise with
#                        invalidityDate, certificateHold with holdInstruction
#   crl_big.pem          v2, 100000 entries (serials 0x10000 + i), reasons
#   crl_v1.pem           v1: no extensions, no version field, no entries
#   crl_gentime.pem      nextUpdate after 2049, so written as GeneralizedTime
#   crl_pss.pem          signed with RSA-PSS (SHA-256, salt 32)
#   big_serials.txt      the serials of crl_big.pem in upper-case hex
set -eu
out=$1
cd "$out"
cat > ca.cnf <<CNF
[ca]
default_ca = d
[d]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = p
crl_extensions = crlext
unique_subject = no
[p]
commonName = supplied
[crlext]
authorityKeyIdentifier = keyid:always
[v1]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
default_crl_days = 30
policy = p
unique_subject = no
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Test CRL CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CNF
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -config ca.cnf -extensions ca_ext
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other_ca.pem -days 3650 -subj "/CN=Other CA"
: > index.txt
echo 1000 > serial
echo 01 > crlnumber
for n in 1 2 3 4; do
    q openssl req -new -newkey rsa:2048 -nodes -keyout leaf$n.key -out leaf$n.csr -subj "/CN=leaf$n"
    q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf$n.csr -out leaf$n.pem -notext
done
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl_empty.pem
# v1 while no entry has extensions yet
q openssl ca -config ca.cnf -name v1 -cert ca.pem -keyfile ca.key -gencrl -out crl_v1.pem
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke leaf1.pem
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke leaf3.pem -crl_compromise 20240102030405Z
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke leaf4.pem -crl_hold 1.2.840.10040.2.2
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl_mixed.pem
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 10000 -out crl_gentime.pem
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -sigopt rsa_padding_mode:pss \
    -sigopt rsa_pss_saltlen:32 -out crl_pss.pem
# 100000 revoked serials written straight into the database.
awk 'BEGIN { split("keyCompromise CACompromise affiliationChanged superseded cessationOfOperation", r, " ");
             for (i = 0; i < 100000; i++) {
                 s = sprintf("%X", 65536 + i); if (length(s) % 2) s = "0" s;
                 printf "R\t301231235959Z\t240101000000Z,%s\t%s\tunknown\t/CN=big%d\n", r[i % 5 + 1], s, i;
                 print s > "big_serials.txt" } }' > big_index.txt
cat index.txt >> big_index.txt
cp big_index.txt index.txt
q openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl_big.pem
for f in crl_empty crl_mixed crl_v1 crl_gentime crl_pss crl_big; do
    openssl crl -in $f.pem -outform DER -out $f.der
done
