#!/usr/bin/env python3
"""Writes the seed corpora of time_reader_fuzz and oid_tables_fuzz, of tls_client_flight_fuzz, of
verify_path_fuzz from NIST PKITS chains in tests/data/pkits, of chain_checks_fuzz,
and of name_match_fuzz (pairs of names that match by their text rules, and pairs
that do not) (fuzz/corpus/<target>/) from the cases of the unit tests in
tests/toolkit/asn1 (time_test.cpp, oid_test.cpp), and of p12_decode_fuzz
from keystores that the openssl tool writes (password "pw", one iteration), and of the OCSP
request and response targets from messages the openssl tool writes, and of tls_chain_output_fuzz
from PKITS certificates, of chunked_body_fuzz from chunked bodies as
servers send them, and of utf8_check_fuzz from replies that are UTF-8 and that are not, of set_cookie_fuzz from Set-Cookie values
servers send, of redirect_judge_fuzz from choices that make redirect replies, of reply_header_fuzz
from header blocks as servers send them and as they may not, of http_reply_fuzz from whole replies, and of erase_keys_fuzz from lines typed at a
hidden prompt in code sets of several bytes a character and under keys a terminal's mode may set. The first byte of each
seed chooses what the target exercises; see the head of each target.

    python3 fuzz/make_seeds.py"""

import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(target):
    path = os.path.join(HERE, 'corpus', target)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)

    def write(name, data):
        with open(os.path.join(path, name), 'wb') as f:
            f.write(data)
    return write


def time_seeds():
    w = corpus('time_reader_fuzz')
    # mode 0: read a text in a form
    texts = [
        (1, '491231235959Z', 'utc_2049'), (1, '500101000000Z', 'utc_1950'),
        (1, '0001010000Z', 'utc_no_seconds'), (1, '0001010000+0100', 'utc_zone_no_seconds'),
        (1, '000101000000-0130', 'utc_zone'), (1, '991231235960Z', 'utc_leap_second'),
        (1, '490100235959Z', 'utc_day0'), (1, '491231235959+1300', 'utc_zone_hours13'),
        (1, '491231235959Z\0trailing', 'utc_nul'),
        (2, '20200229120000.5Z', 'gen_fraction'), (2, '20200229120000,25Z', 'gen_comma'),
        (2, '20200229120000.123456Z', 'gen_long_fraction'), (2, '20200229120000', 'gen_no_zone'),
        (2, '20200229120000+0130', 'gen_zone'), (2, '20200229120000.5-0200', 'gen_fraction_zone'),
        (2, '19691231235959Z', 'gen_1969'), (2, '00010101000000Z', 'gen_year1'),
        (2, '99991231235959Z', 'gen_9999'), (2, '20210229120000Z', 'gen_not_leap'),
        (2, '20200229120000+0100+', 'gen_trailing'),
        (6, '2021:03:04:05:06:07', 'colon'), (6, '20210304050607', 'colon_bare'),
        (6, '2021:03:04:05:06:07:08', 'colon_seven'),
        (4, '491231235959Z', 'unknown_form'),
    ]
    for form, text, name in texts:
        w('read_' + name, bytes([0, form]) + text.encode('latin-1'))
    # the byte forms and the field record
    w('read_seconds', bytes([0, 3]) + bytes.fromhex('01020304'))
    w('read_seconds_negative', bytes([0, 3]) + bytes.fromhex('fffffffffffffffe'))
    w('read_millis', bytes([0, 8]) + bytes.fromhex('00000174876e8000'))
    w('read_millis_short', bytes([0, 8]) + bytes.fromhex('03e9'))
    fields = lambda *v: struct.pack('<6i', *v)
    w('read_fields_2024', bytes([0, 7]) + fields(15, 14, 13, 29, 1, 2024))
    w('read_fields_month12', bytes([0, 7]) + fields(15, 14, 13, 29, 12, 2024))
    w('read_fields_day_min', bytes([0, 7]) + fields(0, 0, 0, -2**31, 0, 2000))
    w('read_fields_year_max', bytes([0, 7]) + fields(59, 59, 23, 31, 11, 2**31 - 1))
    w('read_fields_leap_second', bytes([0, 7]) + fields(60, 59, 23, 31, 11, 2016))
    # mode 1: write an instant (seconds, nanoseconds, buffer size)
    inst = lambda s, ns, size: struct.pack('>qIB', s, ns, size)
    for form in (1, 2, 3, 6, 7, 8):
        w('write_%d_2049' % form, bytes([1, form]) + inst(2524607999, 999, 32))
    w('write_1_small', bytes([1, 1]) + inst(0, 0, 13))
    w('write_2_1969', bytes([1, 2]) + inst(-1, 0, 32))
    w('write_3_short', bytes([1, 3]) + inst(0x01020304, 0, 3))
    w('write_3_negative', bytes([1, 3]) + inst(-2, 0, 8))
    w('write_8_short', bytes([1, 8]) + inst(1600000000, 123, 5))
    w('write_7_far', bytes([1, 7]) + inst(-2**63, 0, 24))
    w('write_2_10000', bytes([1, 2]) + inst(253402300800, 0, 32))
    # mode 2: digit fields (width in the low, separator kind in the high nibble)
    w('digits_colon', bytes([2, 4, 0x02, 0x32, 0x12, 0x02]) + b'12:3456')
    w('digits_wide', bytes([2, 4, 0x09, 0x0c]) + b'9999999999999999999')
    # mode 3: add seconds and compare
    w('add_minus_one', bytes([3, 0]) + struct.pack('>qi', 0, -1))
    w('add_carry', bytes([3, 5]) + struct.pack('>qi', 0xfffffff0, 0x20))


