# The probe scripts our server runs. Each -x names a probe expected to fail,
# with -X the error it must fail with; the reason stands in the comment above.
# Every script runs all its probes (none draws more than a few dozen at
# random by default).

# A ClientHello of version (0,0) offers nothing of the protocol family: the
# server ends the handshake without an answer ("no protocols available"),
# where the script wants protocol_version.
halv_probe_test(test-version-numbers -x "very low version (0, 0)" -X "Unexpected closure from peer")

# TLS 1.0 and 1.1 are off on a context by default, so the TLS 1.1 probes hear
# protocol_version (as OpenSSL's server with -tls1_2 does).
halv_probe_test(test-fallback-scsv
  -x "sanity - TLSv1.1" -X "protocol_version"
  -x "record TLSv1.1 hello TLSv1.1" -X "protocol_version"
  -x "FALLBACK - hello TLSv1.1 - pos 0" -X "protocol_version"
  -x "FALLBACK - hello TLSv1.1 - pos 1" -X "protocol_version"
  -x "FALLBACK - hello TLSv1.1 - pos 2" -X "protocol_version"
  -x "FALLBACK - record TLSv1.1 hello TLSv1.1 - pos 0" -X "protocol_version"
  -x "FALLBACK - record TLSv1.1 hello TLSv1.1 - pos 1" -X "protocol_version"
  -x "FALLBACK - record TLSv1.1 hello TLSv1.1 - pos 2" -X "protocol_version")

# The server holds no host names of its own, so it never answers a name with
# unrecognized_name; the handshake goes on.
halv_probe_test(test-invalid-server-name-extension -x "incorrect SNI" -X "Unexpected message from peer: Handshake(server_hello)")

# The server does not answer ec_point_formats (uncompressed points only).
halv_probe_test(test-point-extension
  -x "Check if ['uncompressed'] encoding(s) is/are present in server hello" -X "ec_point_formats")

# RSA-PSS signatures are not built: a client offering nothing else gets
# handshake_failure.
halv_probe_test(test-sig-algs
  -x "rsa_pss_rsae_sha256 only" -X "handshake_failure"
  -x "rsa_pss_rsae_sha384 only" -X "handshake_failure"
  -x "rsa_pss_rsae_sha512 only" -X "handshake_failure"
  -x "rsa_pss_pss_sha256 only" -X "handshake_failure"
  -x "rsa_pss_pss_sha384 only" -X "handshake_failure"
  -x "rsa_pss_pss_sha512 only" -X "handshake_failure")

# A session id length that swallows the suite list's length leaves an empty
# suite list behind a non-empty session id, which the server answers with
# illegal_parameter ("no ciphers specified") where these scripts want
# decode_error. Each runs a random sample of its 7,930 cases, so without this
# mark a run that draws the case fails.
halv_probe_test(test-invalid-client-hello
  -x "session ID len fuzz to 5 w/ext" -X "illegal_parameter")
halv_probe_test(test-invalid-client-hello-w-record-overflow
  -x "session ID len fuzz to 5 w/ext" -X "illegal_parameter")
halv_probe_test(test-invalid-session-id)
halv_probe_test(test-sessionID-resumption)

# The record layer answers a ChangeCipherSpec that is malformed or comes when
# the handshake does not wait for one with illegal_parameter ("bad change
# cipher spec"), where these scripts want unexpected_message.
halv_probe_test(test-ccs -x "two bytes long CCS" -X "illegal_parameter")
halv_probe_test(test-message-skipping -x "skip Client Key Exchange" -X "illegal_parameter")
halv_probe_test(test-interleaved-CKE-with-CCS
  -x "Single interleaved ClientKeyExchange fragment" -X "illegal_parameter"
  -x "Multiple interleaved ClientKeyExchange fragment" -X "illegal_parameter")
# The same for this script, whose options take no value after -X (a value
# there would end its options and be read as the one probe to run), so the
# reason is looked for in its output.
halv_probe_test(test-message-duplication --output-holds "received \"illegal_parameter\""
  -x "duplicate change cipher spec after Finished")

halv_probe_test(test-renegotiation-disabled)
halv_probe_test(test-clienthello-md5)
