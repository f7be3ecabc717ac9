#!/usr/bin/env python3
"""Writes rsa_test_keys.cpp: the performance tool's built-in RSA keys of
1024, 2048, 3072 and 4096 bits (public exponent 65537), made by the host's
openssl command. Each key is given as its modulus, its private key in DER
PKCS#8 form with its real length, and modulus followed by the private
exponent (each of the modulus' length). Run once; the output is checked in.
Usage: make_rsa_test_keys.py > ../rsa_test_keys.cpp"""
import re
import subprocess
import sys
import tempfile


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def field(text, name, size):
    m = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
    value = int(re.sub(r"[\s:]", "", m.group(1)), 16)
    return value.to_bytes(size, "big")


def array(name, data):
    lines = [f"const uint8_t {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 12):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 12]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = ["// Made by tools/make_rsa_test_keys.py with the host's openssl; do not edit.",
           "// Test keys only: they protect nothing.",
           '#include "rsa_test_keys.h"', "", "namespace perftool {", "", "namespace {", ""]
    rows = []
    for bits in (1024, 2048, 3072, 4096):
        size = bits // 8
        with tempfile.NamedTemporaryFile() as f:
            run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                "-pkeyopt", "rsa_keygen_pubexp:65537", "-out", f.name)
            der = run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", f.name, "-outform", "DER")
            text = run("openssl", "rsa", "-in", f.name, "-noout", "-text").decode()
        n = field(text, "modulus", size)
        d = field(text, "privateExponent", size)
        out += [array(f"kModulus{bits}", n), array(f"kDer{bits}", der),
                array(f"kModulusAndExponent{bits}", n + d), ""]
        rows.append(f"    {{{bits}, kModulus{bits}, kDer{bits}, sizeof kDer{bits}, "
                    f"kModulusAndExponent{bits}}},")
    out += ["}  // namespace", "", "const RsaTestKey kRsaTestKeys[4] = {"] + rows + ["};", "",
            "}  // namespace perftool", ""]
    sys.stdout.write("\n".join(out))


main()