def oid_seeds():
    w = corpus('oid_tables_fuzz')
    ders = {
        'rsa': '2a864886f70d010101', 'sha1rsa_alias': '2b0e03021d', 'unknown': '2a0304',
        'pkcs': '2a864886f70d01', 'pkcs1_prefix': '2a864886f70d0101',
        'signed_data': '2a864886f70d010702', 'auth_enveloped': '2a864886f70d0109100117',
        'aes128cbc': '608648016503040102', 'p256': '2a8648ce3d030107', 'aki': '551d23',
        'cn': '550403', 'empty': '',
    }
    for name, der in ders.items():
        w('der_' + name, bytes([0]) + bytes.fromhex(der))
    for n in (6, 65, 2, 16403, 16419, 13, 22, 312, 142, 4122, 245, 116, 999999, 0, -1):
        w('number_%d' % n, bytes([1]) + struct.pack('>i', n))
    for n, kind in ((0, 1), (65, 1), (223, 1), (120054, 2), (10403, 1), (65, 3), (424242, 1),
                    (13, 1), (16423, 1)):
        w('name_%d_%d' % (n, kind), bytes([2]) + struct.pack('>ib', n, kind))
    for sig, digest, scheme in ((234, 162, 10204), (274, 162, 116), (0, 162, 999), (0, 1, 2),
                                (10107, 162, 10106), (242, 64, 6), (999, 0, 0), (235, 163, 10204)):
        w('sig_%d_%d_%d' % (sig, digest, scheme), bytes([3]) + struct.pack('>iii', sig, digest, scheme))


def p12_seeds():
    w = corpus('p12_decode_fuzz')
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(['openssl'] + list(args), cwd=tmp, check=True, capture_output=True)
        run('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', 'k.pem')
        run('req', '-x509', '-new', '-key', 'k.pem', '-subj', '/CN=seed', '-days', '1', '-out', 'c.pem')
        kinds = {
            'default': [], 'legacy': ['-legacy'], 'nomac': ['-nomac'],
            'plain': ['-keypbe', 'NONE', '-certpbe', 'NONE'], 'sha512': ['-macalg', 'sha512'],
            'descert': ['-descert'], 'name': ['-name', 'seed'],
        }
        for name, extra in kinds.items():
            out = name + '.p12'
            run('pkcs12', '-export', '-inkey', 'k.pem', '-in', 'c.pem', '-out', out, '-passout', 'pass:pw',
                '-iter', '1', '-maciter', *extra)
            with open(os.path.join(tmp, out), 'rb') as f:
                data = f.read()
            # the first byte holds the decode flags
            w(name, bytes([0x04 | (0x02 if name == 'nomac' else 0)]) + data)


