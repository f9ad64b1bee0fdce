#!/usr/bin/env python3
"""Writes tests/data/x509-limbo/expected_failures.tsv from a record of the
x509-limbo test (HALV_LIMBO_RECORD=<file> toolkit_verify_checks_tests
--gtest_filter='Limbo*'): every case whose verdict differs from the expected
result, with the reason, and the count of cases that agree.

usage: limbo_expected_failures.py RECORD AGREE_COUNT

A reason comes from the table below (by case id or id prefix). A case no
rule explains stops the script.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data", "x509-limbo")

PROFILE = "a certificate profile rule that path validation does not enforce"
ANCHOR = ("the trust anchor's own fields are not checked: the anchor is taken as the store gives it, and the checks "
          "stop at it")
PATH_CHOICE = ("path building takes the first acceptable issuer the store returns and does not try another path "
               "when that one fails")

DEPTH = ("the depth limit counts every chain entry, self-issued ones included; only pathLenConstraint leaves "
         "self-issued certificates out")
REJECT_ONLY = (PATH_CHOICE, DEPTH)

# (id or prefix ending in "::", reason), first match wins
RULES = [
    ("pathlen::max-chain-depth-1-self-issued", DEPTH),
    ("rfc5280::aki::", "authorityKeyIdentifier presence and criticality are profile rules not enforced"),
    ("rfc5280::ski::", "subjectKeyIdentifier presence is a profile rule not enforced"),
    ("rfc5280::pc::ica-noncritical-pc", "a non-critical policyConstraints is taken: RFC 3280 allowed it, and NIST "
     "PKITS holds valid paths through such CA certificates"),
    ("rfc5280::nc::nc-forbids-alternate-chain-ica", PATH_CHOICE),
    ("rfc5280::nc::nc-forbids-same-chain-ica", PATH_CHOICE),
    ("rfc5280::san::noncritical-with-empty-subject", PROFILE),
    ("rfc5280::validity::expired-root", ANCHOR),
    ("rfc5280::ca-empty-subject", PROFILE),
    ("rfc5280::unknown-critical-extension-root", ANCHOR),
    ("rfc5280::root-missing-basic-constraints", ANCHOR),
    ("rfc5280::root-non-critical-basic-constraints", ANCHOR),
    ("rfc5280::root-inconsistent-ca-extensions", ANCHOR),
    ("webpki::cn::", "a CA/Browser Forum profile rule (a common name repeats a subjectAltName entry in its "
     "canonical form), not part of RFC 5280 path validation; the host is matched against subjectAltName"),
    ("webpki::", "a CA/Browser Forum profile rule, not part of RFC 5280 path validation"),
    ("bettertls::pathbuilding::", PATH_CHOICE),
]


def rule_reason(case_id):
    """An exact id first, then the longest-listed prefix (keys ending in "::" or "-")."""
    for key, reason in RULES:
        if case_id == key:
            return reason
    for key, reason in RULES:
        if key.endswith(("::", "-")) and case_id.startswith(key):
            return reason
    return None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    record = [line.split("\t") for line in open(sys.argv[1], encoding="utf-8").read().splitlines() if line]
    lines = []
    for case_id, expected, _status in record:
        reason = rule_reason(case_id)
        if reason is None:
            sys.exit("no reason for " + case_id)
        # A choice of path or the depth limit can only refuse a valid chain, never accept an invalid one.
        if expected != "SUCCESS" and reason in REJECT_ONLY:
            sys.exit("a wrong accept cannot have this reason: " + case_id)
        lines.append(case_id + "\t" + reason)
    with open(os.path.join(DATA, "expected_failures.tsv"), "w", encoding="utf-8") as out:
        out.write("# x509-limbo cases whose verdict differs from the expected result, with the reason; made by\n")
        out.write("# scripts/limbo_expected_failures.py. A listed case that starts to agree fails the test.\n")
        out.write("#agree\t" + sys.argv[2] + "\n")
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
