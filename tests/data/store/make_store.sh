#!/bin/sh
# Makes certificates and CRLs for the certificate store tests with the
# openssl tool into the folder given as the only argument:
#   root_a.pem root_b.pem   two self-signed roots (EC P-256)
#   inter_a.pem inter_b.pem one subject and one key ("O=Halv Test, CN=Store
#                           Inter"), issued by root A and by root B: two
#                           cross certificates with one subjectKeyIdentifier
#   leaf1.pem .. leaf3.pem  issued by the intermediate; leaf1 is revoked
#   crl_inter.pem           the intermediate's CRL listing leaf1
#   crl_a.pem               root A's CRL, empty
#   crl_a2.pem              root A's next CRL (another CRL number), empty
#   six_0.pem .. six_5.pem  six roots with one subject ("CN=Six")
#   hashed/                 the certificates and CRLs named by
#                           "openssl rehash -old", each link replaced by a
#                           copy of the file it names
set -eu
out=$1
cd "$out"
q() { "$@" >/dev/null 2>&1; }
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
unique_subject = no
copy_extensions = none
x509_extensions = leaf_ext
[p]
commonName = supplied
[leaf_ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
key() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
root() {
    key "$1.key"
    q openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" -sha256 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=hash"
}
root root_a "/CN=Store Root A"
root root_b "/CN=Store Root B"
key inter.key
q openssl req -new -key inter.key -out inter.csr -subj "/O=Halv Test/CN=Store Inter"
q openssl x509 -req -in inter.csr -CA root_a.pem -CAkey root_a.key -set_serial 11 -days 3650 -sha256 \
    -extfile ca.cnf -extensions ca_ext -out inter_a.pem
q openssl x509 -req -in inter.csr -CA root_b.pem -CAkey root_b.key -set_serial 12 -days 3650 -sha256 \
    -extfile ca.cnf -extensions ca_ext -out inter_b.pem
: > index.txt
echo 2000 > serial
echo 01 > crlnumber
for n in 1 2 3; do
    key leaf$n.key
    q openssl req -new -key leaf$n.key -out leaf$n.csr -subj "/CN=store leaf $n"
    q openssl ca -batch -config ca.cnf -cert inter_a.pem -keyfile inter.key -in leaf$n.csr -out leaf$n.pem -notext
done
q openssl ca -config ca.cnf -cert inter_a.pem -keyfile inter.key -revoke leaf1.pem
q openssl ca -config ca.cnf -cert inter_a.pem -keyfile inter.key -gencrl -out crl_inter.pem
: > index_a.txt
echo 01 > crlnumber_a
sed -e 's/^database = .*/database = index_a.txt/' -e 's/^crlnumber = .*/crlnumber = crlnumber_a/' ca.cnf > ca_a.cnf
q openssl ca -config ca_a.cnf -cert root_a.pem -keyfile root_a.key -gencrl -out crl_a.pem
q openssl ca -config ca_a.cnf -cert root_a.pem -keyfile root_a.key -gencrl -out crl_a2.pem
for n in 0 1 2 3 4 5; do root six_$n "/CN=Six"; done
mkdir hashed
for f in root_a root_b inter_a inter_b leaf1 leaf2 six_0 six_1 six_2 six_3 six_4 six_5; do cp $f.pem hashed/; done
cp crl_inter.pem crl_a.pem hashed/
q openssl rehash -old hashed
cd hashed
for l in *; do
    if [ -L "$l" ]; then cp --remove-destination "$(readlink "$l")" "$l.tmp" && mv "$l.tmp" "$l"; fi
done