def der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    length = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(length)]) + length + body


def chain_seeds():
    """Records {certificate, extension kind, critical, length, value} after a
    byte of policy inputs (see the head of fuzz/chain_checks_fuzz.cpp)."""
    w = corpus('chain_checks_fuzz')
    seq = lambda *parts: der(0x30, b''.join(parts))
    oid = lambda body: der(0x06, body)
    pol_a, pol_b, any_policy = b'\x2a\x03\x01', b'\x2a\x03\x02', b'\x55\x1d\x20\x00'

    def record(cert, kind, critical, value):
        return bytes([cert, kind, critical]) + struct.pack('>H', len(value)) + value

    policies = lambda *oids: seq(*[seq(oid(o)) for o in oids])
    w('policy_mapping', bytes([0x09]) + record(1, 0, 0, policies(pol_a)) +
      record(1, 1, 1, seq(seq(oid(pol_a), oid(pol_b)))) + record(0, 0, 0, policies(pol_b)))
    w('policy_constraints', bytes([0x00]) + record(1, 0, 0, policies(any_policy)) +
      record(1, 2, 1, seq(der(0x80, b'\x00'))) + record(1, 3, 1, der(0x02, b'\x00')) +
      record(0, 0, 0, policies(pol_a)))
    dns = lambda name: der(0x82, name)
    w('name_constraints', bytes([0x00]) + record(1, 4, 1, seq(der(0xa0, seq(dns(b'example.com'))),
                                                             der(0xa1, seq(dns(b'bad.example.com'))))) +
      record(0, 5, 0, seq(dns(b'WWW.Example.com'), der(0x87, b'\xc0\xa8\x00\x01'))))
    w('suite_b_ev', bytes([0xff]) + record(1, 6, 1, der(0x03, b'\x01\x06')) +
      record(1, 7, 1, seq(b'\x01\x01\xff')) + record(1, 8, 0, der(0x04, b'\x01\x02')) +
      record(0, 6, 1, der(0x03, b'\x07\x80')) + record(0, 10, 0, seq()) + record(0, 11, 0, seq()))


def verify_seeds():
    """verify_path_fuzz: settings byte, then {role, 2-byte length, DER} records (see the target's head)."""
    w = corpus('verify_path_fuzz')
    pkits = os.path.join(HERE, '..', 'tests', 'data', 'pkits')

    def rec(role, kind, name):
        with open(os.path.join(pkits, kind, name), 'rb') as f:
            der = f.read()
        return bytes([role]) + struct.pack('>H', len(der)) + der
    anchor = rec(3, 'certs', 'TrustAnchorRootCertificate.crt')
    anchor_crl = rec(4, 'crls', 'TrustAnchorRootCRL.crl')
    chains = {
        'good_ca': ['ValidCertificatePathTest1EE.crt', 'GoodCACert.crt'],
        'path_len': ['ValidpathLenConstraintTest8EE.crt', 'pathLenConstraint0CACert.crt'],
        'self_issued': ['ValidBasicSelfIssuedOldWithNewTest1EE.crt', 'BasicSelfIssuedNewKeyOldWithNewCACert.crt',
                        'BasicSelfIssuedNewKeyCACert.crt'],
        'policy_mapping': ['ValidPolicyMappingTest1EE.crt', 'Mapping1to2CACert.crt'],
    }
    crls = {'good_ca': ['GoodCACRL.crl'], 'path_len': ['pathLenConstraint0CACRL.crl'],
            'self_issued': ['BasicSelfIssuedNewKeyCACRL.crl'], 'policy_mapping': ['Mapping1to2CACRL.crl']}
    for name, certs in chains.items():
        body = b''.join(rec(0, 'certs', c) for c in certs) + anchor + anchor_crl
        body += b''.join(rec(4, 'crls', c) for c in crls[name])
        w(name, bytes([0xa0]) + body)
        w(name + '_crl_keep_going', bytes([0xa5]) + body)
        w(name + '_reversed', bytes([0xaa]) + b''.join(rec(0, 'certs', c) for c in reversed(certs)) + anchor)


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    if n < 0x100:
        return bytes([tag, 0x81, n]) + body
    return bytes([tag, 0x82, n >> 8, n & 0xff]) + body


def name_seeds():
    w = corpus('name_match_fuzz')
    o, cn = bytes([6, 3, 0x55, 4, 10]), bytes([6, 3, 0x55, 4, 3])

    def name(*rdns):
        return tlv(0x30, b''.join(tlv(0x31, b''.join(tlv(0x30, oid + tlv(tag, v)) for oid, tag, v in rdn))
                                  for rdn in rdns))
    plain = name([(o, 0x0c, b'Halv Test')], [(cn, 0x0c, b'Store Inter')])
    pairs = {
        'same': (plain, plain),
        'case_space': (plain, name([(o, 0x13, b'  halv   TEST ')], [(cn, 0x0c, b'store inter')])),
        'bmp': (plain, name([(o, 0x1e, 'Halv test'.encode('utf-16-be'))], [(cn, 0x16, b'STORE INTER')])),
        'multi': (name([(o, 0x0c, b'a'), (cn, 0x0c, b'b')]), name([(cn, 0x0c, b'B'), (o, 0x13, b'A')])),
        'differ': (plain, name([(o, 0x0c, b'Halv Test')], [(cn, 0x0c, b'Store Inter2')])),
        'binary': (name([(o, 0x04, b'\x00\x01')]), name([(o, 0x04, b'\x00\x01')])),
    }
    for label, (a, b) in pairs.items():
        # the first byte: where the first name ends
        w(label, bytes([len(a)]) + a + b)


def ocsp_seeds():
    """Requests (with and without nonce, signed) and responses (good, revoked,
    unknown, by name and by key, tryLater) that the openssl tool writes."""
    req = corpus('ocsp_request_fuzz')
    resp = corpus('ocsp_response_fuzz')
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(['openssl'] + list(args), cwd=tmp, check=True, capture_output=True)

        def read(name):
            with open(os.path.join(tmp, name), 'rb') as f:
                return f.read()
        run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca_key.pem', '-subj', '/CN=seed CA',
            '-days', '1', '-out', 'ca.pem')
        with open(os.path.join(tmp, 'index.txt'), 'w') as f:
            f.write('V\t450101000000Z\t\t1001\tunknown\t/CN=good\n')
            f.write('R\t450101000000Z\t240102030405Z,keyCompromise\t1002\tunknown\t/CN=revoked\n')
        for serial in ('0x1001', '0x1002', '0x1003'):
            run('ocsp', '-issuer', 'ca.pem', '-serial', serial, '-reqout', serial + '.der')
            run('ocsp', '-issuer', 'ca.pem', '-serial', serial, '-no_nonce', '-reqout', serial + '_plain.der')
            req('request_' + serial, read(serial + '.der'))
            req('request_plain_' + serial, read(serial + '_plain.der'))
            for by_key in (False, True):
                out = serial + ('_key' if by_key else '_name') + '_resp.der'
                run('ocsp', '-index', 'index.txt', '-rsigner', 'ca.pem', '-rkey', 'ca_key.pem', '-CA', 'ca.pem',
                    '-ndays', '1', '-reqin', serial + '.der', '-respout', out, *(['-resp_key_id'] if by_key else []))
                resp('response_' + out[:-4], read(out))
        run('ocsp', '-issuer', 'ca.pem', '-serial', '0x1001', '-signer', 'ca.pem', '-signkey', 'ca_key.pem',
            '-reqout', 'signed.der')
        req('request_signed', read('signed.der'))
    resp('response_try_later', bytes([0x30, 0x03, 0x0a, 0x01, 0x03]))


def tls_client_seeds():
    """Server flights for tls_client_flight_fuzz: ServerHello, Certificate (an openssl tool certificate),
    ServerKeyExchange for ECDHE and DHE (a real point or group, a signature that cannot verify), an optional
    CertificateRequest or CertificateStatus, ServerHelloDone. The first byte is the piece size (0: whole)."""
    w = corpus('tls_client_flight_fuzz')

    def u16(n):
        return struct.pack('>H', n)

    def u24(n):
        return struct.pack('>I', n)[1:]

    def hs(t, body):
        return bytes([t]) + u24(len(body)) + body

    def records(data):
        out = b''
        for i in range(0, len(data), 16384):
            part = data[i:i + 16384]
            out += b'\x16\x03\x03' + u16(len(part)) + part
        return out

    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(['openssl', *args], cwd=tmp, check=True, capture_output=True)
        run('req', '-x509', '-nodes', '-newkey', 'rsa:2048', '-keyout', 'k.pem', '-out', 'c.der', '-outform',
            'DER', '-subj', '/CN=seed', '-days', '1')
        run('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', 'ec.pem')
        run('pkey', '-in', 'ec.pem', '-pubout', '-outform', 'DER', '-out', 'ec.der')
        run('genpkey', '-genparam', '-algorithm', 'DH', '-pkeyopt', 'group:ffdhe2048', '-out', 'dh.pem')
        run('dhparam', '-in', 'dh.pem', '-outform', 'DER', '-out', 'dh.der')
        with open(os.path.join(tmp, 'c.der'), 'rb') as f:
            cert = f.read()
        with open(os.path.join(tmp, 'ec.der'), 'rb') as f:
            point = f.read()[-65:]
        with open(os.path.join(tmp, 'dh.der'), 'rb') as f:
            der = f.read()
    # SEQUENCE { INTEGER p, INTEGER g }: p is the first INTEGER, with a two-byte length.
    at = der.index(b'\x02\x82', 2)
    plen = struct.unpack('>H', der[at + 2:at + 4])[0]
    p = der[at + 4:at + 4 + plen].lstrip(b'\x00')

    def hello(suite, ext=b'\xff\x01\x00\x01\x00'):
        return hs(2, b'\x03\x03' + bytes(range(32)) + b'\x20' + bytes(32) + u16(suite) + b'\x00' +
                  u16(len(ext)) + ext)
    certificate = hs(11, u24(len(cert) + 3) + u24(len(cert)) + cert)
    sig = b'\x04\x01' + u16(256) + bytes(range(256))
    ecdhe = hs(12, b'\x03\x00\x17' + bytes([len(point)]) + point + sig)
    dhe = hs(12, u16(len(p)) + p + u16(1) + b'\x02' + u16(len(p)) + b'\x42' * len(p) + sig)
    done = hs(14, b'')
    request = hs(13, b'\x02\x01\x40' + u16(4) + b'\x04\x01\x04\x03' + u16(6) + u16(4) + b'\x30\x02\x31\x00')
    status = hs(22, b'\x01' + u24(3) + b'\x30\x01\x00')
    flights = {
        'ecdhe': hello(0xC02F) + certificate + ecdhe + done,
        'dhe': hello(0x009E) + certificate + dhe + done,
        'request': hello(0xC02F) + certificate + ecdhe + request + done,
        'status': hello(0xC02F) + certificate + status + ecdhe + done,
        'no_ext': hs(2, b'\x03\x03' + bytes(32) + b'\x00' + u16(0xC030) + b'\x00') + certificate + ecdhe + done,
    }
    for name, flight in flights.items():
        w(name, b'\x00' + records(flight))
        w(name + '_pieces', b'\x07' + records(flight))
    # A close_notify as the server's first record ends the handshake in failure.
    w('close_notify_first', b'\xff\x15\x03\x03' + u16(2) + b'\x01\x00')


def tls_chain_output_seeds():
    """Certificates of NIST PKITS (tests/data/pkits): an anchor, a CA with both key identifiers, an end entity;
    mode byte 0 keeps self-signed issuers, 1 leaves them out."""
    w = corpus('tls_chain_output_fuzz')
    certs = os.path.join(HERE, '..', 'tests', 'data', 'pkits', 'certs')
    for name in ('TrustAnchorRootCertificate', 'GoodCACert', 'ValidCertificatePathTest1EE'):
        with open(os.path.join(certs, name + '.crt'), 'rb') as f:
            data = f.read()
        w(name + '_keep', b'\x00' + data)
        w(name + '_omit', b'\x01' + data)


def chunked_body_seeds():
    """Framed bodies for chunked_body_fuzz, which reads each seed both as a framed body and as the
    choices of a body and its framing (see the target's head)."""
    w = corpus('chunked_body_fuzz')
    w('one_chunk', b'5\r\nhello\r\n0\r\n\r\n')
    w('extensions_and_case', b'a;name=value\r\n0123456789\r\nA;x\r\nabcdefghij\r\n0;last\r\n\r\n')
    w('bare_line_feeds', b'3\nabc\n0\n\n')
    w('carriage_returns', b'3\r\nabc\r\r\n0\r\n\r\n')
    w('trailer', b'3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-More: 2\n\r\n')
    w('sixteen_digits', b'0000000000000003\r\nabc\r\n0\r\n\r\n')
    w('seventeen_digits', b'00000000000000003\r\nabc\r\n0\r\n\r\n')
    w('largest_size', b'7fffffffffffffff\r\nab')
    w('broken_data_end', b'3\r\nabcX\r\n')
    w('after_the_end', b'1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n')
    w('json_reply', b'1d\r\n{"messages": [{"code": "0x7",\r\n'
                    b'2c\r\n "severity": "error", "message_l10n": "x"}]}\r\n0\r\n\r\n')


def utf8_check_seeds():
    """Texts for utf8_check_fuzz: two bytes that choose the cuts, then the text."""
    w = corpus('utf8_check_fuzz')
    w('json_reply', b'\x05\x0b[{"id":1,"name":"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}]')
    w('bytes_ff_fe', b'\x03\x01[{"id":1,"name":"a\xff\xfeb"}]')
    w('overlong', b'\x01\x01ab\xc0\xaf\xe0\x80\xaf')
    w('surrogate', b'\x02\x01x\xed\xa0\x80\xed\x9f\xbf')
    w('above_the_last', b'\x01\x02\xf4\x8f\xbf\xbf\xf4\x90\x80\x80')
    w('cut_short', b'\x0a\x01' + b'0123456789abcdef' + b'\xf0\x9f\x98')


def set_cookie_seeds():
    """Set-Cookie values for set_cookie_fuzz, as servers write them and as they may."""
    w = corpus('set_cookie_fuzz')
    w('session', b'auth_cookie=4f2a9c; Path=/; HttpOnly')
    w('attributes', b'id=a3fWa; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=2592000; Domain=example; Secure')
    w('named_as_attribute', b'path=V1; Max-Age=5')
    w('blanks_and_tabs', b' k9 = V ;\tPath = /x \t; SameSite=Lax')
    w('several', b'a=1; b=2 ; c="3"; Version=1; flag; Comment=c')
    w('quoted', b'q="Qv; x"; Path=/')
    w('empty_pairs', b';; =v; e=; ;Secure=yes')


def redirect_judge_seeds():
    """Choices for redirect_judge_fuzz (see the target's head): the provider takes numbers and flags from the
    end of a seed and texts from its start."""
    w = corpus('redirect_judge_fuzz')
    w('locations', b'\x01Location: \x0b/x\r\n\x01\x0c\x01\x00' + bytes(range(0, 64)))
    w('texts', b'Location: http://127.0.0.1:9/a\r\n\\\x00' + b'\xff\x2d\x01\x00\x13\x02\x01\x07\x03')
    w('many', bytes((i * 37) & 0xff for i in range(256)))


def reply_header_seeds():
    """Header blocks for reply_header_fuzz, each line up to its line feed."""
    w = corpus('reply_header_fuzz')
    w('interim-redirect', b'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /a\r\n'
                          b'Content-Disposition: attachment; filename=a\r\nContent-Length: 5, 5\r\n\r\n')
    w('length-too-large', b'HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n'
                          b'Transfer-Encoding: chunked\r\n\r\n')
    w('two-ranges', b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\n'
                    b'Content-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n')
    w('blank-before-colon', b'HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 10\r\n\r\n')
    w('folded-field', b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding:\r\n chunked\r\n\r\n')


def http_reply_seeds():
    """Replies for http_reply_fuzz: a byte of choices (see the target's head), then the reply's bytes as a
    server sends them, or as it may not."""
    w = corpus('http_reply_fuzz')

    def whole(head, body=b'{}'):
        return head + b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body
    ok = b'HTTP/1.1 200 OK\r\n'
    w('folded-after-status', b'\x00' + ok + b' X-A: 1\r\nContent-Type: application/json\r\n' + whole(b''))
    w('folded-first-transfer', b'\x04' + ok + b'\tX-A: 1\r\n' + whole(b''))
    w('folded-without-colon', b'\x00' + ok + b' chunked\r\n' + whole(b''))
    w('folded-field-download', b'\x01' + ok + b'X-Note: a\r\n b\r\n' + whole(b'', b'0123456789'))
    w('interim-replies', b'\x00HTTP/1.1 100 Continue\r\nX-I: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n'
                         b'Link: </a>\r\n\r\n' + ok + b' X-A: 1\r\n' + whole(b''))
    w('redirect-back', b'\x00HTTP/1.1 302 Found\r\nLocation: /api/rest/volume/1\r\n' + whole(b'', b''))
    w('redirect-see-other', b'\x02HTTP/1.1 303 See Other\r\nLocation: /api/rest/feature/1\r\n' + whole(b'', b''))
    w('redirect-other-host', b'\x03HTTP/1.1 307 Temporary Redirect\r\nLocation: http://other.invalid:80/x\r\n'
                             b'Content-Length: 0\r\n\r\n')
    w('chunked-trailer', b'\x10' + ok + b'Transfer-Encoding: chunked\r\n\r\n'
                         b'5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\tmore\r\n\r\n')
    w('chunked-trailer-download', b'\x01' + ok + b'Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n'
                                  b'3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n')
    w('bare-line-feeds', b'\x00HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: 2\n\n{}')
    w('http10-to-close', b'\x11HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nthe body to the close')
    w('error-reply', b'\x03HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n' +
                     whole(b'', b'{"messages": [{"code": "0x1", "severity": "error"}]}'))
    w('not-modified-taken', b'\x08HTTP/1.1 304 Not Modified\r\nLast-Modified: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n')
    w('session', b'\x10' + ok + b'Set-Cookie: auth_cookie=4f2a9c; Path=/; HttpOnly\r\n'
                 b'VARN-KELO-TOKEN: tok\r\n' + whole(b''))
    w('passcode-asked', b'\x00' + ok + b'X-VARN-MFA-INFO: {"valid_factor_types": ["TALLOCK"]}\r\n' + whole(b''))
    w('trailer-without-colon', b'\x01' + ok + b'Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T 1\r\n\r\n')
    w('carriage-return-before-colon', b'\x00' + ok + b'X-A\rB: 1\r\n' + whole(b''))
    w('length-and-chunks', b'\x01' + ok + b'Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n')
    # A line that starts with a NUL byte, where a header block or a trailer has its lines.
    nul_line = b'\x00X-A: 1\r\n'
    w('nul-led-line-after-status', b'\x00' + ok + nul_line + b'Content-Type: application/json\r\n' + whole(b''))
    w('nul-led-line-first-transfer', b'\x04' + ok + b'Content-Type: application/json\r\n' + nul_line + whole(b''))
    w('nul-led-line-interim', b'\x00HTTP/1.1 100 Continue\r\n' + nul_line + b'\r\n' + ok + whole(b''))
    w('nul-led-line-change', b'\x02' + ok + nul_line + whole(b''))
    w('nul-led-trailer-line', b'\x01' + ok + b'Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n' + nul_line +
      b'\r\n')
    # A trailer line one byte longer than libcurl's room for one.
    w('trailer-line-too-long', b'\x01' + ok + b'Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: ' +
      b'v' * 4089 + b'\r\n\r\n')
    # A change whose connection ends before any byte of its reply.
    w('change-closed-without-reply', b'\x02')
    w('patch-closed-without-reply', b'\x03')


def erase_keys_seeds():
    """Lines for erase_keys_fuzz: the first byte picks the locale (0 EUC-JP, 1 GB18030, 2 GBK, 3 EUC-KR,
    4 UTF-8, 5 ISO-8859-1, 6 Big5), the second the keys: modulo 5 the line mode's (0 those a terminal starts
    with: 0x7f erasing a character, 0x17 a word, 0x15 the line, 0x16 the literal next, 0x04 the end; 1 the
    same without IEXTEN; 2 erase '#', kill '@', line ends '!' and 0x0f; 3 none; 4 keys on bytes of
    characters of several bytes), divided by 5 modulo 3 the signal keys (0 none; 1 0x03, 0x1c and 0x1a,
    dropping the line; 2 the same with NOFLSH), divided by 15 modulo 5 the flow keys (0 none, as with
    -ixon; 1 stop 0x13 and start 0x11; 2 the same with IXANY; 3 stop 's' and start 'q'; 4 0x13 both,
    with IXANY); the rest is what was typed."""
    w = corpus('erase_keys_fuzz')

    def keys(line, signals, flow):
        return bytes([line + 5 * signals + 15 * flow])
    w('eucjp-kanji-erase', b'\x00\x00' + '秘密'.encode('euc_jp') + b'\x7f\n')
    w('gb18030-four-bytes-erase', b'\x01\x00x' + '\u0080'.encode('gb18030') + b'\x7fy\n')
    w('gb18030-lead-no-bytes-complete', b'\x01\x00abc\x81\x30\x41\x7f\x7f\x7fd\n')
    w('gbk-cut-lead-erase', b'\x02\x00ab\x81\x7f\n')
    w('euckr-word-erase', b'\x03\x00' + '가 나다'.encode('euc_kr') + b'\x17\n')
    w('utf8-erase', b'\x04\x00' + '€'.encode('utf-8') + b'\x7fA\n')
    w('utf8-kill-literal-end', b'\x04\x00junk\x15ab\x16\x7f\x04cd\x04\x04')
    w('latin1-no-iexten', b'\x05\x01caf\xe9\x17\x16\x7f\n')
    w('latin1-moved-keys', b'\x05\x02ab#c@xy#z!e\x0f\n')
    w('eucjp-no-keys', b'\x00\x03' + '日本'.encode('euc_jp') + b'\x7f\x15\n')
    w('gb18030-keys-in-characters', b'\x01\x04' + '日本'.encode('gb18030') + b'\xa10A\x81\n')
    w('utf8-flow-keys', b'\x04' + keys(0, 1, 1) + b'ab\x13c\x11d\x16\x13e\x16\x11\n')
    w('utf8-ixany', b'\x04' + keys(0, 1, 2) + b'a\x13bc\x13\x16\x11\x13\n')
    w('utf8-ixon-off', b'\x04' + keys(0, 1, 0) + b'a\x13\x11b\n')
    w('latin1-signal-drops', b'\x05' + keys(0, 1, 1) + b'junk\x03pw\x16\x03\x13\x1c\x11ok\n')
    w('latin1-noflsh', b'\x05' + keys(0, 2, 1) + b'pw\x03\x1a!\n')
    w('big5-erase', b'\x06' + keys(0, 1, 1) + '日語'.encode('big5') + b'\x7f\x13\x11\n')
    w('big5-flow-keys-in-characters', b'\x06' + keys(0, 1, 3) + b'\xa4q\xa4s\x16q\x7fz\n')
    w('eucjp-one-key-for-both', b'\x00' + keys(2, 1, 4) + '秘密'.encode('euc_jp') + b'\x13#\x16\x13!\n')


time_seeds()
oid_seeds()
p12_seeds()
chain_seeds()
verify_seeds()
name_seeds()
ocsp_seeds()
tls_client_seeds()
tls_chain_output_seeds()
chunked_body_seeds()
utf8_check_seeds()
set_cookie_seeds()
redirect_judge_seeds()
reply_header_seeds()
http_reply_seeds()
erase_keys_seeds()
